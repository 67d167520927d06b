#include "report/transport/http_debug_recorder.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <deque>

#include "report/platform/standard_output.h"

namespace report {
namespace {

constexpr std::string_view kMask = "********";

std::string socket_address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string host_port(std::string_view address, long port) {
  if (address.find(':') != std::string_view::npos) return "[" + std::string(address) + "]:" + std::to_string(port);
  return std::string(address) + ":" + std::to_string(port);
}

// A duration as "1.5s", "250ms", "12.5µs", "2m3s": unit letters, trailing
// zeros of the fraction dropped.
std::string duration_text(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  if (ns < 0) ns = 0;
  auto fixed = [](std::int64_t value, std::int64_t unit, const char* suffix) {
    std::string text = std::to_string(value / unit);
    std::string fraction = std::to_string(unit + value % unit).substr(1);  // zero-padded
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + suffix;
  };
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return fixed(ns, 1000, "µs");
  if (ns < 1000000000) return fixed(ns, 1000000, "ms");
  constexpr std::int64_t kMinute = 60 * std::int64_t{1000000000};
  if (ns < kMinute) return fixed(ns, 1000000000, "s");
  std::int64_t hours = ns / (60 * kMinute);
  std::int64_t minutes = ns % (60 * kMinute) / kMinute;
  std::string text = hours > 0 ? std::to_string(hours) + "h" : "";
  return text + std::to_string(minutes) + "m" + fixed(ns % kMinute, 1000000000, "s");
}

// How many bytes at the end of `text` begin a spelling without completing
// it: the most a cut through an occurrence left behind.
std::size_t started_spelling(std::string_view text, std::span<const std::string> spellings) {
  std::size_t longest = 0;
  for (const std::string& spelling : spellings) {
    for (std::size_t size = std::min(text.size(), spelling.size() - 1); size > longest; --size) {
      if (text.ends_with(std::string_view(spelling).substr(0, size))) {
        longest = size;
        break;
      }
    }
  }
  return longest;
}

// Calls `emit` with the pieces of `text` in order, the mask standing in for
// every occurrence of a spelling (as masked() says). A text that was `cut`
// short may end inside an occurrence: the mask stands in for that start too.
template <typename Emit>
void for_each_masked_piece(std::string_view text, std::span<const std::string> spellings, Emit emit,
                           bool cut = false) {
  // Where each spelling next occurs at or after `from`.
  std::vector<std::size_t> next(spellings.size(), std::string_view::npos);
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (!spellings[i].empty()) next[i] = text.find(spellings[i]);
  }
  std::size_t from = 0;
  while (true) {
    std::size_t best = std::string_view::npos;
    std::size_t length = 0;
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < from) next[i] = text.find(spellings[i], from);
      if (next[i] < best) {
        best = next[i];
        length = spellings[i].size();
      }
    }
    if (best == std::string_view::npos) break;
    emit(text.substr(from, best - from));
    emit(kMask);
    from = best + length;
  }
  std::string_view rest = text.substr(from);
  const std::size_t started = cut ? started_spelling(rest, spellings) : 0;
  emit(rest.substr(0, rest.size() - started));
  if (started > 0) emit(kMask);
}

// The debug output of one exchange as pieces that point into what the
// exchange collected, so that the dump of a huge body goes out without a
// second copy of it: the mask stands in for each spelling of a secret.
class OutputPieces {
 public:
  void add(std::string_view text) {
    if (!text.empty()) pieces_.push_back(text);
  }
  void add_owned(std::string text) {
    owned_.push_back(std::move(text));  // a deque: earlier pieces stay put
    add(owned_.back());
  }
  // Adds `text` masked (for_each_masked_piece, `cut` as there) and ends it
  // with a line feed when it has none.
  void add_masked_dump(std::string_view text, std::span<const std::string> spellings, bool cut = false) {
    if (text.empty()) return;
    for_each_masked_piece(text, spellings, [this](std::string_view piece) { add(piece); }, cut);
    if (pieces_.back().back() != '\n') add("\n");
  }

  // Writes every piece, in order, in one call that no line of the command
  // can split. A failed write ends it: there is nobody to tell.
  void write(int fd) const {
    std::vector<iovec> parts;
    parts.reserve(pieces_.size());
    for (std::string_view piece : pieces_) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
    (void)write_whole(fd, parts.data(), parts.size());
  }

 private:
  std::vector<std::string_view> pieces_;
  std::deque<std::string> owned_;
};

}  // namespace

std::string masked(std::string_view text, std::span<const std::string> spellings) {
  std::string result;
  for_each_masked_piece(text, spellings, [&result](std::string_view piece) { result += piece; });
  return result;
}

template <typename Step>
void HttpDebugRecorder::record(Step step) noexcept {
  if (failed_) return;
  try {
    step();
  } catch (...) {
    drop();
  }
}

void HttpDebugRecorder::begin(std::span<const std::string> mask, std::size_t upload_size) noexcept {
  mask_ = mask;
  upload_size_ = upload_size;
  hops_.clear();
  failed_ = false;
  in_connect_ = false;
  opened_.clear();
  connects_seen_ = 0;
  connection_.clear();
  last_received_ = {};
}

// libcurl does not hand out the answer of its name lookup, so the "* DNS"
// line lists the addresses it opened sockets for, in order: the first that
// connects, preceded by any that failed.
void HttpDebugRecorder::on_socket(const sockaddr* address) noexcept {
  if (!debug_.trace) return;
  record([&] { opened_.push_back(socket_address_text(address)); });
}

