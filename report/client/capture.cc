#include "report/client/capture.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "report/base/ascii.h"
#include "report/protocol/identity.h"
#include "report/stack/exceptions.h"
#include "report/stack/frames.h"
#include "report/transport/sender.h"

namespace report {
namespace {

// Adds the client scope's data where the event has none of its own; false when a
// scope processor drops the event. The processors run after the lock is
// released, so no other lock is ever taken while it is held.
bool merge_shared_scope(const SharedScope& scope, Event& event) {
  std::vector<EventProcessor> processors;
  {
    std::shared_lock lock(scope.mutex);
    event.breadcrumbs.insert(event.breadcrumbs.end(), scope.breadcrumbs.begin(),
                             scope.breadcrumbs.end());
    event.tags.insert(scope.tags.begin(), scope.tags.end());
    event.contexts.insert(scope.contexts.begin(), scope.contexts.end());
    event.extra.insert(scope.extra.begin(), scope.extra.end());
    if (user_is_empty(event.user)) event.user = scope.user;
    if (!scope.fingerprint.empty()) event.fingerprint = scope.fingerprint;
    if (!scope.level.empty()) event.level = scope.level;
    if (!event.request && scope.request) event.request = scope.request;
    if (event.transaction.empty()) event.transaction = scope.transaction;
    processors = scope.processors;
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
    thread.stacktrace = record_current_stack(client.platform, client.toolchain_root);
    event.threads.push_back(std::move(thread));
  }
  return event;
}

Event build_error_event(const Client& client, const Error& error, std::string level) {
  Event event = new_event(std::move(level));
  exceptions_from_error(event, &error, client.settings.max_error_depth, client.platform, client.toolchain_root);
  return event;
}

std::optional<std::string> process_event(const Client& client, Event event) {
  if (!is_transaction_or_check_in(event)) {
    // The draw is taken even at a rate of 1.0; a NaN rate is greater than
    // nothing, so it drops every event.
    const double r = client.sampling.draw();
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
    std::optional<std::string> id = make_event_id(client.platform);
    if (!id) return false;
    event.event_id = std::move(*id);
  }
  if (!event.timestamp) event.timestamp = client.platform.local_now();
  if (event.level.empty()) event.level = "info";
  if (event.server_name.empty()) {
    // The host name as read when the platform was made (at process start,
    // for the command): a later rename does not show.
    event.server_name = settings.server_name.empty() ? client.platform.host_name() : settings.server_name;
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
  if (!merge_shared_scope(client.scope, event)) return false;
  for (const auto& [name, processor] : client.processors) {
    if (!processor(event)) return false;
  }
  return true;
}

std::optional<std::string> make_event_id(const Platform& platform) {
  unsigned char bytes[16] = {};
  if (!platform.fill_random(bytes)) return std::nullopt;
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
