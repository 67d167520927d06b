// Release detection: which release start reports when the caller gives none.
//
//   std::string release = detect_release(platform, build_info::kRevision);  // e.g. "4f1c...e2" or ""
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "report/platform/platform.h"

namespace report {

// The release variables of build services, in the order they are consulted.
inline constexpr std::array<std::string_view, 12> kReleaseVariables = {
    "SENTRY_RELEASE",       "HEROKU_SLUG_COMMIT",     "SOURCE_VERSION",
    "CODEBUILD_RESOLVED_SOURCE_VERSION",              "CIRCLE_SHA1",
    "GAE_DEPLOYMENT_ID",    "GITHUB_SHA",             "COMMIT_REF",
    "VERCEL_GIT_COMMIT_SHA", "ZEIT_GITHUB_COMMIT_SHA", "ZEIT_GITLAB_COMMIT_SHA",
    "ZEIT_BITBUCKET_COMMIT_SHA"};

// The first source that yields a value wins: the first release variable of
// the platform's environment set to a non-empty value (taken unchanged),
// then `recorded_revision` when not empty, then the trimmed output of
// `git describe --long --always --dirty` (git found on the environment's
// PATH, run by the platform in the current directory with exactly that
// environment as its own), else "". Never fails and prints nothing.
std::string detect_release(const Platform& platform, std::string_view recorded_revision);

// The path of `name` in the first entry of `path` (a PATH value) holding an
// executable of that name; nullopt when there is none or when that entry is
// relative (an empty entry is the current directory), since a relative
// entry would run whatever the current directory holds.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path);

}  // namespace report
