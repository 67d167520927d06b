// Parses DSNs with a small reader of RFC 3986's generic syntax
//   scheme ":" "//" [userinfo "@"] host [":" port] path ["?" query] ["#" fragment]
// that is strict where the DSN checks need it (control characters, percent
// escapes, ports, brackets) and lenient where later users need it: a blank in
// the path passes, and the envelope address percent-encodes it.
#include "report/protocol/dsn.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "report/base/ascii.h"
#include "report/json/json_reader.h"

namespace report {
namespace {

using ascii::hex_value;
using ascii::is_alpha;
using ascii::is_digit;

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// User information: unreserved, sub-delims, ":", "%" (its escapes are
// checked beforehand) and "@", since the authority is split at its last
// "@". Nothing else, no byte above 0x7f either.
bool is_userinfo_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

// RFC 3986 reg-name bytes other than pct-encoded: unreserved and sub-delims.
// Bytes above 0x7f pass, so an internationalised name gets through.
bool is_host_char(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '%':
      return true;
    default:
      return false;
  }
}

// Where the password lies in a DSN text, found without parsing it, since
// the text need not be a valid URL: from after the first ":" that follows
// "//" to the last "@" of the text, the one that ends the user information
// wherever a parser would split it. The search runs past "/", "?" and "#",
// so a password holding them is found; an "@" further on only masks more.
// Empty when there is no password.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
Span password_span(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return {};
  const std::size_t colon = text.find(':', slashes + 2);
  const std::size_t at = text.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at <= colon + 1) return {};
  return {colon + 1, at};
}

// `piece` of the DSN `text` (all of it, or a view into it that an error
// quotes, single bytes included) as it may be shown: what of it lies in the
// password masked, so the secret key never lands in a log, and control
// characters, quotes and backslashes escaped, so the quoted text is one
// unambiguous line. A piece that is no view into `text` is not masked.
std::string safe_quoted(std::string_view text, std::string_view piece) {
  std::string masked(piece);
  const Span password = password_span(text);
  const auto piece_at = reinterpret_cast<std::uintptr_t>(piece.data());
  const auto text_at = reinterpret_cast<std::uintptr_t>(text.data());
  if (password.begin < password.end && piece_at >= text_at && piece_at - text_at <= text.size()) {
    const std::size_t offset = piece_at - text_at;
    const std::size_t begin = std::max(password.begin, offset);
    const std::size_t end = std::min(password.end, offset + piece.size());
    if (begin < end) masked.replace(begin - offset, end - begin, "xxxxx");
  }
  std::string quoted = "\"";
  for (char c : masked) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (is_control(c)) {
          unsigned char u = static_cast<unsigned char>(c);
          quoted += "\\x";
          quoted += ascii::hex_digit(u >> 4);
          quoted += ascii::hex_digit(u);
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

Error parse_error(std::string_view reason) {
  std::string text(kDsnParseErrorPrefix);
  text += reason;
  return Error(std::move(text));
}

Error url_error(std::string_view dsn, std::string_view what) {
  std::string reason = "invalid url: parse ";
  reason += safe_quoted(dsn, dsn);
  reason += ": ";
  reason += what;
  return parse_error(reason);
}

// Checks that every "%" starts a two-digit hex escape; returns the bad
// escape (at most three bytes) if one does not.
std::optional<std::string_view> bad_escape(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 >= part.size() || hex_value(part[i + 1]) < 0 || hex_value(part[i + 2]) < 0) {
      return part.substr(i, 3);
    }
    i += 2;
  }
  return std::nullopt;
}

// Only called on parts that passed bad_escape.
std::string percent_decode(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      out += static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2]));
      i += 2;
    } else {
      out += part[i];
    }
  }
  return out;
}

// The URL error for the first byte of `part` (a view into `text`) that
// `allowed` rejects, "invalid character C in WHERE"; nullopt when none does.
template <typename Allowed>
std::optional<Error> invalid_character(std::string_view text, std::string_view part, Allowed allowed,
                                       std::string_view where) {
  for (const char& c : part) {
    if (allowed(c)) continue;
    std::string what = "invalid character ";
    what += safe_quoted(text, std::string_view(&c, 1));
    what += " in ";
    what += where;
    return url_error(text, what);
  }
  return std::nullopt;
}

// "invalid port P after host", P being all that follows the host.
Error port_error(std::string_view text, std::string_view after_host) {
  std::string what = "invalid port ";
  what += safe_quoted(text, after_host);
  what += " after host";
  return url_error(text, what);
}

// The URL split into its raw (still encoded) components.
struct UrlParts {
  std::string_view scheme;
  bool has_authority = false;
  bool has_userinfo = false;
  std::string_view userinfo;
  std::string_view host;  // IPv6 without brackets
  std::string_view port;  // digits only, possibly empty
  std::string_view path;
};

