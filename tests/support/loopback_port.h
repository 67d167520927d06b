// A TCP socket bound to an ephemeral port of 127.0.0.1 and held while the
// object lives, so that no other test's server takes the port meanwhile.
// Listening, it takes connections and never answers them; not listening,
// every connection to it is refused.
//
//   test_support::LoopbackPort refused(/*listening=*/false);
//   env.push_back("SENTRY_DSN=" + refused.dsn());
//   ... run the binary ...
//   test_support::LoopbackPort silent(/*listening=*/true);
//   EXPECT_TRUE(silent.was_contacted());
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace test_support {

class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(listen(fd_, 16), 0);
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }
  // A DSN naming the port: "http://public@127.0.0.1:PORT/1".
  std::string dsn() const { return "http://public@127.0.0.1:" + std::to_string(port_) + "/1"; }
  // True when a connection is waiting. Asked after the process under test
  // has exited, any connect it made has been queued by then.
  bool was_contacted() const {
    const int connection = accept(fd_, nullptr, nullptr);
    if (connection < 0) return false;
    close(connection);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace test_support
