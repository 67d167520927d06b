#include "report/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "report/json_writer.h"
#include "report/proxy.h"

namespace report {
namespace {

// Only this much of a response body is read; then the transfer is ended.
constexpr std::size_t kBodyLimit = 16384;
constexpr long kMaxRedirects = 10;
// Bodies from this size on are sent through a larger upload buffer: fewer
// read callbacks and sends. Past 512 KiB a larger one gains nothing and
// only adds to the run's memory.
constexpr std::size_t kLargeBody = 1 << 20;
constexpr long kLargeUploadBuffer = 512 << 10;
constexpr std::string_view kMask = "********";
// The request dump shows this much of the body; past it, a line says how
// many bytes went out unseen. Collecting and writing more would cost the
// exchange the time of the flush.
constexpr std::size_t kDumpedRequestBody = 64 * 1024;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Bytes that may not stand in a header line: controls other than tab.
bool holds_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The parts of the request address that proxy selection and the trace need.
struct Target {
  std::string scheme;
  std::string host;       // without IPv6 brackets
  std::string authority;  // host (IPv6 in brackets) and ":port" when the address names one
  long port = 0;
  bool literal = false;   // the host is an IP address: no name lookup
};

std::expected<Target, Error> parse_target(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(Error("out of memory"));
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(Error("invalid request address \"" + url + "\": " + curl_url_strerror(code)));
  }
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
  };
  Target target;
  target.scheme = part(CURLUPART_SCHEME, 0).value_or("");
  std::string host = part(CURLUPART_HOST, 0).value_or("");
  target.authority = host;
  if (std::optional<std::string> port = part(CURLUPART_PORT, 0)) target.authority += ":" + *port;
  target.port = std::atol(part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str());
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  unsigned char buffer[16];
  target.literal = inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
  target.host = std::move(host);
  return target;
}

std::string socket_address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string host_port(std::string_view address, long port) {
  if (address.find(':') != std::string_view::npos) return "[" + std::string(address) + "]:" + std::to_string(port);
  return std::string(address) + ":" + std::to_string(port);
}

// A duration as "1.5s", "250ms", "12.5µs", "2m3s": unit letters, trailing
// zeros of the fraction dropped.
std::string duration_text(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  if (ns < 0) ns = 0;
  auto fixed = [](std::int64_t value, std::int64_t unit, const char* suffix) {
    std::string text = std::to_string(value / unit);
    std::string fraction = std::to_string(unit + value % unit).substr(1);  // zero-padded
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + suffix;
  };
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return fixed(ns, 1000, "µs");
  if (ns < 1000000000) return fixed(ns, 1000000, "ms");
  constexpr std::int64_t kMinute = 60 * std::int64_t{1000000000};
  if (ns < kMinute) return fixed(ns, 1000000000, "s");
  std::int64_t hours = ns / (60 * kMinute);
  std::int64_t minutes = ns % (60 * kMinute) / kMinute;
  std::string text = hours > 0 ? std::to_string(hours) + "h" : "";
  return text + std::to_string(minutes) + "m" + fixed(ns % kMinute, 1000000000, "s");
}

// Replaces every occurrence of `secret` in one pass over the text.
void mask_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  std::size_t at = text.find(secret);
  if (at == std::string::npos) return;
  std::string masked;
  masked.reserve(text.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(secret, from)) {
    masked.append(text, from, at - from);
    masked += kMask;
    from = at + secret.size();
  }
  masked.append(text, from);
  text = std::move(masked);
}

// The line that ends a dumped body cut short.
std::string not_shown_line(std::size_t bytes) {
  return "[" + std::to_string(bytes) + " bytes of the body not shown]\n";
}

