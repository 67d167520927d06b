// Placeholder until the processing steps are written.
#include "report/integrations.h"

namespace report {
void install_integrations(Client&) {}
}  // namespace report
