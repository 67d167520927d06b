// One HTTP exchange at a time over libcurl: the upload request goes out with
// Content-Length, the response's status and headers come back, and at most
// 16,384 bytes of its body are read before the transfer ends. Knows nothing
// of batches or rate limits. <curl/curl.h> stays inside the transport's
// .cc files.
//
// The proxy is chosen by select_proxy (proxy.h) from the proxy variables
// the client read at start (HttpEnvironment), and handed to libcurl
// explicitly. TLS verifies peer and host name against the system's roots,
// or SSL_CERT_FILE / SSL_CERT_DIR when set (read at start too), or
// ca_certs.
// Redirects: libcurl's own following is off. Its reading of each response
// (the status, and the target it resolves from Location) is judged here,
// and the client sends the next hop itself, within the exchange's one time
// limit: at most 10, and only to the same scheme, host and port, or from
// http to https on the same host, since the body holds the DSN and the
// X-Sentry-Auth header the secret. 307 and 308 send the upload again; 301,
// 302 and 303 become a GET, as libcurl's following does. Any other redirect
// is the response.
// Header and trailer lines: at most 256 KiB and 4,000 lines over every
// response of an exchange, and 96 KiB in one line; past that the exchange
// ends, and the status received is the response.
//
// With the debug layer on (recorded by http_debug_recorder.h), each
// exchange that gets a response writes its dumps and trace lines to stderr
// in one piece, with the DSN's secret and the proxy's credentials masked in
// the dumps and the trace lines (and a spelling begun where a body was cut
// short). The request dump holds the whole body, one copy collected as
// it goes out, and is written from it without another. The layer never changes the exchange: the response dump
// shows the body as far as the exchange read it (at most 16,384 bytes; a
// followed redirect's body not at all) and then one line, "[N bytes of the
// body not shown]", or "[the rest of the body not shown; its length is not
// declared]" when the response gave no length. If the layer runs out of
// memory, that exchange's output is left out whole.
//
// The trace comes from what libcurl documents, on every hop: the addresses
// of the pre-request callback; reuse from CURLINFO_NUM_CONNECTS (a hop that
// made no new connection reused one); the idle time since the connection's
// last received byte, keyed by CURLINFO_CONN_ID on libcurl 8.2.0 and later,
// by the local and remote address before. libcurl hands out no answer of
// its name lookup, so "* DNS host → [...]" lists the addresses it opened
// sockets for (the one that connected, after any that failed), and comes
// only for a new connection to a host name. What libcurl cannot tell is left
// out, never guessed: a reuse it does not report gives neither "(reused)"
// nor a "* DNS" line, and a reused connection this client has not seen end
// an exchange gets no "(idle ...)".
//
//   HttpClient http({.debug = settings.http_debug, .secrets = secret_spellings(dsn.secret_key)});
//   std::expected<HttpResponse, Error> response = http.send(request);
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/base/error.h"
#include "report/platform/environment.h"
#include "report/platform/platform.h"
#include "report/protocol/envelope.h"
#include "report/transport/http_debug.h"
#include "report/transport/proxy.h"

namespace report {

struct HttpResponse {
  long status = 0;  // libcurl's reading of the status line
  // The caller's time limit ended the exchange while the body was coming.
  bool out_of_time = false;
  // The header lines of the final response (after redirects), in order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header line named `name` (compared without
  // regard to case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

// What the exchanges take from the environment: the proxy variables and the
// trusted roots that replace the system's. Read once, at start.
struct HttpEnvironment {
  ProxyEnvironment proxy;
  std::string cert_file;  // SSL_CERT_FILE; empty: unset
  std::string cert_dir;   // SSL_CERT_DIR; empty: unset
};
[[nodiscard]] HttpEnvironment read_http_environment(const Environment& environment);

struct HttpClientSettings {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // whole exchange
  HttpDebug debug;         // the httpdump / httptrace layer
  // Every spelling of the DSN's secret (secret_spellings), masked wherever
  // the debug layer would show it.
  std::vector<std::string> secrets;
  HttpEnvironment environment;
  std::string http_proxy;  // fixed proxies from the client settings; empty:
  std::string https_proxy; // the environment's
  std::string ca_certs;    // a CA bundle file; empty: the environment's or the system's roots
};

// Owned and used by one thread at a time (the background sender, or the
// flushing thread when there is none).
class HttpClient {
 public:
  // `platform` gives the clock of the exchanges' time limits.
  HttpClient(HttpClientSettings settings, const Platform& platform);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange. An error means no response arrived (resolution,
  // connection, TLS, the time limit, too many redirects, a proxy that would
  // not open the tunnel, an http proxy refused in a CGI process, a header
  // with a control byte, no memory); it is not retried. Any status code is
  // a response, and so is a final header block whose body then broke off
  // (closed, reset, out of time) or whose header or trailer lines went past
  // the bound: the body is discarded anyway. A redirect that is not
  // followed is the response. The time limit is the settings' timeout, or
  // `limit` when that is shorter; when `limit` is what ran out, the error
  // is_out_of_time(), or the response says out_of_time. Never throws.
  [[nodiscard]] std::expected<HttpResponse, Error> send(
      const UploadRequest& request, std::chrono::milliseconds limit = std::chrono::milliseconds::max()) noexcept;

  // From any thread: the exchange in flight ends within about a second, and
  // every later one fails at once. For good.
  void cancel() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Call once before any thread uses libcurl. Never paired with a clean-up:
// the process may exit with an exchange in flight.
void http_global_init();

}  // namespace report
