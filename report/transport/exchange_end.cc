#include "report/transport/exchange_end.h"

namespace report {

ExchangeEnd exchange_end(const TransferEnd& end) {
  if (end.header_failed || end.too_many_redirects) return ExchangeEnd::kNoResponse;
  if (end.completed) return ExchangeEnd::kWhole;
  // libcurl refuses an overlong line before the client sees it; the
  // client's own bound ends the transfer at the line. Either way the
  // status read so far stands.
  const bool final_status = end.status >= 200;
  if (final_status && (end.header_bound || (end.line_refused && !end.headers_complete))) return ExchangeEnd::kHeadCut;
  if (end.headers_complete) return ExchangeEnd::kBodyCut;
  return ExchangeEnd::kNoResponse;
}

}  // namespace report
