// A loopback HTTP receiver for the whole-run benchmark: reads and discards
// request bodies as fast as the kernel hands them over and answers 200 once
// the whole body is in. Optionally keeps the last body in a file so a run
// can be checked.
//
//   sink [--save FILE]           listen on 127.0.0.1, print the port, serve
//   sink --blast PORT BYTES      send one POST of BYTES from memory and print
//                                the rate: shows the receiver is no bottleneck
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// One mebibyte, used both as the most a connection asks of one recv and as the size of the chunk
// that blast sends repeatedly.
constexpr size_t kBuffer = 1 << 20;

// A send may take only part of the data, so the loop drops what was taken and offers the rest.
// MSG_NOSIGNAL makes a closed peer show up as false here instead of killing the process with
// SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The search starts after the first CRLF, which skips the request line. Names match in any case,
// and a missing header gives an empty string. For "Content-Length: 42" the colon is at index 14,
// and the value becomes "42" once its leading space is gone.
std::string header_value(std::string_view head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    // The caller cuts the head before its blank line, so the last header has no CRLF: find then
    // returns npos, and substr clamps the huge length to the end.
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return {};
}

// Owns fd and closes it when the peer ends the connection or recv fails. One connection may carry
// several requests; pending keeps bytes that arrived beyond the current one.
void serve(int fd, const char* save_path) {
  std::vector<char> buffer(kBuffer);
  std::string pending;
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) { ::close(fd); return; }
      pending.append(buffer.data(), static_cast<size_t>(n));
    }
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    // A client that sent this header may hold its body back until the interim reply arrives.
    if (strcasecmp(header_value(head, "Expect").c_str(), "100-continue") == 0)
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    unsigned long long remaining = std::strtoull(header_value(head, "Content-Length").c_str(), nullptr, 10);
    FILE* save = save_path ? std::fopen(save_path, "wb") : nullptr;
    // The recv that completed the head may also have brought body bytes, or even the next request.
    // With a length of 10 and 4 bytes pending, first is 4 and 6 remain to be received.
    size_t first = std::min<unsigned long long>(remaining, pending.size());
    if (save) std::fwrite(pending.data(), 1, first, save);
    pending.erase(0, first);
    remaining -= first;
    while (remaining > 0) {
      // Capped at remaining, so a following request stays in the socket for the next round.
      ssize_t n = ::recv(fd, buffer.data(), std::min<unsigned long long>(remaining, buffer.size()), 0);
      if (n <= 0) { if (save) std::fclose(save); ::close(fd); return; }
      if (save) std::fwrite(buffer.data(), 1, static_cast<size_t>(n), save);
      remaining -= static_cast<unsigned long long>(n);
    }
    if (save) std::fclose(save);
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  }
}

// The port stays zero, so the kernel picks a free one and getsockname reads it back.
int listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("sink: listen");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  // Standard output is fully buffered on a pipe, and a reader needs the port while this process
  // keeps running.
  std::fflush(stdout);
  return fd;
}

int blast(int port, unsigned long long bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  std::string head = "POST /blast HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(bytes) + "\r\n\r\n";
  std::vector<char> chunk(kBuffer, 'x');
  auto start = std::chrono::steady_clock::now();
  send_all(fd, head);
  for (unsigned long long left = bytes; left > 0;) {
    size_t n = std::min<unsigned long long>(left, chunk.size());
    if (!send_all(fd, {chunk.data(), n})) return 1;
    left -= n;
  }
  char reply[256];
  // serve replies only after the whole body, so the timing covers its receipt too.
  ssize_t got = ::recv(fd, reply, sizeof reply, 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sent %llu bytes in %.3f s: %.2f GB/s (reply %s)\n", bytes, seconds,
              static_cast<double>(bytes) / seconds / 1e9, got > 12 ? "200" : "none");
  return got > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--blast")
    return blast(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
  const char* save = (argc == 3 && std::string_view(argv[1]) == "--save") ? argv[2] : nullptr;
  int listener = listen_loopback();
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd, save).detach();
  }
}
