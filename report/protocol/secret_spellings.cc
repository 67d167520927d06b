#include "report/protocol/secret_spellings.h"

#include "report/json/json_escape.h"

namespace report {

std::vector<std::string> secret_spellings(std::string_view secret) {
  if (secret.empty()) return {};
  std::string quoted;
  append_json_string(quoted, secret);
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  if (escaped == secret) return {std::string(secret)};
  return {std::string(secret), std::move(escaped)};
}

}  // namespace report
