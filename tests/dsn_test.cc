#include "report/protocol/dsn.h"

#include <gtest/gtest.h>

#include <string>

namespace report {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  // Either the record and its text form...
  Dsn dsn;
  std::string text_form;
  // ...or the reason after the error prefix (a prefix of it for URL errors).
  std::string reason;
};

const ParseCase kParseCases[] = {
    {"basic https", "https://key@o1.example.com/42",
     {"https", "key", "", "o1.example.com", 443, "", "42"}, "https://key@o1.example.com/42", ""},
    {"basic http with secret", "http://key:secret@host/7",
     {"http", "key", "secret", "host", 80, "", "7"}, "http://key:secret@host/7", ""},
    {"capital scheme", "HTTPS://key@host/42",
     {"https", "key", "", "host", 443, "", "42"}, "https://key@host/42", ""},
    {"mixed-case scheme", "hTtP://key@host/42",
     {"http", "key", "", "host", 80, "", "42"}, "http://key@host/42", ""},
    {"default port written", "https://key@host:443/42",
     {"https", "key", "", "host", 443, "", "42"}, "https://key@host/42", ""},
    {"http on 443 keeps it", "http://key@host:443/42",
     {"http", "key", "", "host", 443, "", "42"}, "http://key@host:443/42", ""},
    {"path prefix", "https://key@host/a/b/42",
     {"https", "key", "", "host", 443, "/a/b", "42"}, "https://key@host/a/b/42", ""},
    {"port 0", "https://key@host:0/42",
     {"https", "key", "", "host", 0, "", "42"}, "https://key@host:0/42", ""},
    {"port above 65535", "https://key@host:70000/42",
     {"https", "key", "", "host", 70000, "", "42"}, "https://key@host:70000/42", ""},
    {"leading zeros in port", "https://key@host:0080/42",
     {"https", "key", "", "host", 80, "", "42"}, "https://key@host:80/42", ""},
    {"largest int64 port", "https://key@host:9223372036854775807/42",
     {"https", "key", "", "host", INT64_MAX, "", "42"}, "https://key@host:9223372036854775807/42", ""},
    {"empty port is default", "https://key@host:/42",
     {"https", "key", "", "host", 443, "", "42"}, "https://key@host/42", ""},
    {"two colons in user info", "https://key:sec:ret@host/42",
     {"https", "key", "sec:ret", "host", 443, "", "42"}, "https://key:sec:ret@host/42", ""},
    {"empty password is none", "https://key:@host/42",
     {"https", "key", "", "host", 443, "", "42"}, "https://key@host/42", ""},
    {"last @ splits authority", "https://k@y:s@host/42",
     {"https", "k@y", "s", "host", 443, "", "42"}, "https://k@y:s@host/42", ""},
    {"query and fragment", "https://key@host/42?x=1&y=2#frag",
     {"https", "key", "", "host", 443, "", "42"}, "https://key@host/42", ""},
    {"fragment only", "https://key@host/42#a?b",
     {"https", "key", "", "host", 443, "", "42"}, "https://key@host/42", ""},
    {"ipv6", "https://key@[::1]:9000/42",
     {"https", "key", "", "::1", 9000, "", "42"}, "https://key@[::1]:9000/42", ""},
    {"ipv6 default port", "http://key@[2001:db8::7]/42",
     {"http", "key", "", "2001:db8::7", 80, "", "42"}, "http://key@[2001:db8::7]/42", ""},
    {"percent-decoding", "https://k%20y:s%3Ac%40@host/a%2Fb/4%32",
     {"https", "k y", "s:c@", "host", 443, "/a/b", "42"}, "https://k y:s:c@@host/a/b/42", ""},
    {"blank in path", "https://key@host/my path/42",
     {"https", "key", "", "host", 443, "/my path", "42"}, "https://key@host/my path/42", ""},
    {"sub-delims in user info", "https://k!$&'()*+,;=~y:s.-_@host/42",
     {"https", "k!$&'()*+,;=~y", "s.-_", "host", 443, "", "42"}, "https://k!$&'()*+,;=~y:s.-_@host/42", ""},
    {"host case kept", "https://key@Sentry.Example.COM/42",
     {"https", "key", "", "Sentry.Example.COM", 443, "", "42"}, "https://key@Sentry.Example.COM/42", ""},

    {"trailing LF", "https://key@host/42\n", {}, "", "invalid url: "},
    {"trailing CR", "https://key@host/42\r", {}, "", "invalid url: "},
    {"DEL", "https://key@ho\x7fst/42", {}, "", "invalid url: "},
    {"NUL", std::string("https://key@host/4\0" "2", 20), {}, "", "invalid url: "},
    {"malformed escape", "https://key@host/4%2", {}, "", "invalid url: "},
    {"non-hex escape", "https://k%zzey@host/42", {}, "", "invalid url: "},
    {"letter in port", "https://key@host:80a/42", {}, "", "invalid url: "},
    {"unclosed bracket", "https://key@[::1/42", {}, "", "invalid url: "},
    {"junk after bracket", "https://key@[::1]x/42", {}, "", "invalid url: "},
    {"not an IP literal in brackets", "https://key@[a b]/42", {}, "", "invalid url: "},
    {"percent-encoded host", "https://key@o%31.example.com/42",
     {"https", "key", "", "o1.example.com", 443, "", "42"}, "https://key@o1.example.com/42", ""},
    {"leading colon", "://key@host/42", {}, "", "invalid url: "},
    {"blank in host", "https://key@ho st/42", {}, "", "invalid url: "},
    {"blank in user info", "https://ke y@host/42", {}, "", "invalid url: "},
    {"bracket in user info", "https://k[e]y@host/42", {}, "", "invalid url: "},
    {"quote in password", "https://key:s\"c@host/42", {}, "", "invalid url: "},
    {"non-ASCII in user info", "https://k\xc3\xa9y@host/42", {}, "", "invalid url: "},

    {"unknown scheme", "ftp://key@host/42", {}, "", "invalid scheme"},
    {"no scheme", "//key@host/42", {}, "", "invalid scheme"},
    {"no scheme, no slashes", "key@host/42", {}, "", "invalid scheme"},
    {"leading blank", " https://key@host/42", {}, "", "invalid url: "},
    {"no user info", "https://host/42", {}, "", "empty username"},
    {"empty user name", "https://@host/42", {}, "", "empty username"},
    {"user info begins with colon", "https://:secret@host/42", {}, "", "empty username"},
    {"no authority", "https:key@host/42", {}, "", "empty username"},
    {"empty host", "https://key@/42", {}, "", "empty host"},
    {"empty host with port", "https://key@:80/42", {}, "", "empty host"},
    {"empty ipv6 host", "https://key@[]/42", {}, "", "empty host"},
    {"twenty nines", "https://key@host:99999999999999999999/42", {}, "", "invalid port"},
    {"int64 max plus one", "https://key@host:9223372036854775808/42", {}, "", "invalid port"},
    {"no path", "https://key@host", {}, "", "empty project id"},
    {"path /", "https://key@host/", {}, "", "empty project id"},
    {"trailing slash", "https://key@host/42/", {}, "", "empty project id"},
    {"encoded slash only", "https://key@host/%2F", {}, "", "empty project id"},
    {"query only", "https://key@host?x=/42", {}, "", "empty project id"},
    {"trailing blank is the project id", "https://key@host/42 ",
     {"https", "key", "", "host", 443, "", "42 "}, "https://key@host/42 ", ""},
};

