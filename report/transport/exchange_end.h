// How an exchange ended, judged from what libcurl said of its last transfer
// and what the client's callbacks saw of the response: the one place that
// decides whether a response arrived, and how much of it.
//
//   ExchangeEnd end = exchange_end({.completed = true, .status = 200, .headers_complete = true});
//   // ExchangeEnd::kWhole
#pragma once

namespace report {

// The facts of a transfer's end. libcurl's: how perform returned, and the
// status it read; the client's: what its header callback saw and did.
struct TransferEnd {
  bool completed = false;     // perform returned CURLE_OK
  bool out_of_time = false;   // ... CURLE_OPERATION_TIMEDOUT
  // ... a refusal of a header line longer than libcurl's buffer
  // (CURLE_TOO_LARGE; CURLE_OUT_OF_MEMORY before libcurl 8.6)
  bool line_refused = false;
  long status = 0;                // CURLINFO_RESPONSE_CODE: of the last status line; 0: none
  bool headers_complete = false;  // a final (not 1xx) response's header block ended
  bool header_bound = false;      // the client's bound on header lines ended the transfer
  bool header_failed = false;     // a header line could not be kept (no memory)
  bool too_many_redirects = false;
};

enum class ExchangeEnd {
  kWhole,       // the response, read to its end
  kBodyCut,     // a final header block whose body then broke off, ran out of time or reached the limit
  kHeadCut,     // a final status whose header or trailer lines went past a bound: it stands
  kNoResponse,  // nothing that counts as a response
};

[[nodiscard]] ExchangeEnd exchange_end(const TransferEnd& end);

}  // namespace report
