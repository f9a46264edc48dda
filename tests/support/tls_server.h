// A web server on 127.0.0.1 that speaks TLS with a certificate of its own making, signed by
// nobody: what a client that checks certificates must refuse. It is the openssl command's test
// server, run for as long as the object lives.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/loopback_server.h"

namespace kw::test {

class SelfSignedServer {
public:
    // `dir`: a folder for the key and the certificate.
    explicit SelfSignedServer(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
        made_ = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                             key + "' -out '" + cert + "' >/dev/null 2>&1")
                                .c_str()) == 0;
        if (!made_) return;
        port_ = LoopbackServer::unusedPort();
        pid_ = fork();
        if (pid_ == 0) {
            execlp("openssl", "openssl", "s_server", "-quiet", "-accept",
                   ("127.0.0.1:" + std::to_string(port_)).c_str(), "-cert", cert.c_str(), "-key", key.c_str(), "-www",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until it accepts connections; a loaded machine may take a while to start it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && !(up_ = LoopbackServer::listening(port_)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SelfSignedServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    SelfSignedServer(const SelfSignedServer&) = delete;
    SelfSignedServer& operator=(const SelfSignedServer&) = delete;

    // Whether the certificate was made and the server listens.
    bool up() const { return made_ && up_; }
    std::string url(const std::string& path = "/") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    bool made_ = false, up_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kw::test
