/*
 * Splits the value at commas and sets a flag for each exact match, so a blank beside a comma keeps
 * an entry from counting.
 */
#include "report/transport/http_debug.h"

namespace report {

HttpDebug parse_debug_switch(std::optional<std::string_view> value) {
  HttpDebug debug;
  std::string_view rest = value.value_or("");
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    if (entry == "httpdump=1") debug.dump = true;
    if (entry == "httptrace=1") debug.trace = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return debug;
}

}  // namespace report
