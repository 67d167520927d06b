// The HTTP debug switch: what the HTTP client writes to standard error about
// each exchange, read from LOGREPORT_DEBUG, e.g. "httpdump=1,httptrace=1".
#pragma once

#include <optional>
#include <string_view>

namespace report {

struct HttpDebug {
  bool dump = false;   // "httpdump=1": request and response as on the wire
  bool trace = false;  // "httptrace=1": DNS and connection lines
  int output = 2;      // where the output goes: standard error, or the command's own error stream
  bool on() const noexcept { return dump || trace; }
};

// Reads the switch from the variable's value (nullopt: unset). Entries are
// separated by commas; unknown ones are ignored.
HttpDebug parse_debug_switch(std::optional<std::string_view> value);

}  // namespace report
