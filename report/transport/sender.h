// Delivery: the sender that capture hands finished events to, its bounded
// queue, its background thread and the flush.
//
//   std::shared_ptr<Sender> sender = make_sender(settings, platform);  // thread running
//   sender->submit_event(std::move(event));                            // never waits
//   bool dealt_with = sender->flush(std::chrono::seconds(5));
//   sender->stop();                                                    // thread ended
//
// The machinery (the batches, the box that holds the current one, the
// queue, the signals) is sender.cc's; it says there which lock guards what.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "report/base/error.h"
#include "report/event/event.h"
#include "report/platform/platform.h"
#include "report/protocol/dsn.h"
#include "report/protocol/envelope.h"
#include "report/transport/http_client.h"
#include "report/transport/http_debug.h"

namespace report {

// What the sender needs of the client's settings.
struct SenderSettings {
  std::optional<Dsn> dsn;  // none: the null sender
  HttpDebug http_debug;
  HttpEnvironment http_environment;  // proxy variables and trusted roots, read at start
  std::string http_proxy;
  std::string https_proxy;
  std::string ca_certs;
  bool enable_tracing = false;  // the larger queue, for transactions
};

// What start installs as the client's sender.
class Sender {
 public:
  virtual ~Sender() = default;
  // Takes the finished event; returns as soon as it is queued or dropped and
  // never waits for the network. An event that cannot be handed over, for
  // lack of memory too, is dropped.
  virtual void submit_event(Event event) = 0;
  // True when everything handed over before the call was dealt with within
  // the budget.
  virtual bool flush(std::chrono::steady_clock::duration budget) = 0;
  // Ends the sending for good: the exchange in flight is cut off, what is
  // still queued and whatever is handed over later is dropped, and no
  // thread of the sender's is left when it returns.
  virtual void stop() noexcept = 0;
};

// Accepts every event and discards it; flush succeeds at once. The sender of
// a client without a DSN.
class NullSender final : public Sender {
 public:
  void submit_event(Event) noexcept override {}
  bool flush(std::chrono::steady_clock::duration) noexcept override { return true; }
  void stop() noexcept override {}
};

// The HTTP sender: requests are built in the caller's thread and sent, one
// at a time and in order, by a background thread (started with the
// platform) that runs until the process ends or stop ends it. Events of a
// category the service has rate-limited are dropped. Nothing is ever retried. No exception ends the background
// thread: an item whose exchange throws (out of memory) counts as handled.
//
// When the system refuses the thread (a process limit such as
// RLIMIT_NPROC or a container's pids.max), there is none: each flush then
// does the background thread's work itself, on the caller's thread, with
// every exchange ended by the flush's deadline. The one thread of this
// kind is named in the README.
//
// The background thread shares the sender's state and keeps it alive, so
// the EventSender object itself may go away. Unless stop is called, the
// thread, its HTTP client and the state are never destroyed, and the
// process exit abandons them (with an exchange in flight, perhaps). The
// platform must outlive the thread.
class EventSender final : public Sender {
 public:
  static constexpr std::size_t kQueueCapacity = 30;
  static constexpr std::size_t kTracingQueueCapacity = 1000;

  EventSender() = default;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;

  // Once only: installs the first batch, sets up the HTTP client for the
  // settings' DSN and starts the background thread (or, when no thread can
  // be had, leaves the sending to each flush). Fails without a DSN, on a
  // second call, or for want of memory (Error::out_of_memory()); the sender
  // then drops every event. Throws nothing.
  [[nodiscard]] std::expected<void, Error> configure(const SenderSettings& settings, const Platform& platform);

  // Drops the event when its category is limited now, when no request can
  // be built for it, or when the current batch is full.
  void submit_event(Event event) noexcept override;

  // Closes the current batch (once the background thread has begun it),
  // installs a fresh one for later events and waits for the closed one to be
  // done; without a background thread, sends the closed one itself. One
  // deadline for every wait and exchange; false when it passes first, and
  // false at once when there is no memory for the fresh batch (the current
  // one cannot be closed without it). True without a configuration, and
  // after stop (nothing is left to send).
  bool flush(std::chrono::steady_clock::duration budget) noexcept override;

  // Cancels the HTTP client (the exchange in flight ends within about a
  // second, later ones at once), closes the current batch with no
  // successor and waits for the background thread to run through it and
  // end. Without a background thread, nothing to wait for. From then on
  // every event is dropped. Once; a later call does nothing.
  void stop() noexcept override;

 private:
  struct State;

  std::expected<void, Error> configure_state(const SenderSettings& settings, const Platform& platform);

  std::once_flag configure_once_;
  std::shared_ptr<State> state_;  // set once by configure, before any other call
};

// The HTTP sender for settings with a DSN (configured, its background thread
// started where the system gives one), or the null sender without a DSN.
// Fails only for want of memory.
std::expected<std::shared_ptr<Sender>, Error> make_sender(const SenderSettings& settings, const Platform& platform);

}  // namespace report
