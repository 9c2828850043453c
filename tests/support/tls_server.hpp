/*
 * Runs a small TLS server whose certificate, port and answers exist only for one object. The
 * constructor prepares the certificate and the listening socket before starting the thread that
 * runs serve(), which handles one connection after another: handshake, request headers, lookup by
 * path, one answer, close. Tests add answers and read the recorded paths from their own thread, so
 * both containers are shared under mu_. The destructor stops the thread before it releases what
 * the thread uses.
 */
#pragma once
// An HTTPS server on the loopback address for tests of the download code: a fresh self-signed certificate
// for 127.0.0.1 (its PEM file is the client's trusted certificate), answers scripted per request path, and
// a path that accepts the connection but never answers, for time-outs. Serves on its own thread until it
// goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace orvane::testing {

class TlsServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string location;  // a Location header (redirects)
        bool stall = false;    // accept, then send nothing
    };

    TlsServer() : dir_("orvane-tls") {
        make_certificate();
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero from the initialiser, so the kernel picks a free port and servers
        // running side by side do not collide.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0)
            throw std::runtime_error("the test server could not listen");
        // Reads back the port the kernel chose, which url() and port() hand out.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because serve() uses ctx_ and listen_fd_ straight away.
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        // Set before the shutdown that wakes a blocked accept(), so the loop finds the flag
        // raised; a stalled connection notices it at its next poll.
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // May be called while the server runs; a second call for the same path replaces the earlier
    // answer.
    void on(const std::string& path, Answer answer) {
        std::lock_guard<std::mutex> lock(mu_);
        answers_[path] = std::move(answer);
    }
    // The path is joined directly to the port, so it has to begin with a slash.
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    // The PEM file of the server's certificate.
    std::string ca_file() const { return (dir_ / "cert.pem").string(); }
    // Paths in the order they were served, including those answered with 404.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void make_certificate() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, which extensions require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from a minute ago, which tolerates small clock differences, until an hour from
        // now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer equal to subject, together with signing by its own key, makes the certificate
        // self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // A client connecting to an IP address checks it against the IP entry of the alternative
        // names; CA:TRUE lets the same certificate act as the trust anchor.
        for (auto [nid, value] :
             {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers the names, dates and extensions, so it comes after all of them are
        // set.
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen(ca_file().c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        // The context holds its own references to the certificate and key, so these can be
        // dropped.
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    void serve() {
        std::vector<std::thread> stalled;
        while (!stop_) {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) break;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buf[4096];
                // Headers may arrive over several reads; the blank line marks their end. A read
                // that fails or finds the connection closed leaves the loop with what has come so
                // far.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                const auto sp1 = request.find(' ');
                const auto sp2 = request.find(' ', sp1 + 1);
                // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from
                // index 4, "/a". Without a space the path is empty.
                const std::string path =
                    sp1 == std::string::npos ? std::string() : request.substr(sp1 + 1, sp2 - sp1 - 1);
                Answer a{404, "not found", "", false};
                {
                    // The answer is copied out and the lock released before any sending or
                    // stalling, so on() and requests() are not held up by a slow client.
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(path);
                    if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
                }
                if (a.stall) {
                    // Hold the connection silently until the client gives up or the server goes.
                    pollfd p{fd, POLLIN, 0};
                    // Each poll waits at most 100 ms and returns 0 on a time-out, which is when
                    // stop_ is looked at again.
                    while (!stop_ && ::poll(&p, 1, 100) == 0) {}
                } else {
                    // The length counts the body alone, and one connection carries one answer,
                    // hence "close". Clients go by the status number, so the reason phrase is just
                    // "X".
                    std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                                       " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                                       "\r\nConnection: close\r\n";
                    if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
                    const std::string all = head + "\r\n" + a.body;
                    SSL_write(ssl, all.data(), static_cast<int>(all.size()));
                    SSL_shutdown(ssl);
                }
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    TempDir dir_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
};

}  // namespace orvane::testing
