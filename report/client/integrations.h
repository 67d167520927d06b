// The client's processing steps, installed by start in this order:
// ContextifyFrames, Environment, Modules, IgnoreErrors, IgnoreTransactions,
// GlobalTags. Each sets itself up when installed: the ignore patterns are
// compiled and the environment tags read then, never again.
//
//   install_integrations(client);   // client.processors, integration_names
#pragma once

#include <string>

#include "report/client/build_info.h"
#include "report/client/client.h"

namespace report {

// Installs the six steps into `client` (a name already installed is
// skipped) and fills client.integration_names, sorted. GlobalTags takes its
// environment tags from the client's platform, every SENTRY_TAGS_ entry in
// order; Environment counts with the platform's processors and threads.
void install_integrations(Client& client);

// The value a module has in the event's module list: its version, or for a
// module replaced at build time "VERSION => PATH REPLACEMENT_VERSION" (one
// trailing blank removed when the replacement has no version).
std::string module_version(const build_info::Module& module);

}  // namespace report
