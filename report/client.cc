#include "report/client.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include "report/integrations.h"
#include "report/release.h"
#include "report/sender.h"

namespace report {
namespace {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The process-wide current client. Never destroyed: the sender thread may
// still be in an exchange when the process exits, and no static destructor
// may pull the client away under it.
struct CurrentClient {
  std::shared_mutex mutex;
  std::shared_ptr<const Client> client;  // guarded by mutex
};

CurrentClient& current() {
  static CurrentClient* const holder = new CurrentClient;
  return *holder;
}

std::string read_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0) return "";
  return name;
}

// Read during static initialisation, i.e. once at process start; never destroyed.
const std::string* const kHostName = new std::string(read_host_name());

}  // namespace

const std::string& process_host_name() { return *kHostName; }

HttpDebug parse_debug_switch(std::optional<std::string_view> value) {
  HttpDebug debug;
  std::string_view rest = value.value_or("");
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    if (entry == "httpdump=1") debug.dump = true;
    if (entry == "httptrace=1") debug.trace = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return debug;
}

std::expected<void, Error> start(ClientSettings settings) {
  if (settings.sample_rate == 0) settings.sample_rate = 1.0;
  // The diagnostic log stays off: settings.debug is never acted on, so no
  // diagnostic note reaches the user.
  if (settings.dsn.empty()) settings.dsn = environment_value("SENTRY_DSN");
  // Before the DSN is parsed, so it runs for an invalid DSN as well.
  if (settings.release.empty()) settings.release = detect_release();
  if (settings.environment.empty()) settings.environment = environment_value("SENTRY_ENVIRONMENT");
  if (settings.max_error_depth == 0) settings.max_error_depth = 10;
  if (settings.max_spans == 0) settings.max_spans = 1000;
  const char* debug = std::getenv(std::string(kDebugVariable).c_str());
  settings.http_debug = parse_debug_switch(debug == nullptr ? std::nullopt : std::optional<std::string_view>(debug));

  std::optional<Dsn> dsn;
  if (!settings.dsn.empty()) {
    std::expected<Dsn, Error> parsed = parse_dsn(settings.dsn);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    dsn = std::move(*parsed);
  }

  auto client = std::make_shared<Client>();
  client->settings = std::move(settings);
  client->dsn = std::move(dsn);
  // Without a DSN there is nowhere to send: events are accepted and dropped.
  client->sender = client->dsn ? make_sender(client->settings) : std::make_shared<NullSender>();
  install_integrations(*client);

  std::unique_lock lock(current().mutex);
  current().client = std::move(client);
  return {};
}

std::shared_ptr<const Client> current_client() {
  std::shared_lock lock(current().mutex);
  return current().client;
}

bool flush(std::chrono::steady_clock::duration budget) {
  std::shared_ptr<const Client> client = current_client();
  if (client == nullptr || client->sender == nullptr) return false;
  return client->sender->flush(budget);
}

}  // namespace report
