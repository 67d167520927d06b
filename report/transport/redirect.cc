#include "report/transport/redirect.h"

#include "report/base/ascii.h"

namespace report {

bool redirect_allowed(const Target& from, const Target& to) {
  if (!ascii::equal_ignoring_case(from.host, to.host)) return false;
  if (ascii::equal_ignoring_case(from.scheme, to.scheme)) return from.port == to.port;
  return ascii::equal_ignoring_case(from.scheme, "http") && ascii::equal_ignoring_case(to.scheme, "https");
}

bool redirect_resends_body(long status) { return status == 307 || status == 308; }

}  // namespace report
