// Delivery: the sender that capture hands finished events to.
#pragma once

#include <chrono>
#include <memory>

#include "report/event.h"

namespace report {

struct ClientSettings;

// What start installs as the client's sender.
class Sender {
 public:
  virtual ~Sender() = default;
  // Takes the finished event; returns as soon as it is queued or dropped and
  // never waits for the network.
  virtual void submit_event(Event event) = 0;
  // True when everything handed over before the call was dealt with within
  // the budget.
  virtual bool flush(std::chrono::steady_clock::duration budget) = 0;
};

// Accepts every event and discards it; flush succeeds at once. The sender of
// a client without a DSN.
class NullSender final : public Sender {
 public:
  void submit_event(Event) override {}
  bool flush(std::chrono::steady_clock::duration) override { return true; }
};

// The HTTP sender for settings with a DSN (configured, its background thread
// started), or the null sender without one.
std::shared_ptr<Sender> make_sender(const ClientSettings& settings);

}  // namespace report
