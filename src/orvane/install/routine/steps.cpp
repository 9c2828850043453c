/*
 * Chains step actions, waits for the service's TCP port and picks the tray program's arguments.
 * wait_for_service logs around a wait that by default is wait_for_port, which calls tcp_connect
 * until one attempt succeeds or the time is up. A failed attempt travels as std::system_error,
 * which the loop turns into another try and, past the deadline, into false. Both platform forms of
 * tcp_connect throw that type, so the loop needs no platform code.
 */
#include "orvane/install/routine/steps.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

#include "orvane/install/routine/constants.hpp"

namespace orvane::install::routine {

namespace {

#if defined(_WIN32)

// One connection attempt to each address of `host`, a second each at most; Winsock's form.
void tcp_connect(const std::string& host, int port) {
    // Winsock must be started before getaddrinfo. The static runs this once per process, even with
    // several threads, and keeps a failure, so later calls throw without trying again.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::system_error(ENETDOWN, std::generic_category(), "WSAStartup");
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) throw std::system_error(EHOSTUNREACH, std::generic_category(), host + ":" + service);
    int last = ECONNREFUSED;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        SOCKET fd =
            ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (fd == INVALID_SOCKET) continue;
        u_long nonblocking = 1;
        ::ioctlsocket(fd, FIONBIO, &nonblocking);
        int r = ::connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
        if (r != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            WSAPOLLFD p{fd, POLLOUT, 0};
            r = ::WSAPoll(&p, 1, 1000);
            if (r == 1) {
                int err = 0;
                int len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
                // A poll result of 1 can also mean that the connect failed, so success needs both
                // a zero SO_ERROR and no error or hang-up event.
                r = err == 0 && !(p.revents & (POLLERR | POLLHUP)) ? 0 : -1;
                if (r != 0) last = ECONNREFUSED;
            } else {
                r = -1;
                last = ETIMEDOUT;
            }
        } else if (r != 0) {
            last = ECONNREFUSED;
        }
        ::closesocket(fd);
        if (r == 0) {
            ::freeaddrinfo(res);
            return;
        }
    }
    ::freeaddrinfo(res);
    throw std::system_error(last, std::generic_category(), host + ":" + service);
}

#else

// Returns at the first address that accepts and sends nothing; if none does, throws the error of
// the last one tried.
void tcp_connect(const std::string& host, int port) {
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // getaddrinfo codes are not errno values, so a fixed errno stands in and the text carries the
    // detail.
    if (rc != 0) throw std::system_error(EHOSTUNREACH, std::generic_category(), ::gai_strerror(rc));
    int last = ECONNREFUSED;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below limits
        // the wait to 1000 ms per address.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            struct pollfd p {
                fd, POLLOUT, 0
            };
            r = ::poll(&p, 1, 1000);
            if (r == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                r = err == 0 ? 0 : -1;
                // getsockopt hands the connect's result over in err; copying it to errno lets the
                // shared line below record it.
                errno = err;
            } else {
                r = -1;
                errno = ETIMEDOUT;
            }
        }
        // Saved before close, which may change errno.
        last = errno;
        ::close(fd);
        if (r == 0) {
            ::freeaddrinfo(res);
            return;
        }
    }
    ::freeaddrinfo(res);
    throw std::system_error(last, std::generic_category(), host + ":" + service);
}

#endif  // _WIN32

}  // namespace

// Empty parts are skipped; a part that throws ends the chain, and the parts after it do not run.
std::function<void()> in_order(std::vector<StepAction> parts) {
    return [parts = std::move(parts)] {
        for (const auto& part : parts)
            if (part) part();
    };
}

// The deadline is checked after an attempt, so even a timeout of 0 tries once. With a timeout of 2
// and instant refusals, attempts fall at about 0, 0.5, 1, 1.5 and 2 seconds. A slow attempt can
// overrun the deadline, and exceptions other than std::system_error pass out.
bool wait_for_port(int port, double timeout, const std::string& host, const WaitDeps& deps) {
    // A steady clock, so setting the system time during the wait does not move the deadline.
    auto clock = deps.clock ? deps.clock : [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    auto sleep =
        deps.sleep ? deps.sleep : [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    auto connect = deps.connect ? deps.connect : tcp_connect;
    double deadline = clock() + timeout;
    for (;;) {
        try {
            connect(host, port);
            return true;
        } catch (const std::system_error&) {}
        if (clock() >= deadline) return false;
        sleep(0.5);
    }
}

// Running out of time gives a warning and false, not an exception, so the caller decides what that
// means.
bool wait_for_service(Log& log, int port, const std::function<bool(int, double)>& wait) {
    const std::string secs = std::to_string(static_cast<long long>(OPEN_UI_WAIT_S));
    log.info("Waiting for Orvane to start (up to " + secs + " seconds)...");
    bool ok = wait ? wait(port, OPEN_UI_WAIT_S) : wait_for_port(port, OPEN_UI_WAIT_S);
    if (ok) {
        log.info("Orvane has started.");
        return true;
    }
    log.warn("Orvane has not answered on port " + std::to_string(port) + " after " + secs +
             " seconds; it may still be starting, so the browser will not be opened now. Open http://127.0.0.1:" +
             std::to_string(port) + "/ in a minute, or from the tray icon.");
    return false;
}

std::vector<std::string> tray_args(const Answers& a) {
    if (a.action() == "install") return {"tray", "--open-ui"};
    return {"tray"};
}

}  // namespace orvane::install::routine