// The secret as it is written in an auth header and as it is written inside
// a JSON string (the envelope header's DSN), where "<", "&", quotes and
// control bytes are escaped.
std::vector<std::string> spellings_of_secret(const std::string& secret) {
  if (secret.empty()) return {};
  std::string quoted;
  append_json_string(quoted, secret);
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  if (escaped == secret) return {secret};
  return {secret, std::move(escaped)};
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;  // nobody to tell
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// What one request/response pair (one hop of a redirect chain) shows in
// the debug output.
struct DebugHop {
  std::string request;   // head as written
  // The start of the body as written, and a little more: whether a secret
  // runs across the end of what is shown can only be told from the bytes
  // after it.
  std::string request_body;
  std::size_t request_body_bytes = 0;  // all that went out
  std::string trace;     // "* DNS" and "* Connection" lines
  std::string response;  // head and body as received
  bool connection_reported = false;
  bool reused = false;
  bool in_connect = false;  // inside a proxy CONNECT exchange, which belongs to the connection
  std::string lookup_host;  // the host (and port) of this hop's address
  std::vector<std::string> tried;  // the addresses libcurl opened sockets for
};

struct HttpClient::Impl {
  HttpClientSettings settings;
  std::vector<std::string> secret_spellings;  // what mask_secret masks
  std::size_t longest_secret = 0;             // bytes of the longest spelling
  EasyHandle easy;
  bool environment_read = false;
  ProxyEnvironment proxy_environment;
  std::optional<std::string> cert_file;  // SSL_CERT_FILE
  std::optional<std::string> cert_dir;   // SSL_CERT_DIR

  // State of the exchange in progress.
  const Target* target = nullptr;
  std::string proxy;
  bool proxy_literal = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_complete = false;  // the header block of a response that is not followed
  bool follows_redirect = false;
  std::size_t body_read = 0;
  bool body_limit_reached = false;
  std::vector<DebugHop> hops;
  std::optional<UploadBodyReader> body;  // the request's body, as libcurl reads it
  // When each connection ("local remote") last finished an exchange.
  std::map<std::string, std::chrono::steady_clock::time_point> last_used;
  std::string last_connection;
  char error_buffer[CURL_ERROR_SIZE] = "";

  void mask_secret(std::string& text) const {
    for (const std::string& secret : secret_spellings) mask_all(text, secret);
  }

  void read_environment() {
    proxy_environment = read_proxy_environment();
    if (!settings.http_proxy.empty()) proxy_environment.http_proxy = settings.http_proxy;
    if (!settings.https_proxy.empty()) proxy_environment.https_proxy = settings.https_proxy;
    cert_file = environment_value("SSL_CERT_FILE");
    cert_dir = environment_value("SSL_CERT_DIR");
    environment_read = true;
  }

  std::expected<HttpResponse, Error> send(const UploadRequest& request);
  void set_options(const UploadRequest& request, curl_slist* header_list);

  // Debug layer.
  DebugHop& hop_for_event() {
    if (hops.empty() || !hops.back().response.empty()) {
      if (!hops.empty()) mark_used();
      hops.emplace_back();
    }
    return hops.back();
  }
  void mark_used() {
    if (!last_connection.empty()) last_used[last_connection] = std::chrono::steady_clock::now();
  }
  void report_connection(DebugHop& hop);
  void on_debug(curl_infotype type, std::string_view data);
  std::string request_dump(const DebugHop& hop) const;
  std::string debug_text() const;

  static size_t read_callback(char* buffer, size_t size, size_t count, void* self) noexcept {
    Impl& impl = *static_cast<Impl*>(self);
    if (!impl.body) return CURL_READFUNC_ABORT;
    return impl.body->read(buffer, size * count);
  }
  static int seek_callback(void* self, curl_off_t offset, int origin) noexcept {
    Impl& impl = *static_cast<Impl*>(self);
    if (!impl.body || origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_FAIL;
    return impl.body->seek(static_cast<std::size_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
  static int debug_callback(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    static_cast<Impl*>(self)->on_debug(type, std::string_view(data, size));
    return 0;
  }
  static size_t header_callback(char* data, size_t size, size_t count, void* self) {
    static_cast<Impl*>(self)->on_header(std::string_view(data, size * count));
    return size * count;
  }
  static size_t write_callback(char*, size_t size, size_t count, void* self) {
    Impl& impl = *static_cast<Impl*>(self);
    size_t bytes = size * count;
    // The response dump shows the whole body, so with it on the body is read
    // to its end (within the time limit); it is still never looked at.
    if (impl.settings.debug.dump) return bytes;
    size_t room = kBodyLimit - impl.body_read;
    if (bytes <= room) {
      impl.body_read += bytes;
      return bytes;
    }
    // A short count ends the transfer; the caller takes it as the end of the body.
    impl.body_read = kBodyLimit;
    impl.body_limit_reached = true;
    return room;
  }
  // libcurl 7.88 does not hand out the answer of its name lookup, so the
  // "* DNS" line lists the addresses it opened sockets for, in order: the
  // first that connects, preceded by any that failed.
  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    Impl& impl = *static_cast<Impl*>(self);
    if (impl.settings.debug.trace) {
      DebugHop& hop = impl.hop_for_event();
      hop.tried.push_back(socket_address_text(&address->addr));
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  void on_header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new status line: the headers so far belonged to an interim, proxy
      // or redirect response.
      headers.clear();
      headers_complete = false;
      follows_redirect = false;
      std::size_t space = line.find(' ');
      status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      return;
    }
    if (trim(line).empty()) {
      bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      bool has_location = false;
      for (const auto& header : headers) has_location = has_location || equal_ignoring_case(header.first, "location");
      follows_redirect = redirect && has_location;
      headers_complete = status >= 200 && !follows_redirect;
      return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
};

void HttpClient::Impl::report_connection(DebugHop& hop) {
  hop.connection_reported = true;
  char* local_ip = nullptr;
  char* remote_ip = nullptr;
  long local_port = 0, remote_port = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_LOCAL_IP, &local_ip);
  curl_easy_getinfo(easy.get(), CURLINFO_LOCAL_PORT, &local_port);
  curl_easy_getinfo(easy.get(), CURLINFO_PRIMARY_IP, &remote_ip);
  curl_easy_getinfo(easy.get(), CURLINFO_PRIMARY_PORT, &remote_port);
  std::string local = host_port(local_ip ? local_ip : "", local_port);
  std::string remote = host_port(remote_ip ? remote_ip : "", remote_port);
  last_connection = local + " " + remote;
  if (!settings.debug.trace) return;

  bool literal = proxy.empty() ? target->literal : proxy_literal;
  if (!hop.reused && !literal && !hop.tried.empty()) {
    hop.trace += "* DNS " + hop.lookup_host + " → [";
    for (std::size_t i = 0; i < hop.tried.size(); ++i) hop.trace += (i ? " " : "") + hop.tried[i];
    hop.trace += "]\n";
  }
  hop.trace += "* Connection local=" + local + " remote=" + remote;
  if (hop.reused) {
    hop.trace += " (reused)";
    if (auto used = last_used.find(last_connection); used != last_used.end()) {
      hop.trace += " (idle " + duration_text(std::chrono::steady_clock::now() - used->second) + ")";
    }
  }
  hop.trace += "\n";
}

void HttpClient::Impl::on_debug(curl_infotype type, std::string_view data) {
  switch (type) {
    case CURLINFO_TEXT:
      if (data.starts_with("Re-using existing connection") || data.starts_with("Reusing existing connection")) {
        hop_for_event().reused = true;
      }
      return;
    case CURLINFO_HEADER_OUT: {
      DebugHop* hop = &hop_for_event();
      bool connect = data.starts_with("CONNECT ");
      if (!connect && !hop->request.empty()) {
        hops.emplace_back();
        hop = &hops.back();
      }
      if (!hop->connection_reported) {
        // The request's host, also when the lookup was the proxy's.
        if (hop->lookup_host.empty()) {
          char* url = nullptr;
          curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &url);
          std::expected<Target, Error> current = url ? parse_target(url) : std::unexpected(Error(""));
          hop->lookup_host = current ? current->authority : target->authority;
        }
        report_connection(*hop);
      }
      if (connect) {
        hop->in_connect = true;
        return;
      }
      hop->request.append(data);
      return;
    }
    case CURLINFO_DATA_OUT: {
      if (hops.empty()) return;
      DebugHop& hop = hops.back();
      hop.request_body_bytes += data.size();
      const std::size_t wanted = kDumpedRequestBody + longest_secret;
      if (hop.request_body.size() < wanted) {
        hop.request_body.append(data.substr(0, wanted - hop.request_body.size()));
      }
      return;
    }
    case CURLINFO_HEADER_IN: {
      if (hops.empty()) return;
      DebugHop& hop = hops.back();
      if (hop.in_connect) {
        if (trim(data).empty()) hop.in_connect = false;
        return;
      }
      hop.response.append(data);
      return;
    }
    case CURLINFO_DATA_IN:
      if (!hops.empty()) hops.back().response.append(data);
      return;
    default:
      return;
  }
}

// The head and the body that went out, cut after kDumpedRequestBody bytes
// of the body. The cut never falls inside a secret: one that runs across it
// is left out whole.
std::string HttpClient::Impl::request_dump(const DebugHop& hop) const {
  std::string dump = hop.request;
  std::size_t shown = std::min(hop.request_body_bytes, kDumpedRequestBody);
  if (shown < hop.request_body_bytes) {
    const std::string_view collected = hop.request_body;
    for (bool moved = true; moved;) {
      moved = false;
      for (const std::string& secret : secret_spellings) {
        const std::size_t first = shown >= secret.size() ? shown - secret.size() + 1 : 0;
        const std::size_t at = collected.find(secret, first);
        if (at != std::string_view::npos && at < shown) {
          shown = at;
          moved = true;
        }
      }
    }
  }
  dump.append(hop.request_body, 0, shown);
  if (shown == hop.request_body_bytes) return dump;
  if (!dump.ends_with('\n')) dump += '\n';
  dump += not_shown_line(hop.request_body_bytes - shown);
  return dump;
}

std::string HttpClient::Impl::debug_text() const {
  std::string text;
  // The secret is masked in the dumps; the trace lines hold only names and
  // addresses, which a mask would garble.
  auto append_dump = [this, &text](const std::string& dump) {
    if (dump.empty()) return;
    std::string masked = dump;
    mask_secret(masked);
    text += masked;
    if (masked.back() != '\n') text += '\n';
  };
  for (const DebugHop& hop : hops) {
    if (settings.debug.dump) append_dump(request_dump(hop));
    if (settings.debug.trace) text += hop.trace;
    if (settings.debug.dump) append_dump(hop.response);
  }
  return text;
}

void HttpClient::Impl::set_options(const UploadRequest& request, curl_slist* header_list) {
  CURL* handle = easy.get();
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // The path goes out as it was built: libcurl would otherwise remove "."
  // and ".." segments, which a DSN's path may hold.
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  // The body is read from the request, which outlives the transfer, as
  // libcurl sends it; a redirect that sends it again seeks back to its start.
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &Impl::read_callback);
  curl_easy_setopt(handle, CURLOPT_READDATA, this);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &Impl::seek_callback);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, this);
  // libcurl reads a body into its upload buffer, 64 KiB a send by default;
  // a huge log goes out in fewer, larger sends.
  if (request.body.size() >= kLargeBody) curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
  if (request.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);

  // Our choice, never libcurl's reading of the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  // A proxy's answer to CONNECT is no response of the service: a refused
  // tunnel, or a TLS failure behind an opened one, is a failed exchange.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_certs.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_certs.c_str());
  } else if (cert_file) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, cert_file->c_str());
  }
  if (settings.ca_certs.empty() && cert_dir) curl_easy_setopt(handle, CURLOPT_CAPATH, cert_dir->c_str());

  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::header_callback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  if (settings.debug.on()) {
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &Impl::debug_callback);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
  }
}

