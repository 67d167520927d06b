// Our reading of demangled C++ names: the scopes they are made of, and the
// module and function a frame shows.
//
//   scope_components("void a::b<int>::c(int) const")        -> {"a", "b", "c"}
//   split_qualified_name("report::EventSender::flush() const")
//       -> {.module = "report::EventSender", .function = "flush"}
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace report {

// The scopes of a demangled name, outermost first, without the return type,
// template arguments, ABI tags, parameter lists and qualifiers. Operator
// names, "(anonymous namespace)" and lambdas are one scope each:
//   "a::f()::{lambda(int)#1}::operator()(int) const"
//     -> {"a", "f", "{lambda(int)#1}", "operator()"}
std::vector<std::string> scope_components(std::string_view name);

// The first `count` scopes joined by "::".
std::string join_scopes(std::span<const std::string> scopes, std::size_t count);

// Whether the scopes name the client's own code: namespace "report" and
// what lies in it, unless the module (every scope but the last) ends in
// "_test", which the client's own tests use for the code whose frames they
// check.
bool is_client_scope(std::span<const std::string> scopes);

struct QualifiedName {
  std::string module;
  std::string function;
};

// Our mapping of C++ names onto module and function. The parameter list,
// template arguments and a leading return type are removed; what remains is
// a list of scopes joined by "::". Every enclosing scope (namespaces and
// classes alike: the demangled name cannot tell them apart) is the module,
// the innermost name is the function:
//   "report::capture_message(std::string)" -> "report", "capture_message"
//   "report::EventSender::flush() const"   -> "report::EventSender", "flush"
// The entry point "main" is module "main", function "main". Any other name
// without a scope, the empty name and names the tool chain made itself
// (reserved: "__..." or "_" and a capital, e.g. "_start",
// "_GLOBAL__sub_I_x") give an empty module and function.
QualifiedName split_qualified_name(std::string_view name);

}  // namespace report
