#include "report/client/capture.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "report/base/ascii.h"
#include "report/base/io.h"
#include "report/base/time_point.h"
#include "report/protocol/identity.h"
#include "report/stack/exceptions.h"
#include "report/stack/frames.h"
#include "report/transport/sender.h"

namespace report {
namespace {

// The sampling draw needs no cryptographic quality, only independence
// between events; one generator for the process, seeded at start.
class SamplingGenerator {
 public:
  SamplingGenerator()
      : engine_(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count())) {}

  // Uniform in [0, 1). 63 bits divided by 2^63 can round up to exactly 1.0,
  // which would let a rate of 1.0 drop an event; such a draw is repeated.
  double draw() {
    std::lock_guard lock(mutex_);
    for (;;) {
      double r = static_cast<double>(engine_() >> 1) / 0x1p63;
      if (r < 1.0) return r;
    }
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};
SamplingGenerator sampling_generator;

// The process-wide scope whose data would be merged into every event. This
// program never fills it, but the merge and its lock stay where an event
// passes them so that filling it later changes no step order.
struct SharedScope {
  std::shared_mutex mutex;
  std::vector<Breadcrumb> breadcrumbs;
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
SharedScope shared_scope;

// Adds the scope's data where the event has none of its own; false when a
// scope processor drops the event. The processors run after the lock is
// released, so no other lock is ever taken while it is held.
bool merge_shared_scope(Event& event) {
  std::vector<EventProcessor> processors;
  {
    std::shared_lock lock(shared_scope.mutex);
    event.breadcrumbs.insert(event.breadcrumbs.end(), shared_scope.breadcrumbs.begin(),
                             shared_scope.breadcrumbs.end());
    event.tags.insert(shared_scope.tags.begin(), shared_scope.tags.end());
    event.contexts.insert(shared_scope.contexts.begin(), shared_scope.contexts.end());
    event.extra.insert(shared_scope.extra.begin(), shared_scope.extra.end());
    if (user_is_empty(event.user)) event.user = shared_scope.user;
    if (!shared_scope.fingerprint.empty()) event.fingerprint = shared_scope.fingerprint;
    if (!shared_scope.level.empty()) event.level = shared_scope.level;
    if (!event.request && shared_scope.request) event.request = shared_scope.request;
    if (event.transaction.empty()) event.transaction = shared_scope.transaction;
    processors = shared_scope.processors;
  }
  for (const EventProcessor& processor : processors) {
    if (!processor(event)) return false;
  }
  return true;
}

// Transactions and check-ins are sampled elsewhere and have no before-send
// hook of this kind.
bool is_transaction_or_check_in(const Event& event) { return event_kind(event) != EventKind::kError; }

// A new record: the level, and contexts, extra, tags and modules as empty
// tables (a default Event has them so).
Event new_event(std::string level) {
  Event event;
  event.level = std::move(level);
  return event;
}

// All of `bytes` from /dev/urandom.
bool read_urandom(std::span<unsigned char> bytes) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const ssize_t filled = io::read_full(fd, bytes.data(), bytes.size());
  ::close(fd);
  return filled == static_cast<ssize_t>(bytes.size());
}

// All of `bytes` from the kernel's random source: getrandom, else
// /dev/urandom, for kernels without the call (ENOSYS) and sandboxes that
// forbid it (EPERM). False when neither gives them all.
bool fill_random(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got =
        io::retry_interrupted([&] { return getrandom(bytes.data() + filled, bytes.size() - filled, 0); });
    if (got <= 0) return read_urandom(bytes);
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::string> capture_message(std::string text) {
  std::shared_ptr<const Client> client = current_client();
  if (!client) return std::nullopt;
  return capture_message(*client, std::move(text));
}

std::optional<std::string> capture_message(const Client& client, std::string text) {
  // No exception leaves the capture: an event that cannot have the memory
  // it needs (std::bad_alloc, std::length_error) is dropped like any other.
  try {
    if (!text.empty()) return process_event(client, build_message_event(client, std::move(text), "info"));
    const Error error = Error::usage(std::string(__func__) + " called with empty message");
    return process_event(client, build_error_event(client, error, "info"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Event build_message_event(const Client& client, std::string text, std::string level) {
  Event event = new_event(std::move(level));
  event.message = std::move(text);
  if (client.settings.attach_stacktrace) {
    Thread thread;
    thread.current = true;
    thread.stacktrace = record_current_stack();
    event.threads.push_back(std::move(thread));
  }
  return event;
}

Event build_error_event(const Client& client, const Error& error, std::string level) {
  Event event = new_event(std::move(level));
  exceptions_from_error(event, &error, client.settings.max_error_depth);
  return event;
}

std::optional<std::string> process_event(const Client& client, Event event) {
  if (!is_transaction_or_check_in(event)) {
    // The draw is taken even at a rate of 1.0; a NaN rate is greater than
    // nothing, so it drops every event.
    const double r = sampling_generator.draw();
    if (!(client.settings.sample_rate > r)) return std::nullopt;
  }
  if (!prepare_event(client, event)) return std::nullopt;
  if (!is_transaction_or_check_in(event) && client.settings.before_send) {
    std::optional<Event> kept = client.settings.before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  std::string id = event.event_id;
  if (client.sender) client.sender->submit_event(std::move(event));
  return id;
}

bool prepare_event(const Client& client, Event& event) {
  const ClientSettings& settings = client.settings;
  if (event.event_id.empty()) {
    // An ID made of bytes that are not random would repeat, and the service
    // discards every event whose ID it has seen.
    std::optional<std::string> id = make_event_id();
    if (!id) return false;
    event.event_id = std::move(*id);
  }
  if (!event.timestamp) event.timestamp = local_now();
  if (event.level.empty()) event.level = "info";
  if (event.server_name.empty()) {
    // The host name as read at process start: a later rename does not show.
    event.server_name = settings.server_name.empty() ? process_host_name() : settings.server_name;
  }
  if (event.release.empty()) event.release = settings.release;
  if (event.dist.empty()) event.dist = settings.dist;
  if (event.environment.empty()) event.environment = settings.environment;
  event.platform = kPlatform;
  event.sdk = Sdk{
      .name = std::string(kClientName),
      .version = std::string(kClientVersion),
      .integrations = client.integration_names,
      .packages = {SdkPackage{.name = std::string(kClientName),
                              .version = std::string(kClientVersion)}},
  };
  if (!merge_shared_scope(event)) return false;
  for (const auto& [name, processor] : client.processors) {
    if (!processor(event)) return false;
  }
  return true;
}

std::optional<std::string> make_event_id() {
  unsigned char bytes[16] = {};
  if (!fill_random(bytes)) return std::nullopt;
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);

  std::string id(32, '0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = ascii::hex_digit(bytes[i] >> 4);
    id[2 * i + 1] = ascii::hex_digit(bytes[i]);
  }
  return id;
}

}  // namespace report