void HttpDebugRecorder::on_hop(const Hop& hop) noexcept {
  record([&] {
    remember_connection();  // the previous hop's, idle since its last byte
    in_connect_ = false;
    Recorded& recorded = hops_.emplace_back();
    std::vector<std::string> addresses = std::move(opened_);
    opened_.clear();

    std::string local = host_port(hop.local_ip, hop.local_port);
    std::string remote = host_port(hop.remote_ip, hop.remote_port);
    // What tells connections apart for their idle times: libcurl's
    // connection ID where it has one, else the local and remote address,
    // which no two open connections share.
    connection_ = hop.connection_id ? "#" + std::to_string(*hop.connection_id) : local + " " + remote;
    // A hop that made no new connection reused one. Unknown only when
    // libcurl cannot tell: then the trace claims neither.
    std::optional<bool> reused;
    if (hop.connects) {
      reused = *hop.connects == connects_seen_;
      connects_seen_ = *hop.connects;
    }
    if (!debug_.trace) return;

    if (reused == false && hop.host_is_name && !addresses.empty()) {
      recorded.trace += "* DNS " + std::string(hop.authority) + " → [";
      for (std::size_t i = 0; i < addresses.size(); ++i) recorded.trace += (i ? " " : "") + addresses[i];
      recorded.trace += "]\n";
    }
    recorded.trace += "* Connection local=" + local + " remote=" + remote;
    if (reused == true) {
      recorded.trace += " (reused)";
      if (auto used = last_used_.find(connection_); used != last_used_.end()) {
        recorded.trace += " (idle " + duration_text(clock_.monotonic_now() - used->second) + ")";
      }
    }
    recorded.trace += "\n";
  });
}

void HttpDebugRecorder::on_request_head(std::string_view data) noexcept {
  record([&] {
    // A proxy's CONNECT belongs to the connection, not to the exchange.
    if (data.starts_with("CONNECT ")) {
      in_connect_ = true;
      return;
    }
    if (!hops_.empty()) hops_.back().request.append(data);
  });
}

void HttpDebugRecorder::on_request_body(std::string_view data) noexcept {
  record([&] {
    if (hops_.empty()) return;
    // The body comes in many pieces: room for all of it at once, so the
    // dump holds one copy of it and no second one while it grows.
    std::string& dump = hops_.back().request;
    if (dump.capacity() - dump.size() < data.size()) dump.reserve(dump.size() + std::max(data.size(), upload_size_));
    dump.append(data);
  });
}

void HttpDebugRecorder::on_response_head(std::string_view data) noexcept {
  record([&] {
    // The proxy's answer to CONNECT comes on the next hop's connection.
    if (in_connect_) return;
    last_received_ = clock_.monotonic_now();
    if (!hops_.empty()) hops_.back().response.append(data);
  });
}

void HttpDebugRecorder::on_response_data() noexcept {
  // Shown as the exchange reads it, in on_body_read.
  if (!failed_) last_received_ = clock_.monotonic_now();
}

void HttpDebugRecorder::on_response_length(long long length) noexcept {
  if (!hops_.empty()) hops_.back().declared_length = length;
}

void HttpDebugRecorder::on_body_read(std::string_view data) noexcept {
  if (!debug_.dump || hops_.empty() || data.empty()) return;
  record([&] {
    hops_.back().response.append(data);
    hops_.back().body_shown += data.size();
  });
}

void HttpDebugRecorder::drop() noexcept {
  failed_ = true;
  std::vector<Recorded>().swap(hops_);
  std::vector<std::string>().swap(opened_);
  // The rest of this exchange's hops go unrecorded, so a recorded time
  // could be older than a connection's last use: none is trusted.
  last_used_.clear();
  connection_.clear();
}

void HttpDebugRecorder::remember_connection() {
  if (!connection_.empty() && last_received_ != TimePoint{}) last_used_[connection_] = last_received_;
}

void HttpDebugRecorder::end_transfer() noexcept {
  // libcurl counts each transfer's new connections from zero.
  connects_seen_ = 0;
  if (!debug_.on()) return;
  try {
    remember_connection();
  } catch (...) {
    // Only a later idle time goes unsaid.
  }
}

void HttpDebugRecorder::write(Received received) noexcept {
  if (debug_.on() && !failed_) {
    try {
      OutputPieces out;
      for (std::size_t i = 0; i < hops_.size(); ++i) {
        const Recorded& hop = hops_[i];
        const bool last = i + 1 == hops_.size();
        if (debug_.dump) out.add_masked_dump(hop.request, mask_);
        // A host name can hold the secret too (a redirect's, or the DSN's).
        if (debug_.trace) out.add_masked_dump(hop.trace, mask_);
        if (!debug_.dump || hop.response.empty()) continue;
        out.add_masked_dump(hop.response, mask_, last && received != Received::kWhole);
        if (last && received == Received::kWhole) continue;
        if (last && received == Received::kHeadCut) {
          out.add("[the rest of the header lines not shown]\n");
          continue;
        }
        // A redirect's body is never read by the exchange, the final one's
        // only up to the limit or until it broke off.
        if (hop.declared_length < 0) {
          out.add("[the rest of the body not shown; its length is not declared]\n");
        } else if (static_cast<unsigned long long>(hop.declared_length) > hop.body_shown) {
          out.add_owned("[" + std::to_string(static_cast<unsigned long long>(hop.declared_length) - hop.body_shown) +
                        " bytes of the body not shown]\n");
        }
      }
      out.write(debug_.output);
    } catch (...) {
      // Not even the text could be made: nothing is written.
    }
  }
  discard();
}

void HttpDebugRecorder::discard() noexcept { std::vector<Recorded>().swap(hops_); }

}  // namespace report