std::expected<UrlParts, Error> parse_url(std::string_view text) {
  for (char c : text) {
    if (is_control(c)) return std::unexpected(url_error(text, "invalid control character in URL"));
  }
  if (auto bad = bad_escape(text)) {
    std::string what = "invalid URL escape ";
    what += safe_quoted(text, *bad);
    return std::unexpected(url_error(text, what));
  }

  UrlParts url;
  std::string_view rest = text;
  // Query and fragment take no further part.
  rest = rest.substr(0, rest.find_first_of("?#"));

  // A scheme is letters first, then letters, digits, "+", "-", "." up to ":".
  // A ":" inside the first segment of anything else is no valid reference.
  std::size_t delimiter = rest.find_first_of(":/");
  if (delimiter != std::string_view::npos && rest[delimiter] == ':') {
    if (delimiter == 0) return std::unexpected(url_error(text, "missing protocol scheme"));
    std::string_view scheme = rest.substr(0, delimiter);
    bool valid = is_alpha(scheme[0]);
    for (char c : scheme) {
      valid = valid && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.');
    }
    if (!valid) return std::unexpected(url_error(text, "first path segment in URL cannot contain colon"));
    url.scheme = scheme;
    rest.remove_prefix(delimiter + 1);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    url.has_authority = true;
    std::size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    url.path = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    std::string_view host_port = authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_userinfo = true;
      url.userinfo = authority.substr(0, at);
      host_port = authority.substr(at + 1);
      if (!std::ranges::all_of(url.userinfo, is_userinfo_char)) {
        return std::unexpected(url_error(text, "net/url: invalid userinfo"));
      }
    }

    std::string_view after_host;
    if (host_port.starts_with('[')) {
      std::size_t close = host_port.find(']');
      if (close == std::string_view::npos) return std::unexpected(url_error(text, "missing ']' in host"));
      url.host = host_port.substr(1, close - 1);
      after_host = host_port.substr(close + 1);
      // An IP literal: hex digits, ":" and "." (an embedded IPv4 address),
      // then optionally "%" and a zone name.
      const std::string_view address = url.host.substr(0, url.host.find('%'));
      const std::string_view zone = url.host.substr(address.size());
      const auto in_address = [](char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; };
      if (auto bad = invalid_character(text, address, in_address, "IP address")) return std::unexpected(*bad);
      if (auto bad = invalid_character(text, zone, is_host_char, "host name")) return std::unexpected(*bad);
      if (!after_host.empty() && after_host[0] != ':') return std::unexpected(port_error(text, after_host));
    } else {
      std::size_t colon = host_port.find(':');
      url.host = host_port.substr(0, colon);
      after_host = colon == std::string_view::npos ? std::string_view() : host_port.substr(colon);
      if (auto bad = invalid_character(text, url.host, is_host_char, "host name")) return std::unexpected(*bad);
    }
    if (!after_host.empty()) {
      std::string_view digits = after_host.substr(1);
      if (!std::ranges::all_of(digits, is_digit)) return std::unexpected(port_error(text, after_host));
      url.port = digits;
    }
  } else {
    url.path = rest;
  }
  return url;
}

}  // namespace

std::int64_t default_port(std::string_view scheme) noexcept {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

std::expected<Dsn, Error> parse_dsn(std::string_view text) {
  std::expected<UrlParts, Error> url = parse_url(text);
  if (!url) return std::unexpected(std::move(url.error()));

  Dsn dsn;
  dsn.scheme = ascii::lower(url->scheme);
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::unexpected(parse_error("invalid scheme"));

  if (!url->has_userinfo) return std::unexpected(parse_error("empty username"));
  std::size_t colon = url->userinfo.find(':');
  dsn.public_key = percent_decode(url->userinfo.substr(0, colon));
  if (dsn.public_key.empty()) return std::unexpected(parse_error("empty username"));
  if (colon != std::string_view::npos) dsn.secret_key = percent_decode(url->userinfo.substr(colon + 1));

  dsn.host = percent_decode(url->host);
  if (dsn.host.empty()) return std::unexpected(parse_error("empty host"));

  if (url->port.empty()) {
    dsn.port = default_port(dsn.scheme);
  } else {
    // Digits only by now, so the one failure left is overflow.
    const char* end = url->port.data() + url->port.size();
    auto [ptr, ec] = std::from_chars(url->port.data(), end, dsn.port);
    if (ec != std::errc() || ptr != end) return std::unexpected(parse_error("invalid port"));
  }

  std::string path = percent_decode(url->path);
  if (path.empty() || path == "/") return std::unexpected(parse_error("empty project id"));
  std::vector<std::string_view> pieces;
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.back().empty()) return std::unexpected(parse_error("empty project id"));
  dsn.project_id = std::string(pieces.back());
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    dsn.path_prefix += '/';
    dsn.path_prefix += pieces[i];
  }
  return dsn;
}

std::string dsn_text(const Dsn& dsn) {
  std::string text = dsn.scheme;
  text += "://";
  text += dsn.public_key;
  if (!dsn.secret_key.empty()) {
    text += ':';
    text += dsn.secret_key;
  }
  text += '@';
  append_host_and_port(text, dsn, [](std::string& out, std::string_view host, bool) { out += host; });
  text += dsn.path_prefix;
  text += '/';
  text += dsn.project_id;
  return text;
}

std::expected<Dsn, Error> dsn_from_json(std::string_view json) {
  const std::optional<std::string> text = read_json_string(json);
  if (!text) return std::unexpected(Error("invalid DSN JSON: expected one JSON string"));
  return parse_dsn(*text);
}

}  // namespace report
