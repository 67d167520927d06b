// Facts the build records into the program: the source revision and the
// modules it was built with. The definitions are generated
// (cmake/BuildInfo.cmake); nothing here reads a file or runs a command.
#pragma once

#include <span>
#include <string_view>

namespace report::build_info {

// The full commit the program was built from; empty when the build was not
// made from a git working tree.
extern const std::string_view kRevision;
// True when the build was made from a git working tree (a development build).
extern const bool kFromWorkingTree;

// One library module of the build. A module replaced at build time names its
// replacement; both replacement fields are empty otherwise. The module list's
// record has them; this build replaces no module, so they are always empty.
struct Module {
  std::string_view path;
  std::string_view version;
  std::string_view replace_path;
  std::string_view replace_version;
};

extern const std::string_view kProgramModule;
// The project version; a development build reports "(devel)" instead (see
// the Modules step).
extern const std::string_view kProgramVersion;
extern const std::span<const Module> kLibraryModules;

// The language runtime the client runs on.
extern const std::string_view kRuntimeName;
extern const std::string_view kRuntimeVersion;

}  // namespace report::build_info
