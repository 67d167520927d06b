// The "any value" of an event: what contexts, extra data, breadcrumb and
// mechanism data and frame variables may hold.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace report {

struct Value;
using ValueList = std::vector<Value>;
// std::map<std::string> orders keys by plain byte comparison, which is the
// order the document writes them in.
using ValueMap = std::map<std::string, Value, std::less<>>;
using StringMap = std::map<std::string, std::string, std::less<>>;

struct Value {
  // nullptr_t stands for a missing value and is written as null.
  using Storage =
      std::variant<std::nullptr_t, std::string, std::int64_t, double, bool, ValueList, ValueMap>;

  Value() noexcept : data(nullptr) {}
  Value(std::nullptr_t) noexcept : data(nullptr) {}
  Value(std::string text) : data(std::move(text)) {}
  Value(std::string_view text) : data(std::string(text)) {}
  Value(const char* text) : data(std::string(text)) {}
  Value(bool flag) noexcept : data(flag) {}
  Value(double number) noexcept : data(number) {}
  template <typename Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  Value(Int number) noexcept : data(static_cast<std::int64_t>(number)) {}
  Value(ValueList list) : data(std::move(list)) {}
  Value(ValueMap map) : data(std::move(map)) {}

  Storage data;
};

}  // namespace report