std::expected<HttpResponse, Error> HttpClient::Impl::send(const UploadRequest& request) {
  if (!easy) {
    easy.reset(curl_easy_init());
    if (!easy) return std::unexpected(Error("HTTP exchange failed: curl_easy_init failed"));
  }
  if (!environment_read) read_environment();

  std::expected<Target, Error> parsed = parse_target(request.url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::expected<std::string, Error> chosen = select_proxy(parsed->scheme, parsed->host, parsed->port, proxy_environment);
  if (!chosen) return std::unexpected(std::move(chosen.error()));

  target = &*parsed;
  proxy = std::move(*chosen);
  proxy_literal = false;
  if (!proxy.empty()) {
    if (std::expected<Target, Error> proxy_target = parse_target(proxy)) proxy_literal = proxy_target->literal;
  }
  status = 0;
  headers.clear();
  headers_complete = false;
  follows_redirect = false;
  body_read = 0;
  body_limit_reached = false;
  hops.clear();
  error_buffer[0] = '\0';

  HeaderList header_list;
  auto append = [&header_list](const std::string& line) {
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) return false;
    header_list.release();
    header_list.reset(extended);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // A line break would end the header (or the header block) early and a
    // NUL would cut the line short; either way the bytes on the wire would
    // not be the header. Such a value comes only from a percent-escaped key.
    if (holds_control_byte(name) || holds_control_byte(value)) {
      return std::unexpected(Error("HTTP exchange failed: header " + name + " holds a control character"));
    }
    if (!append(name + ": " + value)) return std::unexpected(Error("HTTP exchange failed: out of memory"));
  }
  // libcurl would wait up to a second for "100 Continue" before a large body,
  // and would label a body without a type as a form.
  bool typed = false;
  for (const auto& header : request.headers) typed = typed || equal_ignoring_case(header.first, "content-type");
  if (!append("Expect:") || (!typed && !append("Content-Type:"))) {
    return std::unexpected(Error("HTTP exchange failed: out of memory"));
  }

  body.emplace(request.body);
  set_options(request, header_list.get());
  CURLcode code = curl_easy_perform(easy.get());
  mark_used();
  target = nullptr;
  body.reset();

  bool response_arrived = code == CURLE_OK || (code == CURLE_WRITE_ERROR && body_limit_reached) ||
                          (headers_complete && code != CURLE_TOO_MANY_REDIRECTS);
  if (!response_arrived) {
    std::string text = std::string("HTTP exchange failed: ") + curl_easy_strerror(code);
    if (error_buffer[0] != '\0') text += std::string(": ") + error_buffer;
    mask_secret(text);
    return std::unexpected(Error(std::move(text)));
  }

  if (settings.debug.on()) write_stderr(debug_text());
  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  headers.clear();
  return response;
}

HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_unique<Impl>()) {
  http_global_init();
  impl_->settings = std::move(settings);
  impl_->secret_spellings = spellings_of_secret(impl_->settings.secret);
  for (const std::string& secret : impl_->secret_spellings) {
    impl_->longest_secret = std::max(impl_->longest_secret, secret.size());
  }
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, Error> HttpClient::send(const UploadRequest& request) { return impl_->send(request); }

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace report
