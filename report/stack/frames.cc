// The frame policy: which call levels become frames, and what a frame says
// about its file, module and whether it is the application's own.
#include "report/stack/frames.h"

#include <algorithm>
#include <array>
#include <utility>

#include "report/stack/cxx_names.h"

namespace report {
namespace {

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Shared objects of the C and C++ runtimes; none of their levels is ours.
bool is_runtime_object(std::string_view object) {
  constexpr std::array<std::string_view, 6> kPrefixes = {
      "libc.so", "ld-linux", "libstdc++.so", "libgcc_s.so", "libm.so", "libpthread.so"};
  const std::string_view base = base_name(object);
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return base.starts_with(p); });
}

// Process and thread start-up that may live in the program itself (crt1.o)
// or in a C library without symbols of its own.
bool is_startup_name(std::string_view name) {
  constexpr std::array<std::string_view, 6> kNames = {
      "_start", "__libc_start_main", "__libc_start_call_main", "start_thread", "clone", "clone3"};
  return std::ranges::find(kNames, name) != kNames.end();
}

// The directory of the client's own sources, as the build named them. An
// inlined function of internal linkage is known only by its bare name, so
// its file is what tells that it is ours.
std::string_view client_source_directory() {
  // This file is <client>/stack/frames.cc.
  constexpr std::string_view kThisFile = __FILE__;
  const std::size_t slash = kThisFile.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  const std::size_t parent = kThisFile.rfind('/', slash - 1);
  return parent == std::string_view::npos ? std::string_view() : kThisFile.substr(0, parent + 1);
}

// A file of the C++ library's headers, such as <root>/c++/12/bits/invoke.h.
bool is_cxx_library_header(std::string_view file, std::string_view root) {
  return !root.empty() && file.starts_with(root) && file.substr(root.size()).starts_with("/c++/");
}

bool is_dropped(const CallLevel& level, const std::vector<std::string>& scopes, std::string_view root) {
  if (is_runtime_object(level.object) || is_startup_name(level.name)) return true;
  if (const std::string_view own = client_source_directory();
      own.starts_with('/') && level.file.starts_with(own)) {
    return true;
  }
  // Inlined levels carry only their bare name ("_M_invoke", "__invoke_impl"):
  // those of the C++ library are known by their file.
  if (scopes.size() < 2) return is_cxx_library_header(level.file, root);
  const std::string& top = scopes.front();
  if (top == "std" || top == "__gnu_cxx" || top == "__cxxabiv1" || top == "testing") return true;
  return is_client_scope(scopes);
}

bool is_absolute_path(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Go's path.Clean for a non-empty path: the shortest equivalent path by
// purely lexical processing.
std::string clean_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::string out;
  std::size_t dotdot = 0;  // where out can no longer be backtracked
  if (rooted) {
    out = "/";
    dotdot = 1;
  }
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace

std::string clean_toolchain_root(std::string_view value) {
  if (value.empty()) return {};
  std::string cleaned = clean_path(value);
  std::ranges::replace(cleaned, '\\', '/');
  return cleaned;
}

std::string toolchain_root(const Environment& environment) {
  const std::string_view value = environment.value("LOGREPORT_TOOLCHAIN_ROOT");
  return clean_toolchain_root(!value.empty() ? value : std::string_view(LOGREPORT_TOOLCHAIN_ROOT_DEFAULT));
}


std::optional<Frame> frame_from_level(const CallLevel& level, std::string_view root) {
  if (is_dropped(level, scope_components(level.name), root)) return std::nullopt;
  QualifiedName split = split_qualified_name(level.name);
  Frame frame;
  frame.function = std::move(split.function);
  frame.module = std::move(split.module);
  frame.lineno = level.line;
  if (level.file.empty()) {
    frame.filename = "unknown";
  } else if (is_absolute_path(level.file)) {
    frame.abs_path = level.file;
  } else {
    frame.filename = level.file;
  }
  frame.in_app = !(frame.abs_path.starts_with(root) || contains(frame.module, "vendor") ||
                   contains(frame.module, "third_party"));
  return frame;
}


std::optional<std::vector<Frame>> frames_from_addresses(std::span<const std::uintptr_t> addresses,
                                                        const Platform& platform, std::string_view root) {
  const std::optional<std::vector<CallLevel>> levels = resolve_addresses(addresses, platform);
  if (!levels) return std::nullopt;
  std::vector<Frame> frames;
  for (auto level = levels->rbegin(); level != levels->rend(); ++level) {
    if (std::optional<Frame> frame = frame_from_level(*level, root)) frames.push_back(std::move(*frame));
  }
  return frames;
}

std::optional<Stacktrace> record_current_stack(const Platform& platform, std::string_view root) {
  const std::vector<std::uintptr_t> addresses = record_current_addresses();
  if (addresses.empty()) return std::nullopt;
  std::optional<std::vector<Frame>> frames = frames_from_addresses(addresses, platform, root);
  if (!frames) return std::nullopt;
  return Stacktrace{.frames = std::move(*frames), .frames_omitted = {}};
}


}  // namespace report
