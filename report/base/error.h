// The one error type of the report client. Operations that can fail return
// std::expected<T, Error>; no exception leaves a module.
//
//   std::expected<Dsn, Error> dsn = parse_dsn(text);
//   if (!dsn) return std::unexpected(std::move(dsn.error()));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace report {

class Error {
 public:
  // The qualified type names that an exception record reports for an error.
  static constexpr std::string_view kErrorType = "report::Error";
  static constexpr std::string_view kUsageErrorType = "report::UsageError";

  explicit Error(std::string text, std::shared_ptr<const Error> cause = nullptr)
      : text_(std::move(text)), cause_(std::move(cause)) {}

  // An operation ran out of memory. Callers that must tell this from other
  // failures test is_out_of_memory(), never the text. The plain text fits a
  // string's own small buffer, so out_of_memory() allocates nothing.
  static constexpr std::string_view kOutOfMemory = "out of memory";
  static Error out_of_memory() noexcept { return out_of_memory(std::string(kOutOfMemory)); }
  // The same with a text that says where, e.g. "envelope: out of memory".
  static Error out_of_memory(std::string text) noexcept {
    Error error(std::move(text));
    error.out_of_memory_ = true;
    return error;
  }

  // The time its caller gave an operation ran out before it ended.
  static Error out_of_time(std::string text) {
    Error error(std::move(text));
    error.out_of_time_ = true;
    return error;
  }

  // An operation was given an argument it cannot use. No cause, no stack.
  static Error usage(std::string text) {
    Error error(std::move(text));
    error.type_ = kUsageErrorType;
    return error;
  }

  // An error that carries the return addresses of the stack at which it was
  // made, innermost first (see record_current_addresses in symbolizer.h).
  static Error with_stack(std::string text, std::vector<std::uintptr_t> stack,
                          std::shared_ptr<const Error> cause = nullptr) {
    Error error(std::move(text), std::move(cause));
    error.stack_ = std::move(stack);
    return error;
  }

  const std::string& text() const noexcept { return text_; }
  std::string_view type_name() const noexcept { return type_; }
  bool is_out_of_memory() const noexcept { return out_of_memory_; }
  bool is_out_of_time() const noexcept { return out_of_time_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }
  // Empty when the error recorded no stack.
  const std::vector<std::uintptr_t>& stack() const noexcept { return stack_; }

 private:
  std::string text_;
  std::string_view type_ = kErrorType;
  bool out_of_memory_ = false;
  bool out_of_time_ = false;
  std::shared_ptr<const Error> cause_;
  std::vector<std::uintptr_t> stack_;
};

}  // namespace report
