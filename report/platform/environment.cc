#include "report/platform/environment.h"

#include <utility>

// The one place of the client that reads the process environment.
extern char** environ;

namespace report {

Environment::Environment(std::vector<std::string> entries) {
  auto owned = std::make_shared<Owned>();
  owned->texts = std::move(entries);
  owned->table.reserve(owned->texts.size() + 1);
  for (std::string& text : owned->texts) owned->table.push_back(text.data());
  owned->table.push_back(nullptr);
  entries_ = owned->table.data();
  owned_ = std::move(owned);
}

Environment::Environment(std::initializer_list<std::string_view> entries)
    : Environment(std::vector<std::string>(entries.begin(), entries.end())) {}

Environment Environment::of_process() noexcept {
  Environment environment;
  if (environ != nullptr) environment.entries_ = environ;
  return environment;
}

std::optional<std::string_view> Environment::find(std::string_view name) const noexcept {
  if (name.empty()) return std::nullopt;
  for (char* const* entry = entries_; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text[name.size()] == '=' && text.starts_with(name)) {
      return text.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace report
