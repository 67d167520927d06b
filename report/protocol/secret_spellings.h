// Every spelling of the DSN's secret that an upload can carry: as the
// X-Sentry-Auth header writes it, and as the envelope header's "dsn" writes
// it inside a JSON string, where "<", "&", quotes and control bytes are
// escaped. Whoever shows an upload's bytes (the HTTP debug dump) masks them
// all.
//
//   secret_spellings("a<b")  // {"a<b", "a\\u003cb"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace report {

// Empty for an empty secret; one spelling where escaping changes nothing.
[[nodiscard]] std::vector<std::string> secret_spellings(std::string_view secret);

}  // namespace report
