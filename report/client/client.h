// The report client: its settings, start, the process-wide current client,
// flush and stop.
//
//   SystemPlatform platform(Environment::of_process());
//   std::expected<void, Error> started = start({.dsn = dsn_text}, platform);
//   if (!started) ...;                 // a DSN parse error
//   capture_message(std::move(text));  // capture.h
//   flush(std::chrono::seconds(5));
//   stop();                            // a test's end; a process may just exit
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "report/base/error.h"
#include "report/client/build_info.h"
#include "report/event/event.h"
#include "report/event/event_processor.h"
#include "report/platform/platform.h"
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

// The sampling draw. It needs no cryptographic quality, only independence
// between events; seeded from the wall clock when its client starts.
class SamplingGenerator {
 public:
  explicit SamplingGenerator(std::uint64_t seed = 0) : engine_(seed) {}

  // Uniform in [0, 1). 63 bits divided by 2^63 can round up to exactly 1.0,
  // which would let a rate of 1.0 drop an event; such a draw is repeated.
  double draw() const {
    std::lock_guard lock(mutex_);
    for (;;) {
      const double r = static_cast<double>(engine_() >> 1) / 0x1p63;
      if (r < 1.0) return r;
    }
  }

 private:
  mutable std::mutex mutex_;
  mutable std::mt19937_64 engine_;  // guarded by mutex_
};

// The scope whose data would be merged into every event of its client. This
// program never fills it, but the merge and its lock stay where an event
// passes them so that filling it later changes no step order.
struct SharedScope {
  mutable std::shared_mutex mutex;
  std::vector<Breadcrumb> breadcrumbs;  // the rest guarded by mutex
  StringMap tags;
  ContextMap contexts;
  ValueMap extra;
  User user;
  std::vector<std::string> fingerprint;
  std::string level;
  std::optional<Request> request;
  std::string transaction;
  std::vector<EventProcessor> processors;
};

// A client: what start made of its settings, and the state every event of
// it shares. Settings, DSN, root and steps never change after start and are
// read without a lock; the generator and the scope lock themselves.
struct Client {
  const Platform& platform;  // outlives the client
  ClientSettings settings;
  std::optional<Dsn> dsn;  // absent when the DSN is empty
  // The tool-chain root of the frame policy, read from the environment by start.
  std::string toolchain_root;
  std::shared_ptr<Sender> sender;
  // The processing steps in installation order, with their names.
  std::vector<std::pair<std::string, EventProcessor>> processors;
  // The same names, sorted by byte value: what sdk.integrations reports.
  std::vector<std::string> integration_names;
  SamplingGenerator sampling;
  SharedScope scope;

  // The sender goes with its client: its thread is ended (Sender::stop).
  ~Client();
};

// Completes the settings, parses the DSN, sets up the sender and the
// processing steps and makes the new client current. Everything it asks of
// the system comes from `platform`, which must outlive the client; every
// variable from its environment: the DSN when the settings give none, the
// release variables and PATH (and the whole table for the git child), the
// environment, the debug switch, the tags, the proxy variables, the
// trusted roots and the tool-chain root. The client it replaces ends
// (see ~Client) once nothing holds it. It fails with a DSN parse error,
// or with Error::out_of_memory() when an allocation fails; no client is
// made current then, and nothing throws.
[[nodiscard]] std::expected<void, Error> start(ClientSettings settings, const Platform& platform);

// The current client, or nullptr before a successful start.
std::shared_ptr<const Client> current_client();

// Ends the current client: none is current afterwards, and its sender has
// dealt with what it held and left no thread running. A process that exits
// needs no stop.
void stop() noexcept;

// Waits at most `budget` for the current client's sender to deal with what
// it holds. False without a current client, when the budget runs out, or
// when the flush cannot have the memory it needs.
bool flush(std::chrono::steady_clock::duration budget);

}  // namespace report
