// A request address as the transport reads it, with libcurl's URL parser:
// the parts that proxy selection, the redirect rule and the trace need, and
// the credentials an address can carry.
//
//   std::expected<Target, Error> target = parse_target("http://[::1]:9000/api/1/envelope/");
//   // scheme "http", host "::1", authority "[::1]:9000", port 9000, literal
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "report/base/error.h"

namespace report {

struct Target {
  std::string scheme;
  std::string host;       // without IPv6 brackets
  std::string authority;  // host (IPv6 in brackets) and ":port" when the address names one
  long port = 0;          // the scheme's default when the address names none
  bool literal = false;   // the host is an IP address: no name lookup
};

// Fails for an address libcurl cannot parse, saying why, and for want of
// memory.
[[nodiscard]] std::expected<Target, Error> parse_target(const std::string& url);

// The user and password of an address of any scheme (a proxy's); nullopt
// where it names neither, or cannot be parsed.
struct Credentials {
  std::optional<std::string> user;              // percent-decoded
  std::optional<std::string> password;          // percent-decoded
  std::optional<std::string> written_password;  // as the address writes it
};
[[nodiscard]] std::optional<Credentials> parse_credentials(const std::string& url);

}  // namespace report
