#include "report/transport/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "report/base/ascii.h"
#include "report/transport/target.h"

namespace report {
namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kDigits[(group >> 18) & 63];
    text += kDigits[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return text;
}

// An address as 4 (IPv4, also IPv4-mapped IPv6) or 16 bytes.
struct Address {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};
  int size() const { return v4 ? 4 : 16; }
};

// Works on a copy because inet_pton needs a terminating null, which a string_view does not
// promise. Returns nullopt for anything that is not an address, which callers take as a host name.
std::optional<Address> parse_address(std::string_view text) {
  std::string copy(text);
  Address address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address.bytes.data(), kMapped, 12) == 0) {
    std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
    address.v4 = true;
  }
  return address;
}

bool is_loopback(const Address& address) {
  if (address.v4) return address.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback;
}

// Compares byte by byte until the prefix is used up: /20 takes two whole bytes, then 4 bits of the
// third. A prefix of 0 compares nothing and so matches every address of the same family.
bool in_range(const Address& address, const Address& network, int prefix_bits) {
  if (address.v4 != network.v4) return false;
  for (int i = 0; i < address.size() && prefix_bits > 0; ++i, prefix_bits -= 8) {
    int bits = prefix_bits >= 8 ? 8 : prefix_bits;
    // With 4 bits left, 0xff << 4 is 0xff0 and the cast keeps 0xf0, the upper half of the byte.
    auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address.bytes[i] & mask) != (network.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" and "[v6]:port"; a bare IPv6 address has no port.
void split_port(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  std::size_t colon = entry.find(':');
  // Only a single colon separates a port. "::1" has more, so it stays whole as the host.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

// Whether one no_proxy entry (trimmed, lower case, not empty) names the target.
bool entry_matches(std::string_view entry, std::string_view host, const std::optional<Address>& address,
                   std::string_view port) {
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<Address> network = parse_address(entry.substr(0, slash));
    std::string bits_text(entry.substr(slash + 1));
    char* end = nullptr;
    long bits = std::strtol(bits_text.c_str(), &end, 10);
    // An overflowing number comes back from strtol as LONG_MAX or LONG_MIN, so the bounds refuse
    // it too, before the cast to int.
    if (!network || !address || bits_text.empty() || *end != '\0' || bits < 0 || bits > network->size() * 8) {
      return false;
    }
    return in_range(*address, *network, static_cast<int>(bits));
  }
  std::string_view entry_host, entry_port;
  split_port(entry, entry_host, entry_port);
  // The call to front() below needs at least one character, and an entry such as ":443" has no
  // host.
  if (entry_host.empty()) return false;
  if (!entry_port.empty() && entry_port != port) return false;
  // An address entry is decided here and never reaches the suffix match on names.
  if (std::optional<Address> entry_address = parse_address(entry_host)) {
    return address && entry_address->v4 == address->v4 && entry_address->bytes == address->bytes;
  }
  if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
  bool names_domain_itself = entry_host.front() != '.';
  // The leading dot makes the suffix start at a label: "example.com" matches "a.example.com" but
  // not "notexample.com".
  std::string suffix = names_domain_itself ? "." + std::string(entry_host) : std::string(entry_host);
  if (host.ends_with(suffix)) return true;
  return names_domain_itself && host == entry_host;
}

// Expects `host` in lower case already, since only the entries are lowered here. Loopback is
// checked before the list, so it holds with an empty no_proxy too.
bool reached_directly(std::string_view host, std::string_view port, std::string_view no_proxy) {
  std::optional<Address> address = parse_address(host);
  if (host == "localhost" || host == "localhost." || (address && is_loopback(*address))) return true;
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string entry = ascii::lower(ascii::trim(no_proxy.substr(0, comma), ascii::kBlank));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry_matches(entry, host, address, port)) return true;
  }
  return false;
}

std::string first_non_empty(const Environment& environment, std::string_view upper, std::string_view lower_name) {
  const std::string_view value = environment.value(upper);
  return std::string(value.empty() ? environment.value(lower_name) : value);
}

}  // namespace

ProxyEnvironment read_proxy_environment(const Environment& environment) {
  ProxyEnvironment proxy;
  proxy.http_proxy = first_non_empty(environment, "HTTP_PROXY", "http_proxy");
  proxy.https_proxy = first_non_empty(environment, "HTTPS_PROXY", "https_proxy");
  proxy.no_proxy = first_non_empty(environment, "NO_PROXY", "no_proxy");
  proxy.cgi = environment.find("REQUEST_METHOD").has_value();
  return proxy;
}

std::expected<std::string, Error> select_proxy(std::string_view scheme, std::string_view host, long port,
                                               const ProxyEnvironment& environment) {
  std::string scheme_lower = ascii::lower(scheme);
  const std::string* proxy = nullptr;
  if (scheme_lower == "https") proxy = &environment.https_proxy;
  if (scheme_lower == "http") proxy = &environment.http_proxy;
  // Coming before the CGI check, this lets a CGI process without an http proxy still send its http
  // requests directly.
  if (proxy == nullptr || proxy->empty()) return std::string();

  // A CGI request can set HTTP_PROXY through a "Proxy:" header, so in a CGI
  // process the variable is not trusted for any http address, whether or
  // not this one would be reached directly.
  if (scheme_lower == "http" && environment.cgi) {
    return std::unexpected(Error("refusing to use HTTP_PROXY while REQUEST_METHOD is set (a CGI request "
                                 "can set it through a Proxy header)"));
  }

  std::string host_lower = ascii::lower(host);
  if (reached_directly(host_lower, std::to_string(port), environment.no_proxy)) return std::string();
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

std::vector<std::string> proxy_credential_spellings(const std::string& proxy) {
  if (proxy.empty()) return {};
  std::optional<Credentials> credentials = parse_credentials(proxy);
  if (!credentials) return {};
  std::vector<std::string> spellings = {
      base64(credentials->user.value_or("") + ":" + credentials->password.value_or(""))};
  for (const std::optional<std::string>& spelling : {credentials->password, credentials->written_password}) {
    if (spelling && !spelling->empty() && std::ranges::find(spellings, *spelling) == spellings.end()) {
      spellings.push_back(*spelling);
    }
  }
  return spellings;
}

}  // namespace report
