// DSN parser: any text either fails with one of the documented reasons or
// gives a record whose text form parses back to the same record and is
// stable from then on.
//
// The text form writes keys and paths percent-decoded and a host in brackets
// only when it holds a ":". So the round trip is only asked of records whose
// decoded parts need no escape to survive in that form: keys of plain
// user-information bytes (no ":" in the public key), paths without "%",
// "?", "#" and control characters, a bracket-free host made only of host
// name bytes, and an IP literal without a zone (the host is stored
// percent-decoded too).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "report/json/json_escape.h"
#include "report/protocol/dsn.h"

namespace {

using report::Dsn;

void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz_dsn: %s\ninput: [%.*s]\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

bool has_any(std::string_view text, std::string_view bytes) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    if (bytes.find(c) != std::string_view::npos) return true;
  }
  return false;
}

// RFC 3986 reg-name bytes (unreserved, sub-delims, "%") and bytes above 0x7f.
bool is_plain_host(std::string_view host) {
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=%").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// User-information bytes (unreserved, sub-delims, ":", "@"), all ASCII.
bool is_plain_userinfo(std::string_view key) {
  for (char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-._~!$&'()*+,;=:@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool survives_text_form(const Dsn& dsn) {
  if (!is_plain_userinfo(dsn.public_key) || has_any(dsn.public_key, ":")) return false;
  if (!is_plain_userinfo(dsn.secret_key)) return false;
  if (has_any(dsn.path_prefix, "%?#")) return false;
  if (has_any(dsn.project_id, "%?#")) return false;
  if (has_any(dsn.host, "%?#/@[]")) return false;
  if (dsn.host.find(':') == std::string::npos) return is_plain_host(dsn.host);
  // Written in brackets: only an IP literal's bytes read back.
  return dsn.host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    const auto b1 = static_cast<unsigned char>(n > 1 ? text[i + 1] : 0);
    if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 > 0x9f) || (b == 0xf0 && b1 < 0x90) ||
        (b == 0xf4 && b1 > 0x8f)) {
      return false;
    }
    i += n;
  }
  return true;
}

void check_record(const Dsn& dsn, std::string_view input) {
  if (dsn.scheme != "http" && dsn.scheme != "https") fail("scheme is not http or https", input);
  if (dsn.public_key.empty()) fail("empty public key accepted", input);
  if (dsn.host.empty()) fail("empty host accepted", input);
  if (dsn.project_id.empty() || dsn.project_id.find('/') != std::string::npos) fail("bad project id", input);
  if (!dsn.path_prefix.empty() && dsn.path_prefix[0] != '/') fail("path prefix without leading /", input);
  if (dsn.port < 0) fail("negative port", input);
}

void check_error(const report::Error& error, std::string_view input) {
  std::string_view text = error.text();
  if (!text.starts_with(report::kDsnParseErrorPrefix)) fail("error without the prefix", input);
  text.remove_prefix(report::kDsnParseErrorPrefix.size());
  if (text.starts_with("invalid url: ")) return;
  for (std::string_view reason :
       {"invalid scheme", "empty username", "empty host", "invalid port", "empty project id"}) {
    if (text == reason) return;
  }
  fail("unknown error reason", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::expected<Dsn, report::Error> dsn = report::parse_dsn(input);
  if (!dsn) {
    check_error(dsn.error(), input);
    return 0;
  }
  check_record(*dsn, input);
  if (!survives_text_form(*dsn)) return 0;

  const std::string text = report::dsn_text(*dsn);
  std::expected<Dsn, report::Error> again = report::parse_dsn(text);
  if (!again) fail("the text form does not parse", input);
  if (!(*again == *dsn)) fail("the text form parses to another record", input);
  if (report::dsn_text(*again) != text) fail("the text form is not stable", input);

  if (valid_utf8(text)) {
    std::string json;
    report::append_json_string(json, text);
    std::expected<Dsn, report::Error> from_json = report::dsn_from_json(json);
    if (!from_json || !(*from_json == *dsn)) fail("the JSON form does not read back", input);
  }
  return 0;
}
