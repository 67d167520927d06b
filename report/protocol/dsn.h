// The DSN: where events go and with which key.
//
//   std::expected<Dsn, Error> dsn = parse_dsn("https://key@o1.example.com/42");
//   dsn->project_id;   // "42"
//   dsn_text(*dsn);    // "https://key@o1.example.com/42"
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "report/base/error.h"

namespace report {

// Immutable once parsed. Keys, host and path parts are stored
// percent-decoded; an IPv6 host is stored without its brackets.
struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;  // never empty
  std::string secret_key;  // empty means none
  std::string host;        // never empty
  std::int64_t port = 0;   // as written, or the scheme's default
  std::string path_prefix; // empty or "/a/b"
  std::string project_id;  // never empty

  friend bool operator==(const Dsn&, const Dsn&) = default;
};

// The error text of every parse failure begins with this.
inline constexpr std::string_view kDsnParseErrorPrefix = "[Sentry] DsnParseError: ";

// Parses a DSN. A failure's text is kDsnParseErrorPrefix followed by the
// reason: "invalid url: ...", "invalid scheme", "empty username",
// "empty host", "invalid port" or "empty project id".
[[nodiscard]] std::expected<Dsn, Error> parse_dsn(std::string_view text);

// The scheme's default port: 443 for "https", 80 for "http".
std::int64_t default_port(std::string_view scheme) noexcept;

// Appends the DSN's host, an IPv6 address in square brackets, and ":port"
// unless the port is the scheme's default: the text form's and the request
// address's. `append_host(out, host, ipv6)` writes the host's own bytes.
template <typename AppendHost>
void append_host_and_port(std::string& out, const Dsn& dsn, AppendHost append_host) {
  const bool ipv6 = dsn.host.find(':') != std::string::npos;
  if (ipv6) out += '[';
  append_host(out, std::string_view(dsn.host), ipv6);
  if (ipv6) out += ']';
  if (dsn.port != default_port(dsn.scheme)) {
    out += ':';
    out += std::to_string(dsn.port);
  }
}

// The DSN as text, secret key included: scheme://key[:secret]@host[:port]/prefix/id.
std::string dsn_text(const Dsn& dsn);

// The JSON form is the text form as a JSON string; reading one back parses
// the string's content as a DSN. The DSN's interface has it; this program
// never reads a DSN as JSON (only the tests do).
[[nodiscard]] std::expected<Dsn, Error> dsn_from_json(std::string_view json);

}  // namespace report
