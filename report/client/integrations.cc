#include "report/client/integrations.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "report/stack/source_context.h"

namespace report {
namespace {

// The architecture names are those the service knows for native events.
#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::string_view kArch = "ppc64le";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#else
constexpr std::string_view kArch = "unknown";
#endif

#if defined(__linux__)
constexpr std::string_view kOs = "linux";
#else
constexpr std::string_view kOs = "unknown";
#endif

void set_if_absent(ValueMap& map, std::string_view key, Value value) {
  if (map.find(key) == map.end()) map.emplace(std::string(key), std::move(value));
}

// The device's processor count is the one when the step was installed. The
// runtime context carries three counters of our own naming, counted when
// the step runs:
//   "num_threads"       live threads of the process (at least 1)
//   "max_procs"         processors the process may run on at once
//   "num_foreign_calls" calls into code of another language (we make none)
EventProcessor make_environment(const Platform& platform) {
  return [&platform, processors_at_start = platform.usable_processors()](Event& event) {
    ValueMap& device = event.contexts["device"];
    ValueMap& os = event.contexts["os"];
    ValueMap& runtime = event.contexts["runtime"];
    set_if_absent(device, "arch", kArch);
    set_if_absent(device, "num_cpu", processors_at_start);
    set_if_absent(os, "name", kOs);
    set_if_absent(runtime, "name", build_info::kRuntimeName);
    set_if_absent(runtime, "version", build_info::kRuntimeVersion);
    set_if_absent(runtime, "num_threads", platform.live_threads());
    set_if_absent(runtime, "max_procs", platform.usable_processors());
    set_if_absent(runtime, "num_foreign_calls", 0);
    return true;
  };
}

// The build's module list, made when the step is installed and reported by
// every event.
EventProcessor make_modules() {
  auto modules = std::make_shared<StringMap>();
  modules->emplace(build_info::kProgramModule, build_info::kFromWorkingTree ? "(devel)" : build_info::kProgramVersion);
  for (const build_info::Module& module : build_info::kLibraryModules) {
    modules->emplace(module.path, module_version(module));
  }
  return [modules = std::shared_ptr<const StringMap>(std::move(modules))](Event& event) {
    event.modules = *modules;
    return true;
  };
}

using Patterns = std::vector<std::unique_ptr<const re2::RE2>>;

// A pattern that does not compile is left out without a word.
std::shared_ptr<const Patterns> compile_patterns(const std::vector<std::string>& texts) {
  auto patterns = std::make_shared<Patterns>();
  for (const std::string& text : texts) {
    auto pattern = std::make_unique<const re2::RE2>(text, re2::RE2::Quiet);
    if (pattern->ok()) patterns->push_back(std::move(pattern));
  }
  return patterns;
}

bool matches_any(const Patterns& patterns, const std::string& candidate) {
  for (const auto& pattern : patterns) {
    if (re2::RE2::PartialMatch(candidate, *pattern)) return true;
  }
  return false;
}

EventProcessor make_ignore_errors(const ClientSettings& settings) {
  return [patterns = compile_patterns(settings.ignore_errors)](Event& event) {
    if (patterns->empty()) return true;
    if (!event.message.empty() && matches_any(*patterns, event.message)) return false;
    for (const Exception& exception : event.exception) {
      if (matches_any(*patterns, exception.type)) return false;
      if (matches_any(*patterns, exception.value)) return false;
    }
    return true;
  };
}

EventProcessor make_ignore_transactions(const ClientSettings& settings) {
  return [patterns = compile_patterns(settings.ignore_transactions)](Event& event) {
    return event.transaction.empty() || !matches_any(*patterns, event.transaction);
  };
}

constexpr std::string_view kTagPrefix = "SENTRY_TAGS_";

// Tags from the environment, in its order: a later entry with the same key
// replaces an earlier one. An entry without "=" names no value and is left
// out.
StringMap read_environment_tags(const Environment& environment) {
  StringMap tags;
  for (char* const* entry = environment.entries(); *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    if (!name.starts_with(kTagPrefix)) continue;
    tags.insert_or_assign(std::string(name.substr(kTagPrefix.size())),
                          std::string(text.substr(equals + 1)));
  }
  return tags;
}

// An event's own tag wins, then an option tag, then an environment tag.
EventProcessor make_global_tags(const ClientSettings& settings, const Environment& environment) {
  auto tables = std::make_shared<const std::pair<StringMap, StringMap>>(settings.tags,
                                                                       read_environment_tags(environment));
  return [tables](Event& event) {
    const auto& [option_tags, environment_tags] = *tables;
    event.tags.insert(option_tags.begin(), option_tags.end());
    event.tags.insert(environment_tags.begin(), environment_tags.end());
    return true;
  };
}

}  // namespace

std::string module_version(const build_info::Module& module) {
  std::string value(module.version);
  if (module.replace_path.empty()) return value;
  value.append(" => ").append(module.replace_path).append(" ").append(module.replace_version);
  if (value.ends_with(' ')) value.pop_back();
  return value;
}

void install_integrations(Client& client) {
  using Factory = EventProcessor (*)(const Client&);
  const std::pair<std::string_view, Factory> steps[] = {
      {"ContextifyFrames", [](const Client&) { return make_contextify_frames(); }},
      {"Environment", [](const Client& given) { return make_environment(given.platform); }},
      {"Modules", [](const Client&) { return make_modules(); }},
      {"IgnoreErrors", [](const Client& given) { return make_ignore_errors(given.settings); }},
      {"IgnoreTransactions", [](const Client& given) { return make_ignore_transactions(given.settings); }},
      {"GlobalTags",
       [](const Client& given) { return make_global_tags(given.settings, given.platform.environment()); }},
  };
  for (const auto& [name, make] : steps) {
    const bool installed = std::any_of(client.processors.begin(), client.processors.end(),
                                       [&](const auto& step) { return step.first == name; });
    if (!installed) client.processors.emplace_back(std::string(name), make(client));
  }
  client.integration_names.clear();
  for (const auto& step : client.processors) client.integration_names.push_back(step.first);
  std::sort(client.integration_names.begin(), client.integration_names.end());
}

}  // namespace report
