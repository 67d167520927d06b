// Reads JSON text back. The client reads one form alone: a single JSON
// string, as a DSN may be given (dsn_from_json, which this program itself
// never calls: only the tests do).
//
//   std::optional<std::string> text = read_json_string(R"( "https:\/\/key@host\/42" )");
//   *text;                          // "https://key@host/42"
//   read_json_string(R"("a" "b")");  // nullopt: more than one value
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace report {

// The content of the one JSON string that `json` holds, with JSON's white
// space (space, tab, line feed, carriage return) allowed around it. Escapes
// are decoded to UTF-8; a \u escape of a surrogate that is not half of a
// pair becomes U+FFFD, as JSON decoders commonly do. Other bytes are taken
// as they are, without a check that they are UTF-8. nullopt for anything
// else: no string, an unterminated one, anything after it, a raw byte below
// 0x20, an unknown escape or \u without four hex digits.
[[nodiscard]] std::optional<std::string> read_json_string(std::string_view json);

}  // namespace report
