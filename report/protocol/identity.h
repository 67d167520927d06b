// Who this client is, as every event, envelope and upload announces it: the
// event's sdk name and version and platform, the envelope header's sdk, the
// User-Agent and X-Sentry-Auth.
#pragma once

#include <string_view>

namespace report {

inline constexpr std::string_view kClientName = "logreport";
inline constexpr std::string_view kClientVersion = "0.27.0";
// The platform identifier every event carries.
inline constexpr std::string_view kPlatform = "native";

}  // namespace report
