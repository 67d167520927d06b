// Which proxy an exchange goes through, decided from the environment by our
// own rules (libcurl is then told the answer explicitly, so its own reading
// of the environment never comes into play).
//
//   ProxyEnvironment environment = read_proxy_environment(snapshot);  // at start
//   std::expected<std::string, Error> proxy =
//       select_proxy("https", "o1.example.com", 443, environment);
//   // "" : direct;  "http://proxy:3128" : through that proxy
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/platform/environment.h"
#include "report/base/error.h"

namespace report {

// The proxy variables as the process had them. For each pair the upper-case
// name wins when it is non-empty.
struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: HTTP_PROXY may be forged
};

[[nodiscard]] ProxyEnvironment read_proxy_environment(const Environment& environment);

// The proxy URL for a request to scheme://host:port, or "" to go direct.
// `host` is lower or upper case, an IPv6 address without brackets.
// Never proxied: localhost, loopback addresses, whatever no_proxy names
// ("*"; "example.com" for it and its subdomains; ".example.com" for its
// subdomains; IP addresses; CIDR ranges; each with an optional ":port").
// A proxy without a scheme is taken as "http://". While `cgi` is set, fails
// for every http request when http_proxy names a proxy, even one that would
// be reached directly (httpoxy: a CGI server turns a client's "Proxy:"
// header into HTTP_PROXY).
[[nodiscard]] std::expected<std::string, Error> select_proxy(std::string_view scheme, std::string_view host,
                                                             long port, const ProxyEnvironment& environment);

// The proxy's credentials as a dump can hold them: its password as written
// in the proxy address and percent-decoded, and the Basic credential that
// libcurl sends to it in Proxy-Authorization. Empty for a proxy without.
[[nodiscard]] std::vector<std::string> proxy_credential_spellings(const std::string& proxy);

}  // namespace report