TEST(ParseDsn, Table) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    std::expected<Dsn, Error> dsn = parse_dsn(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(dsn.has_value()) << dsn.error().text();
      EXPECT_EQ(*dsn, c.dsn);
      EXPECT_EQ(dsn_text(*dsn), c.text_form);
    } else {
      ASSERT_FALSE(dsn.has_value()) << dsn_text(*dsn);
      std::string expected = std::string(kDsnParseErrorPrefix) + c.reason;
      if (c.reason == "invalid url: ") {
        // The description quotes the DSN.
        EXPECT_TRUE(dsn.error().text().starts_with(expected + "parse \"")) << dsn.error().text();
      } else {
        EXPECT_EQ(dsn.error().text(), expected);
      }
    }
  }
}

TEST(ParseDsn, TextFormParsesBackToTheSameRecord) {
  for (const ParseCase& c : kParseCases) {
    if (!c.reason.empty() || c.dsn.public_key.find_first_of(":@") != std::string::npos ||
        c.dsn.path_prefix.find(' ') != std::string::npos || c.dsn.public_key.find(' ') != std::string::npos) {
      continue;  // keys and paths are written unencoded, so these do not survive
    }
    SCOPED_TRACE(c.name);
    std::expected<Dsn, Error> again = parse_dsn(dsn_text(c.dsn));
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, c.dsn);
  }
}

