// The client's processing steps, installed by start in this order:
// ContextifyFrames, Environment, Modules, IgnoreErrors, IgnoreTransactions,
// GlobalTags. Each sets itself up when installed.
#pragma once

#include "report/client.h"

namespace report {

// Installs the six steps into `client` (a name already installed is
// skipped) and fills client.integration_names, sorted.
void install_integrations(Client& client);

}  // namespace report
