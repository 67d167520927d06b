// Where a redirect may take an upload, and how it is sent there. The
// request carries the DSN's secret (X-Sentry-Auth, and the envelope's
// DSN), so a redirect stays with the service the DSN names.
//
//   redirect_allowed(parse_target("http://a:80/x").value(), parse_target("https://a/y").value())  // true
#pragma once

#include "report/transport/target.h"

namespace report {

// Only to the same scheme, host and port, or from http to https on the
// same host.
[[nodiscard]] bool redirect_allowed(const Target& from, const Target& to);

// 307 and 308 send the upload again; 301, 302 and 303 become a GET without
// a body, as libcurl's own following does.
[[nodiscard]] bool redirect_resends_body(long status);

}  // namespace report