TEST(ParseDsn, UrlErrorsDescribeTheDsnSafely) {
  struct Case {
    std::string text;
    std::string description;  // after "invalid url: "
  };
  const Case cases[] = {
      {"https://key:topsecret@host/42\n",
       R"(parse "https://key:xxxxx@host/42\n": invalid control character in URL)"},
      {"https://key:s\x01@host/42", R"(parse "https://key:xxxxx@host/42": invalid control character in URL)"},
      {"https://key@ho\x01st/42", R"(parse "https://key@ho\x01st/42": invalid control character in URL)"},
      {"https://key:topsecret@host:8x/42", R"(parse "https://key:xxxxx@host:8x/42": invalid port ":8x" after host)"},
      {"https://key:top%zz@host/42", R"(parse "https://key:xxxxx@host/42": invalid URL escape "xxxxx")"},
      {"https://key@host/%4", R"(parse "https://key@host/%4": invalid URL escape "%4")"},
      {"https://key:p@[::1/42", R"(parse "https://key:xxxxx@[::1/42": missing ']' in host)"},
      {"https://key@ho^st/42", R"(parse "https://key@ho^st/42": invalid character "^" in host name)"},
      {"https://key@[::g]/42", R"(parse "https://key@[::g]/42": invalid character "g" in IP address)"},
      {"https://key@[fe80::1%25e^0]/42", R"(parse "https://key@[fe80::1%25e^0]/42": invalid character "^" in host name)"},
      {"https://key:topsecret@[::1]x/42", R"(parse "https://key:xxxxx@[::1]x/42": invalid port "x" after host)"},
      {":https://key@host/42", R"(parse ":https://key@host/42": missing protocol scheme)"},
      {"https://ke y:topsecret@host/42", R"(parse "https://ke y:xxxxx@host/42": net/url: invalid userinfo)"},
      // A password the parser cannot see as one: it ends the authority
      // early, and the port it complains of is a piece of the password.
      {"http://pub:Se/topsecret@host:x/1", R"(parse "http://pub:xxxxx@host:x/1": invalid port ":xxxxx" after host)"},
      {"http://pub:top#secret@host/1", R"(parse "http://pub:xxxxx@host/1": invalid port ":xxxxx" after host)"},
      {"http://pub:top?secret@host/1", R"(parse "http://pub:xxxxx@host/1": invalid port ":xxxxx" after host)"},
      {"https://pub:t/opsecret@[::1/1", R"(parse "https://pub:xxxxx@[::1/1": invalid port ":xxxxx" after host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<Dsn, Error> dsn = parse_dsn(c.text);
    ASSERT_FALSE(dsn.has_value());
    EXPECT_EQ(dsn.error().text().find("topsecret"), std::string::npos);
    EXPECT_EQ(dsn.error().text(), std::string(kDsnParseErrorPrefix) + "invalid url: " + c.description);
  }
}

TEST(ParseDsn, QuotesAndBackslashesAreEscapedInTheDescription) {
  std::expected<Dsn, Error> dsn = parse_dsn("https://key@ho\"st\\/42\n");
  ASSERT_FALSE(dsn.has_value());
  EXPECT_EQ(dsn.error().text(), std::string(kDsnParseErrorPrefix) +
                                    R"(invalid url: parse "https://key@ho\"st\\/42\n": invalid control character in URL)");
}

TEST(DsnJson, ReadsTheStringAndParsesIt) {
  std::expected<Dsn, Error> dsn = dsn_from_json(R"( "https:\/\/k\u0065y@host\/a\/42" )");
  ASSERT_TRUE(dsn.has_value()) << dsn.error().text();
  EXPECT_EQ(dsn_text(*dsn), "https://key@host/a/42");

  // The decoded content goes through the same checks: an escaped LF is a control character.
  dsn = dsn_from_json(R"("https://key@host/42\n")");
  ASSERT_FALSE(dsn.has_value());
  EXPECT_TRUE(dsn.error().text().starts_with(std::string(kDsnParseErrorPrefix) + "invalid url: "));

  for (std::string_view bad : {"", "42", R"("https://key@host/42)", R"("a" "b")", R"("\x")", R"("\u12")"}) {
    SCOPED_TRACE(bad);
    dsn = dsn_from_json(bad);
    ASSERT_FALSE(dsn.has_value());
    EXPECT_EQ(dsn.error().text(), "invalid DSN JSON: expected one JSON string");
  }
}

}  // namespace
}  // namespace report
