// The report client: its settings, start, the process-wide current client,
// and flush.
//
//   std::expected<void, Error> started = start({.dsn = dsn_text}, environment);
//   if (!started) ...;                 // a DSN parse error
//   capture_message(std::move(text));  // capture.h
//   flush(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/base/environment.h"
#include "report/base/error.h"
#include "report/client/build_info.h"
#include "report/event/event.h"
#include "report/event/event_processor.h"
#include "report/protocol/dsn.h"
#include "report/transport/http_debug.h"

namespace report {

// The environment variable of the HTTP debug switch, e.g.
// LOGREPORT_DEBUG=httpdump=1,httptrace=1.
inline constexpr std::string_view kDebugVariable = "LOGREPORT_DEBUG";

// The before-send hook: returns the event to send (possibly another one), or
// nullopt to drop it.
using BeforeSend = std::function<std::optional<Event>(Event)>;

struct ClientSettings {
  std::string dsn;           // empty: read SENTRY_DSN
  double sample_rate = 0;    // exactly 0 becomes 1.0
  std::string release;       // empty: release detection
  // The revision release detection takes when no release variable is set:
  // the build's record by default; empty: none, so git is asked.
  std::string recorded_revision{build_info::kRevision};
  std::string environment;   // empty: SENTRY_ENVIRONMENT
  std::string dist;
  std::string server_name;   // empty: the host name
  int max_error_depth = 0;   // 0 becomes 10
  // The settings record carries it; this program never reads it: it makes no transactions.
  int max_spans = 0;         // 0 becomes 1000
  bool attach_stacktrace = false;
  bool enable_tracing = false;
  // The settings record carries them, off; this program never reads them: it samples no traces.
  double traces_sample_rate = 0;
  double profiles_sample_rate = 0;
  std::vector<std::string> ignore_errors;        // RE2 patterns
  std::vector<std::string> ignore_transactions;  // RE2 patterns
  BeforeSend before_send;
  StringMap tags;  // the option tags
  std::string http_proxy;
  std::string https_proxy;
  std::string ca_certs;
  HttpDebug http_debug;  // dump and trace set by start from kDebugVariable; output as given
  // The settings record carries the diagnostic log, off; this program never reads it.
  bool debug = false;
};

class Sender;

// A started client. Lives until the process ends; settings and DSN never
// change after start and are read without a lock.
struct Client {
  ClientSettings settings;
  std::optional<Dsn> dsn;  // absent when the DSN is empty
  std::shared_ptr<Sender> sender;
  // The processing steps in installation order, with their names.
  std::vector<std::pair<std::string, EventProcessor>> processors;
  // The same names, sorted by byte value: what sdk.integrations reports.
  std::vector<std::string> integration_names;
};

// Completes the settings, parses the DSN, sets up the sender and the
// processing steps and makes the new client current. Every variable it
// needs comes from `environment`: the DSN when the settings give none, the
// release variables and PATH (and the whole table for the git child), the
// environment, the debug switch, the tags, the proxy variables and the
// trusted roots; the first start also fixes the tool-chain root from it.
// It fails with a DSN parse error, or with Error::out_of_memory() when an
// allocation fails; no client is made current then, and nothing throws.
[[nodiscard]] std::expected<void, Error> start(ClientSettings settings, const Environment& environment);

// The current client, or nullptr before a successful start.
std::shared_ptr<const Client> current_client();

// The machine's host name as the system reported it when the process
// started; empty when it could not be read.
std::string_view process_host_name() noexcept;

// Waits at most `budget` for the current client's sender to deal with what
// it holds. False without a current client, when the budget runs out, or
// when the flush cannot have the memory it needs.
bool flush(std::chrono::steady_clock::duration budget);

}  // namespace report
