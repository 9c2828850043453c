#pragma once
// A tiny HTTP server on 127.0.0.1 for tests: it answers every connection with the same scripted bytes
// (or holds the connection open without answering, or trickles a blank after them now and then) and
// counts the requests it read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::testing {

class LoopbackServer {
public:
    // `response`: the raw bytes sent after the request head; `hold`: answer nothing, keep the socket.
    // `trickle`: after the response, one more byte (a blank) each such interval until the test ends.
    explicit LoopbackServer(std::string response, bool hold = false,
                            std::chrono::milliseconds trickle = std::chrono::milliseconds(0))
        : response_(std::move(response)), hold_(hold), trickle_(trickle) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("bind");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~LoopbackServer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }

    // A full response with this status line and body.
    static std::string reply(int code, const std::string& body, const std::string& extra_headers = "") {
        return "HTTP/1.1 " + std::to_string(code) +
               " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }

    int port() const { return port_; }
    int requests() const { return requests_.load(); }
    const std::string& last_request() const { return last_request_; }

private:
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0) break;
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            last_request_ = head;
            ++requests_;
            if (hold_) {
                while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                size_t off = 0;
                while (off < response_.size()) {
                    ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    off += static_cast<size_t>(n);
                }
                while (trickle_.count() > 0 && !stop.stop_requested()) {
                    for (auto waited = std::chrono::milliseconds(0); waited < trickle_ && !stop.stop_requested();
                         waited += std::chrono::milliseconds(10))
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    if (::send(c, " ", 1, MSG_NOSIGNAL) != 1) break;
                }
            }
            ::close(c);
        }
    }

    std::string response_;
    bool hold_;
    std::chrono::milliseconds trickle_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::string last_request_;
    std::jthread thread_;
};

}  // namespace orvane::testing
