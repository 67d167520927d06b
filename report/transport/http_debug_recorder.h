// The HTTP client's debug recorder: turns what libcurl reports about one
// exchange into the httpdump and httptrace output (http_client.h says what
// that output holds), and writes it to stderr in one piece at the end.
//
// The client owns the libcurl handle and forwards what its callbacks and
// the handle's info report; the recorder keeps each hop (one request and
// its response, of a redirect chain), the trace lines and the connections'
// idle times. Everything written shows every spelling of a secret as the
// mask: the dumps and the trace lines alike (a host name can hold it).
// Every call is noexcept and never touches the exchange: when one fails
// (no memory), that exchange's output is dropped whole and the rest of it
// goes unrecorded.
//
//   HttpDebugRecorder recorder({.dump = true});
//   recorder.begin(mask, request.body.size());  // mask: longest first
//   recorder.on_hop(hop);                        // from libcurl's callbacks
//   recorder.on_request_head(data);
//   ...
//   recorder.write(HttpDebugRecorder::Received::kWhole);  // without a response: discard()
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/platform/platform.h"
#include "report/transport/http_debug.h"

struct sockaddr;

namespace report {

// `text` with "********" standing in for every occurrence of a spelling: the
// leftmost first and, where several begin there, the longest (`spellings`
// come longest first). The dumps are masked so, and the client's error texts.
std::string masked(std::string_view text, std::span<const std::string> spellings);

class HttpDebugRecorder {
 public:
  // What libcurl tells as a hop's request is about to go out: the addresses
  // of its pre-request callback and the handle's info.
  struct Hop {
    std::string_view local_ip;
    int local_port = 0;
    std::string_view remote_ip;
    int remote_port = 0;
    std::optional<long> connects;            // CURLINFO_NUM_CONNECTS: a hop that made none reused one
    std::optional<long long> connection_id;  // CURLINFO_CONN_ID (libcurl 8.2.0 on)
    // Read only for the trace:
    std::string_view authority;  // the hop's host, and ":port" when its address names one
    bool host_is_name = false;   // what was connected to (the proxy, if any) was looked up
  };

  // Idle times are read on `clock`'s monotonic clock.
  HttpDebugRecorder(HttpDebug debug, const Platform& clock) noexcept : debug_(debug), clock_(clock) {}

  const HttpDebug& debug() const noexcept { return debug_; }
  // False once this exchange's output has been dropped.
  bool recording() const noexcept { return !failed_; }

  // Starts an exchange. `mask` must outlive it; `upload_size` is the size
  // of the request's body.
  void begin(std::span<const std::string> mask, std::size_t upload_size) noexcept;

  // What libcurl reports, as it reports it.
  void on_socket(const sockaddr* address) noexcept;  // a socket is opened for the address
  void on_hop(const Hop& hop) noexcept;
  void on_request_head(std::string_view data) noexcept;
  void on_request_body(std::string_view data) noexcept;
  void on_response_head(std::string_view data) noexcept;
  void on_response_data() noexcept;  // body bytes arrived (the exchange reads them)
  // A response's header block has ended, declaring `length` bytes of body
  // (-1: no length, or a transfer coding).
  void on_response_length(long long length) noexcept;
  // What the exchange read of the current response's body.
  void on_body_read(std::string_view data) noexcept;

  // For a failure in what the caller gathers for a call.
  void drop() noexcept;
  // A transfer is over (an exchange makes one for each hop): its last
  // connection is idle from its last byte.
  void end_transfer() noexcept;
  // How much of the final response the exchange received.
  enum class Received {
    kWhole,
    kBodyCut,  // its body was not read to the end (the limit, or it broke off)
    kHeadCut,  // its header or trailer lines went past the client's bound
  };
  // Writes the exchange's output to stderr, unless it was dropped. A
  // response that was not received whole gets a line saying what was not
  // shown, and a spelling the cut left begun at the end of its dump is
  // masked as a whole one is.
  void write(Received received) noexcept;
  // Leaves the exchange's output unwritten: it got no response.
  void discard() noexcept;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // What one hop shows. A hop begins when libcurl is about to send its
  // request, so a proxy's CONNECT before it belongs to no hop.
  struct Recorded {
    std::string request;   // head and body as written
    std::string trace;     // "* DNS" and "* Connection" lines
    std::string response;  // head as received, then the body as far as the exchange read it
    std::size_t body_shown = 0;
    long long declared_length = -1;  // of the response's body; -1: not declared
  };

  // Runs `step`, dropping the output when it throws.
  template <typename Step>
  void record(Step step) noexcept;
  void remember_connection();

  HttpDebug debug_;
  const Platform& clock_;
  std::span<const std::string> mask_;
  std::size_t upload_size_ = 0;
  std::vector<Recorded> hops_;
  bool failed_ = false;
  bool in_connect_ = false;          // between a proxy CONNECT and the hop it opens the way for
  std::vector<std::string> opened_;  // addresses libcurl opened sockets for since the last hop
  long connects_seen_ = 0;           // CURLINFO_NUM_CONNECTS when the transfer's last hop began
  std::string connection_;           // the key of the last hop's connection
  TimePoint last_received_{};
  // When each connection last received a byte: it has been idle since.
  std::map<std::string, TimePoint> last_used_;
};

}  // namespace report
