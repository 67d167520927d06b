#include "report/client/release.h"

#include <sys/stat.h>
#include <unistd.h>

#include "report/base/ascii.h"

namespace report {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> release_from_git(const Platform& platform) {
  const Environment& environment = platform.environment();
  const std::optional<std::string_view> path = environment.find("PATH");
  if (!path) return std::nullopt;
  std::optional<std::string> git = find_on_path("git", *path);
  if (!git) return std::nullopt;
  char arg0[] = "git", arg1[] = "describe", arg2[] = "--long", arg3[] = "--always", arg4[] = "--dirty";
  char* const argv[] = {arg0, arg1, arg2, arg3, arg4, nullptr};
  std::optional<ProgramOutput> run = platform.run_program(*git, argv, environment);
  if (!run || run->status != 0) return std::nullopt;
  return std::string(ascii::trim(run->out, ascii::kSpace));
}

}  // namespace

std::optional<std::string> find_on_path(std::string_view name, std::string_view path) {
  if (path.empty()) return std::nullopt;
  for (;;) {
    std::size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    std::string dir = entry.empty() ? "." : std::string(entry);
    std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) {
      if (!dir.starts_with('/')) return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::string detect_release(const Platform& platform, std::string_view recorded_revision) {
  const Environment& environment = platform.environment();
  for (std::string_view name : kReleaseVariables) {
    if (const std::string_view value = environment.value(name); !value.empty()) return std::string(value);
  }
  if (!recorded_revision.empty()) return std::string(recorded_revision);
  return release_from_git(platform).value_or("");
}

}  // namespace report
