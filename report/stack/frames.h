// The frame policy: the frames of a stack, outermost first, without the
// runtime's, the test framework's and the client's own levels, each with
// its module, function, path and whether it is the application's own.
//
//   std::optional<Stacktrace> stack = record_current_stack(platform, toolchain_root(environment));
//   frame_from_level({"app::run()", "/src/app/run.cc", 12, "/src/app/app"}, "/usr/include")
//       -> {.function = "run", .module = "app", .abs_path = "/src/app/run.cc", .lineno = 12,
//           .in_app = true}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/event/event.h"
#include "report/platform/platform.h"
#include "report/stack/symbolizer.h"

namespace report {

// The calling thread's stack, or nullopt when no level can be captured or
// the program's levels cannot be named. Without the program's debug info
// the application's frames carry no file or line: an empty log's event then
// holds the one frame of main without them. `toolchain_root` as
// frame_from_level takes it.
std::optional<Stacktrace> record_current_stack(const Platform& platform, std::string_view toolchain_root);

// Frame records for `addresses` (innermost first), outermost first, with the
// runtime's, the test framework's and the client's own levels left out. The
// innermost kMaxStackLevels levels are kept. nullopt when the program's
// levels cannot be named (resolve_addresses), so that this policy cannot
// tell them apart: no frames rather than frames it would have dropped.
std::optional<std::vector<Frame>> frames_from_addresses(std::span<const std::uintptr_t> addresses,
                                                        const Platform& platform, std::string_view toolchain_root);

// The frame for one level, or nullopt when the level is dropped: the C and
// C++ runtimes (libc, the loader, libstdc++, libgcc, "std::", "__gnu_cxx::",
// inlined levels from the C++ library's headers under
// <toolchain_root>/c++/, which carry only a bare name, process and thread
// start-up), the test framework ("testing::") and the
// client itself (module "report" or "report::...") unless the module ends
// in "_test". The client's own tests therefore put the functions whose
// frames they check into a namespace ending in "_test" (ours: report_test),
// or outside "report" altogether.
std::optional<Frame> frame_from_level(const CallLevel& level, std::string_view toolchain_root);

// The tool-chain root of `environment`: LOGREPORT_TOOLCHAIN_ROOT when set
// and not empty, else the directory of the C++ library's headers that the
// build recorded (such as /usr/include), cleaned (clean_toolchain_root).
// Start reads it once into the client it makes.
std::string toolchain_root(const Environment& environment);

// A root value as the tool-chain root uses it: a non-empty value cleaned as
// a slash-separated path ("//" merged, "." dropped, ".." resolved, no
// trailing "/"), then every "\" turned into "/". Empty stays empty.
std::string clean_toolchain_root(std::string_view value);

}  // namespace report
