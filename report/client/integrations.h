// The client's processing steps, installed by start in this order:
// ContextifyFrames, Environment, Modules, IgnoreErrors, IgnoreTransactions,
// GlobalTags. Each sets itself up when installed: the ignore patterns are
// compiled and the environment tags read then, never again.
//
//   Client client{.settings = settings};
//   install_integrations(client, environment);   // client.processors, integration_names
#pragma once

#include <string>

#include "report/base/environment.h"
#include "report/client/build_info.h"
#include "report/client/client.h"

namespace report {

// Installs the six steps into `client` (a name already installed is
// skipped) and fills client.integration_names, sorted. GlobalTags takes its
// environment tags from `environment`, every SENTRY_TAGS_ entry in order.
void install_integrations(Client& client, const Environment& environment);

// The value a module has in the event's module list: its version, or for a
// module replaced at build time "VERSION => PATH REPLACEMENT_VERSION" (one
// trailing blank removed when the replacement has no version).
std::string module_version(const build_info::Module& module);

}  // namespace report
