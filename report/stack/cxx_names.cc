// Our reading of demangled C++ names: their scopes, and the module and
// function they map onto.
#include "report/stack/cxx_names.h"

#include <cctype>
#include <utility>

namespace report {
namespace {

// The index just past the bracket group that opens at `open`, counting
// (), <>, [] and {} alike; the end of the text when it never closes.
std::size_t skip_group(std::string_view name, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < name.size(); ++i) {
    switch (name[i]) {
      case '(': case '<': case '[': case '{': ++depth; break;
      case ')': case '>': case ']': case '}':
        if (--depth == 0) return i + 1;
        break;
      default: break;
    }
  }
  return name.size();
}

bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The length of the operator name that starts at `at` ("operator()",
// "operator<<", "operator new", "operator std::string"), or 0 when the
// text there is no operator name.
std::size_t operator_length(std::string_view name, std::size_t at) {
  constexpr std::string_view kOperator = "operator";
  if (name.substr(at, kOperator.size()) != kOperator) return 0;
  std::size_t i = at + kOperator.size();
  if (i < name.size() && is_identifier_char(name[i])) return 0;  // "operator_x"
  std::string_view rest = name.substr(i);
  if (rest.starts_with("()") || rest.starts_with("[]")) return i + 2 - at;
  if (rest.starts_with(' ')) {  // new, delete, or a conversion
    std::size_t j = i + 1;
    while (j < name.size() && name[j] != '(') j = name[j] == '<' ? skip_group(name, j) : j + 1;
    return j - at;
  }
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,";
  std::size_t j = i;
  while (j < name.size() && j - i < 3 && kSymbols.find(name[j]) != std::string_view::npos) ++j;
  return j - at;
}

// Names the tool chain reserves for itself: "__x" and "_X".
bool is_reserved_name(std::string_view name) {
  return name.size() >= 2 && name[0] == '_' &&
         (name[1] == '_' || std::isupper(static_cast<unsigned char>(name[1])));
}

}  // namespace

std::vector<std::string> scope_components(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (current.empty()) {
      if (std::size_t length = operator_length(name, i); length > 0) {
        current.assign(name.substr(i, length));
        i += length;
        continue;
      }
      if (c == '(' || c == '{') {  // "(anonymous namespace)", "{lambda()#1}"
        const std::size_t end = skip_group(name, i);
        current.assign(name.substr(i, end - i));
        i = end;
        continue;
      }
    }
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(std::move(current));
      current.clear();
      i += 2;
      continue;
    }
    if (c == ' ') {  // the end of a return type: what came before is not the name
      parts.clear();
      current.clear();
      ++i;
      continue;
    }
    if (c == '(') {  // a parameter list; a local scope when "::" follows
      i = skip_group(name, i);
      if (name.substr(i, 2) == "::") continue;
      break;
    }
    if (c == '<' || c == '[') {  // template arguments, "[abi:cxx11]"
      i = skip_group(name, i);
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

std::string join_scopes(std::span<const std::string> parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += "::";
    joined += parts[i];
  }
  return joined;
}


bool is_client_scope(std::span<const std::string> scopes) {
  return scopes.size() >= 2 && scopes.front() == "report" &&
         !join_scopes(scopes, scopes.size() - 1).ends_with("_test");
}

QualifiedName split_qualified_name(std::string_view name) {
  if (name.empty() || is_reserved_name(name)) return {};
  std::vector<std::string> scopes = scope_components(name);
  if (scopes.size() == 1 && scopes.front() == "main") return {"main", "main"};
  if (scopes.size() < 2) return {};
  QualifiedName split;
  split.function = std::move(scopes.back());
  split.module = join_scopes(scopes, scopes.size() - 1);
  return split;
}


}  // namespace report
