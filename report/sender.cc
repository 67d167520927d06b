// Placeholder until the sender is written: every client gets the null sender.
#include "report/sender.h"

namespace report {
std::shared_ptr<Sender> make_sender(const ClientSettings&) { return std::make_shared<NullSender>(); }
}  // namespace report
