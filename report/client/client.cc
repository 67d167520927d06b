#include "report/client/client.h"

#include <exception>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "report/client/integrations.h"
#include "report/client/release.h"
#include "report/stack/frames.h"
#include "report/transport/sender.h"

namespace report {
namespace {

// The process-wide current client. Never destroyed: the sender thread may
// still be in an exchange when the process exits, and no static destructor
// may pull the client away under it.
struct CurrentClient {
  std::shared_mutex mutex;
  std::shared_ptr<const Client> client;  // guarded by mutex
};

// Made in static storage on first use, so that it needs no allocation.
CurrentClient& current() {
  alignas(CurrentClient) static unsigned char storage[sizeof(CurrentClient)];
  static CurrentClient* const holder = new (storage) CurrentClient;
  return *holder;
}

std::uint64_t sampling_seed(const Platform& platform) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(platform.wall_now().time_since_epoch()).count());
}

std::expected<void, Error> start_client(ClientSettings settings, const Platform& platform) {
  const Environment& environment = platform.environment();
  if (settings.sample_rate == 0) settings.sample_rate = 1.0;
  // The diagnostic log stays off: settings.debug is never acted on, so no
  // diagnostic note reaches the user.
  if (settings.dsn.empty()) settings.dsn = environment.value("SENTRY_DSN");
  // Before the DSN is parsed, so it runs for an invalid DSN as well.
  if (settings.release.empty()) settings.release = detect_release(platform, settings.recorded_revision);
  if (settings.environment.empty()) settings.environment = environment.value("SENTRY_ENVIRONMENT");
  if (settings.max_error_depth == 0) settings.max_error_depth = 10;
  if (settings.max_spans == 0) settings.max_spans = 1000;
  const int debug_output = settings.http_debug.output;
  settings.http_debug = parse_debug_switch(environment.find(kDebugVariable));
  settings.http_debug.output = debug_output;

  std::optional<Dsn> dsn;
  if (!settings.dsn.empty()) {
    std::expected<Dsn, Error> parsed = parse_dsn(settings.dsn);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    dsn = std::move(*parsed);
  }

  // Made in place: its generator and scope hold locks, which do not move.
  std::shared_ptr<Client> client(new Client{.platform = platform,
                                            .settings = std::move(settings),
                                            .dsn = std::move(dsn),
                                            .toolchain_root = toolchain_root(environment),
                                            .sender = nullptr,
                                            .processors = {},
                                            .integration_names = {},
                                            .sampling = SamplingGenerator(sampling_seed(platform)),
                                            .scope = {}});
  // Without a DSN there is nowhere to send: events are accepted and dropped.
  if (client->dsn) {
    const ClientSettings& given = client->settings;
    std::expected<std::shared_ptr<Sender>, Error> sender =
        make_sender({.dsn = client->dsn,
                     .http_debug = given.http_debug,
                     .http_environment = read_http_environment(environment),
                     .http_proxy = given.http_proxy,
                     .https_proxy = given.https_proxy,
                     .ca_certs = given.ca_certs,
                     .enable_tracing = given.enable_tracing},
                    platform);
    if (!sender) return std::unexpected(std::move(sender.error()));
    client->sender = std::move(*sender);
  } else {
    client->sender = std::make_shared<NullSender>();
  }
  install_integrations(*client);

  std::shared_ptr<const Client> replaced;
  {
    std::unique_lock lock(current().mutex);
    replaced = std::exchange(current().client, std::move(client));
  }
  // The client replaced ends (its sender stopped) once nothing else holds
  // it, here or later, never under the lock.
  return {};
}

}  // namespace

Client::~Client() {
  if (sender != nullptr) sender->stop();
}

std::expected<void, Error> start(ClientSettings settings, const Platform& platform) {
  // Every exception the steps of start can throw is an allocation failure
  // (std::bad_alloc, or std::length_error for a size beyond reach); a
  // sender thread that cannot be started leaves the sending to the flush.
  try {
    return start_client(std::move(settings), platform);
  } catch (const std::exception&) {
    return std::unexpected(Error::out_of_memory());
  }
}

std::shared_ptr<const Client> current_client() {
  std::shared_lock lock(current().mutex);
  return current().client;
}

void stop() noexcept {
  std::shared_ptr<const Client> client;
  {
    std::unique_lock lock(current().mutex);
    client = std::exchange(current().client, nullptr);
  }
  if (client != nullptr && client->sender != nullptr) client->sender->stop();
}

bool flush(std::chrono::steady_clock::duration budget) {
  std::shared_ptr<const Client> client = current_client();
  if (client == nullptr || client->sender == nullptr) return false;
  // A flush that cannot get the memory it needs has not dealt with the
  // queued work.
  try {
    return client->sender->flush(budget);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace report
