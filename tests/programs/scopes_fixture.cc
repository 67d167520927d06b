// Calls inlined across namespaces into a function of an unnamed namespace,
// compiled by clang with full debug info, which describes each function
// inside its namespace (tests/CMakeLists.txt). No header: it builds for the
// target of a cross build too. The test reads the lines marked "level:".
extern "C" void scopes_fixture_record();

namespace {
volatile int after_the_call = 0;  // keeps each call from being a tail call
}

namespace scopes_fixture::inner_ns {
[[gnu::always_inline]] inline void inner() {
  scopes_fixture_record();  // level: inner
  after_the_call = after_the_call + 1;
}
}  // namespace scopes_fixture::inner_ns

namespace scopes_fixture::middle_ns {
[[gnu::always_inline]] inline void middle() {
  inner_ns::inner();  // level: middle
  after_the_call = after_the_call + 1;
}
}  // namespace scopes_fixture::middle_ns

namespace scopes_fixture_test {
namespace {
[[gnu::noinline]] void outer() {
  scopes_fixture::middle_ns::middle();  // level: outer
  after_the_call = after_the_call + 1;
}
}  // namespace

void run() {
  outer();  // level: run
  after_the_call = after_the_call + 1;
}
}  // namespace scopes_fixture_test
