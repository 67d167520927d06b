#include "report/transport/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "report/base/ascii.h"
#include "report/transport/http_debug_recorder.h"
#include "report/transport/exchange_end.h"
#include "report/transport/proxy.h"
#include "report/transport/redirect.h"
#include "report/transport/target.h"

namespace report {
namespace {

// Only this much of a response body is read; then the transfer is ended.
constexpr std::size_t kBodyLimit = 16384;
// And only this much of its header and trailer lines, counted over every
// response of an exchange, and of any one line: far more than any service
// sends, far less than a server that sends lines without end would make the
// client keep. The totals come before libcurl's own refusals (a header block
// above 300 KiB; from libcurl 8 on, a response past 5,000 header lines). A
// single line above 100 KiB, libcurl 7.88's and 8's line buffer, it refuses
// before the client sees it; outcome() reads that refusal as the same cut.
// So the status received stands on every libcurl.
constexpr std::size_t kHeaderBytesLimit = 256 << 10;
constexpr std::size_t kHeaderLinesLimit = 4000;
constexpr std::size_t kHeaderLineLimit = 96 << 10;
constexpr long kMaxRedirects = 10;
// Bodies from this size on are sent through a larger upload buffer: fewer
// read callbacks and sends. Past 512 KiB a larger one gains nothing and
// only adds to the run's memory.
constexpr std::size_t kLargeBody = 1 << 20;
constexpr long kLargeUploadBuffer = 512 << 10;
constexpr long kDefaultUploadBuffer = 64 << 10;  // libcurl's own

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Bytes that may not stand in a header line: controls other than tab.
bool holds_control_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// The value of the first of `headers` named `name` (compared without regard
// to case), or null.
const std::string* first_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii::equal_ignoring_case(key, name)) return &value;
  }
  return nullptr;
}

// A header line, or its name or value, without its leading blanks and
// without the blanks and line-end bytes ("\r", "\n") that end it, in any mix.
std::string_view trim_header_text(std::string_view text) {
  return ascii::trim(text.substr(0, text.find_last_not_of(" \t\r\n") + 1), ascii::kBlank);
}

}  // namespace

HttpEnvironment read_http_environment(const Environment& environment) {
  return {.proxy = read_proxy_environment(environment),
          .cert_file = std::string(environment.value("SSL_CERT_FILE")),
          .cert_dir = std::string(environment.value("SSL_CERT_DIR"))};
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  if (const std::string* value = first_header(headers, name)) return std::string_view(*value);
  return std::nullopt;
}

struct HttpClient::Impl {
  Impl(HttpClientSettings client_settings, const Platform& platform_given)
      : settings(std::move(client_settings)), platform(platform_given), proxy_environment(settings.environment.proxy),
        recorder(settings.debug, platform) {
    if (!settings.http_proxy.empty()) proxy_environment.http_proxy = settings.http_proxy;
    if (!settings.https_proxy.empty()) proxy_environment.https_proxy = settings.https_proxy;
  }

  HttpClientSettings settings;
  const Platform& platform;
  // The environment's proxies, or the fixed ones of the settings.
  ProxyEnvironment proxy_environment;
  EasyHandle easy;

  // One request of the exchange and what its response brought. The first
  // hop is the upload; each redirect this client follows makes the next.
  struct Hop {
    std::string url;
    Target target;     // parsed from url
    bool post = true;  // the upload's method and body; false: a GET without a body
    bool at_status_line = true;      // the next header line begins a response
    std::vector<std::pair<std::string, std::string>> headers{};  // of the response being received
    long long declared_length = -1;  // its Content-Length
    bool chunked = false;            // ... which names a transfer coding instead
    bool headers_complete = false;   // a final (not 1xx) response's header block has ended
    bool redirect = false;           // ... with a 3xx status
    std::string redirect_body{};     // what the dump would show of its body
    std::size_t body_read = 0;
  };

  // State of the exchange in progress, over all its hops.
  Hop hop;
  std::string proxy;
  bool proxy_literal = false;
  std::vector<std::string> mask_spellings;  // what mask_secret masks, longest first
  long redirects = 0;                       // followed so far
  bool too_many_redirects = false;          // one more redirect would have been followed
  bool header_failed = false;      // a header line could not be kept: the transfer was aborted
  std::size_t header_bytes = 0;    // header and trailer lines received, over every response
  std::size_t header_lines = 0;
  bool header_limit_reached = false;  // ... past their bound: the transfer was ended
  // The debug layer: whatever goes wrong in it drops this exchange's output
  // and never touches the exchange.
  HttpDebugRecorder recorder;
  std::optional<UploadBodyReader> body;  // the request's body, as libcurl reads it
  char error_buffer[CURL_ERROR_SIZE] = "";
  std::atomic<bool> cancelled{false};  // set by cancel, from any thread

  // Masks the DSN's secret and the credentials of the proxy in use, in
  // every spelling a dump or an error text can hold.
  void mask_secret(std::string& text) const { text = masked(text, mask_spellings); }

  std::expected<HttpResponse, Error> send(const UploadRequest& request, std::chrono::milliseconds limit);
  [[nodiscard]] std::expected<void, Error> begin_exchange(const UploadRequest& request);
  [[nodiscard]] std::expected<void, Error> choose_proxy();
  [[nodiscard]] bool set_options(const UploadRequest& request, curl_slist* header_list,
                                 std::chrono::milliseconds timeout);
  [[nodiscard]] bool set_method(const UploadRequest& request);
  [[nodiscard]] bool set_tls();
  void set_callbacks();
  [[nodiscard]] std::expected<HttpResponse, Error> outcome(CURLcode code, bool caller_limit);
  void on_header(std::string_view line);
  [[nodiscard]] std::optional<Hop> next_hop();
  long response_code() const;

  void on_prereq(const char* remote_ip, const char* local_ip, int remote_port, int local_port);

  // Called while a transfer runs, at least about once a second when nothing
  // moves: a cancelled client ends it there.
  static int progress_callback(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<Impl*>(self)->cancelled.load(std::memory_order_relaxed) ? 1 : 0;
  }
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
  // The libcurl callbacks. None lets an exception into libcurl's C frames:
  // a header line that cannot be kept aborts the transfer, and a failure in
  // the debug layer drops the exchange's debug output, nothing more.
  static int debug_callback(CURL*, curl_infotype type, char* data, size_t size, void* self) noexcept {
    HttpDebugRecorder& recorder = static_cast<Impl*>(self)->recorder;
    const std::string_view text(data, size);
    switch (type) {
      case CURLINFO_HEADER_OUT:
        recorder.on_request_head(text);
        break;
      case CURLINFO_DATA_OUT:
        recorder.on_request_body(text);
        break;
      case CURLINFO_HEADER_IN:
        recorder.on_response_head(text);
        break;
      case CURLINFO_DATA_IN:
        recorder.on_response_data();
        break;
      default:
        break;
    }
    return 0;
  }
  static int prereq_callback(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port) noexcept {
    Impl& impl = *static_cast<Impl*>(self);
    try {
      impl.on_prereq(remote_ip, local_ip, remote_port, local_port);
    } catch (...) {
      impl.recorder.drop();
    }
    return CURL_PREREQFUNC_OK;
  }
  // A count short of the line's size ends the transfer.
  static size_t header_callback(char* data, size_t size, size_t count, void* self) noexcept {
    Impl& impl = *static_cast<Impl*>(self);
    const size_t bytes = size * count;
    impl.header_bytes += bytes;
    if (++impl.header_lines > kHeaderLinesLimit || impl.header_bytes > kHeaderBytesLimit ||
        bytes > kHeaderLineLimit) {
      impl.header_limit_reached = true;
      return 0;
    }
    try {
      impl.on_header(std::string_view(data, bytes));
      return bytes;
    } catch (...) {
      impl.header_failed = true;
      return 0;
    }
  }
  static size_t write_callback(char* data, size_t size, size_t count, void* self) noexcept {
    Impl& impl = *static_cast<Impl*>(self);
    size_t bytes = size * count;
    size_t taken = std::min(bytes, kBodyLimit - impl.hop.body_read);
    impl.hop.body_read += taken;
    const std::string_view read(data, taken);
    if (impl.hop.redirect) {
      impl.keep_redirect_body(read);
      return bytes;
    }
    // The response dump shows the body as the exchange reads it, so the
    // dump reads no byte the exchange would not.
    impl.recorder.on_body_read(read);
    if (impl.hop.body_read < kBodyLimit) return bytes;
    // The last byte that is read has come: end the transfer now rather than
    // wait for one more. A count short of `bytes` ends it; the caller takes
    // that as the end of the body.
    return 0;
  }
  // A redirect's body is read to its end, as libcurl's own following reads
  // it: only a transfer that ends so has libcurl tell where the redirect
  // points. The dump shows it only when the redirect is not followed, and
  // as far as it shows any body.
  void keep_redirect_body(std::string_view read) noexcept {
    if (!recorder.debug().dump || !recorder.recording()) return;
    try {
      hop.redirect_body.append(read);
    } catch (...) {
      recorder.drop();
    }
  }
  static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address) noexcept {
    static_cast<Impl*>(self)->recorder.on_socket(&address->addr);
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

// The status of the response being received, as libcurl read its status
// line; 0 before one arrived.
long HttpClient::Impl::response_code() const {
  long code = 0;
  if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}

// Keeps the header lines of the response being received.
void HttpClient::Impl::on_header(std::string_view line) {
  if (hop.at_status_line) {
    // A response's first line: its status is libcurl's to read.
    hop.at_status_line = false;
    hop.headers.clear();
    hop.declared_length = -1;
    hop.chunked = false;
    return;
  }
  if (trim_header_text(line).empty()) {
    // The end of a header block, or of the trailer lines after a body.
    if (hop.headers_complete) return;
    const long status = response_code();
    if (status < 200) {
      hop.at_status_line = true;  // an interim response: the final one follows
      return;
    }
    hop.headers_complete = true;
    hop.redirect = status >= 300 && status < 400;
    recorder.on_response_length(hop.chunked ? -1 : hop.declared_length);
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = trim_header_text(line.substr(0, colon));
  std::string_view value = trim_header_text(line.substr(colon + 1));
  hop.headers.emplace_back(std::string(name), std::string(value));
  if (ascii::equal_ignoring_case(name, "transfer-encoding")) hop.chunked = true;
  if (ascii::equal_ignoring_case(name, "content-length") && hop.declared_length < 0) {
    long long length = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size()) hop.declared_length = length;
  }
}

// The hop that follows the one just ended, if this client follows its
// redirect. The redirect is libcurl's reading of the response: a 3xx
// status whose Location it resolved (its own following is off). It is
// followed where redirect_allowed says; any other is the response.
std::optional<HttpClient::Impl::Hop> HttpClient::Impl::next_hop() {
  if (!hop.redirect) return std::nullopt;
  char* location = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
    return std::nullopt;
  }
  std::expected<Target, Error> to = parse_target(location);
  if (!to || !redirect_allowed(hop.target, *to)) return std::nullopt;
  if (redirects == kMaxRedirects) {
    too_many_redirects = true;
    return std::nullopt;
  }
  const bool resend = hop.post && redirect_resends_body(response_code());
  return Hop{.url = location, .target = std::move(*to), .post = resend};
}

// What the recorder needs of a hop, read from the handle.
void HttpClient::Impl::on_prereq(const char* remote_ip, const char* local_ip, int remote_port, int local_port) {
  if (!recorder.recording()) return;
  HttpDebugRecorder::Hop recorded;
  recorded.local_ip = local_ip ? local_ip : "";
  recorded.local_port = local_port;
  recorded.remote_ip = remote_ip ? remote_ip : "";
  recorded.remote_port = remote_port;
  if (long connects = 0; curl_easy_getinfo(easy.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
    recorded.connects = connects;
  }
#if LIBCURL_VERSION_NUM >= 0x080200
  if (curl_off_t id = -1; curl_easy_getinfo(easy.get(), CURLINFO_CONN_ID, &id) == CURLE_OK && id >= 0) {
    recorded.connection_id = id;
  }
#endif
  if (recorder.debug().trace) {
    recorded.authority = hop.target.authority;
    // The name looked up is the proxy's when there is one; the line names
    // the request's host all the same.
    recorded.host_is_name = !(proxy.empty() ? hop.target.literal : proxy_literal);
  }
  recorder.on_hop(recorded);
}

// Sets every option of the hop. The handle is not reset between
// exchanges: curl_easy_reset cannot report a failure to allocate its
// defaults and would leave a handle half set up, so every option that
// differs between requests is set each time, both ways. Options that copy a
// string can fail for want of memory; false then, and the handle must not
// be used.
bool HttpClient::Impl::set_options(const UploadRequest& request, curl_slist* header_list,
                                   std::chrono::milliseconds timeout) {
  CURL* handle = easy.get();
  bool copied = curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str()) == CURLE_OK;
  // The path goes out as it was built: libcurl would otherwise remove "."
  // and ".." segments, which a DSN's path may hold.
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  // At least 1 ms: 0 would mean no limit at all.
  const std::chrono::milliseconds at_least_1ms = std::max(timeout, std::chrono::milliseconds(1));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(at_least_1ms.count()));
  // Redirects are this client's to follow: it judges libcurl's reading of
  // each one (next_hop) before the next hop goes anywhere.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");

  copied = set_method(request) && copied;
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);

  // Our choice, never libcurl's reading of the environment.
  copied = copied && curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK;
  copied = copied && curl_easy_setopt(handle, CURLOPT_NOPROXY, "") == CURLE_OK;
  // A proxy's answer to CONNECT is no response of the service: a refused
  // tunnel, or a TLS failure behind an opened one, is a failed exchange.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  copied = set_tls() && copied;
  set_callbacks();
  return copied;
}

// The hop's method: the upload as a POST with its body, or a GET.
bool HttpClient::Impl::set_method(const UploadRequest& request) {
  CURL* handle = easy.get();
  if (hop.post) {
    // The body is read from the request, which outlives the transfer, as
    // libcurl sends it; a resend on a reused connection seeks back to its start.
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &Impl::read_callback);
    curl_easy_setopt(handle, CURLOPT_READDATA, this);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &Impl::seek_callback);
    curl_easy_setopt(handle, CURLOPT_SEEKDATA, this);
    // libcurl reads a body into its upload buffer, 64 KiB a send by default;
    // a huge log goes out in fewer, larger sends.
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE,
                     request.body.size() >= kLargeBody ? kLargeUploadBuffer : kDefaultUploadBuffer);
    return curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST,
                            request.method == "POST" ? nullptr : request.method.c_str()) == CURLE_OK;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
  return true;
}

// Verification against the system's roots, or the ones the settings or the
// environment name.
bool HttpClient::Impl::set_tls() {
  CURL* handle = easy.get();
  bool copied = true;
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same for every exchange of this client: set or left at libcurl's
  // default each time alike.
  if (!settings.ca_certs.empty()) {
    copied = copied && curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_certs.c_str()) == CURLE_OK;
  } else if (const std::string& file = settings.environment.cert_file; !file.empty()) {
    copied = copied && curl_easy_setopt(handle, CURLOPT_CAINFO, file.c_str()) == CURLE_OK;
  }
  if (const std::string& dir = settings.environment.cert_dir; settings.ca_certs.empty() && !dir.empty()) {
    copied = copied && curl_easy_setopt(handle, CURLOPT_CAPATH, dir.c_str()) == CURLE_OK;
  }
  return copied;
}

void HttpClient::Impl::set_callbacks() {
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::header_callback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Impl::open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Impl::progress_callback);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  if (settings.debug.on()) {
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &Impl::debug_callback);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &Impl::prereq_callback);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, this);
  }
}

// The proxy for the hop's address, by its scheme.
std::expected<void, Error> HttpClient::Impl::choose_proxy() {
  const Target& target = hop.target;
  std::expected<std::string, Error> chosen = select_proxy(target.scheme, target.host, target.port, proxy_environment);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  proxy = std::move(*chosen);
  proxy_literal = false;
  if (!proxy.empty()) {
    if (std::expected<Target, Error> proxy_target = parse_target(proxy)) proxy_literal = proxy_target->literal;
  }
  return {};
}

// Makes the handle, chooses the proxy and sets the exchange's state anew.
std::expected<void, Error> HttpClient::Impl::begin_exchange(const UploadRequest& request) {
  if (!easy) {
    easy.reset(curl_easy_init());
    // A handle is memory and nothing more.
    if (!easy) return std::unexpected(Error::out_of_memory("HTTP exchange failed: curl_easy_init failed"));
  }
  std::expected<Target, Error> parsed = parse_target(request.url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  hop = Hop{.url = request.url, .target = std::move(*parsed)};
  if (std::expected<void, Error> chosen = choose_proxy(); !chosen) return chosen;

  std::vector<std::string> spellings = proxy_credential_spellings(proxy);
  // A redirect from http may lead to https, through the https proxy.
  if (ascii::equal_ignoring_case(hop.target.scheme, "http")) {
    std::ranges::move(proxy_credential_spellings(proxy_environment.https_proxy), std::back_inserter(spellings));
  }
  spellings.insert(spellings.end(), settings.secrets.begin(), settings.secrets.end());
  // Longest first: a shorter secret inside a longer one would leave the
  // longer one's rest in the clear.
  std::ranges::sort(spellings, std::ranges::greater{}, &std::string::size);
  mask_spellings = std::move(spellings);
  redirects = 0;
  too_many_redirects = false;
  header_failed = false;
  header_bytes = 0;
  header_lines = 0;
  header_limit_reached = false;
  recorder.begin(mask_spellings, request.body.size());
  error_buffer[0] = '\0';
  return {};
}

std::expected<HttpResponse, Error> HttpClient::Impl::send(const UploadRequest& request,
                                                          std::chrono::milliseconds limit) {
  if (cancelled.load(std::memory_order_relaxed)) return std::unexpected(Error("HTTP exchange failed: cancelled"));
  if (std::expected<void, Error> begun = begin_exchange(request); !begun) return std::unexpected(begun.error());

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
    if (!append(name + ": " + value)) {
      return std::unexpected(Error::out_of_memory("HTTP exchange failed: out of memory"));
    }
  }
  // libcurl would wait up to a second for "100 Continue" before a large body,
  // and would label a body without a type as a form.
  const bool typed = first_header(request.headers, "content-type") != nullptr;
  if (!append("Expect:") || (!typed && !append("Content-Type:"))) {
    return std::unexpected(Error::out_of_memory("HTTP exchange failed: out of memory"));
  }

  // One time limit for every hop of the exchange.
  const bool caller_limit = limit < settings.timeout;
  const std::chrono::milliseconds timeout = std::clamp(limit, std::chrono::milliseconds(1), settings.timeout);
  const auto deadline = platform.monotonic_now() + timeout;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - platform.monotonic_now());
    if (!set_options(request, header_list.get(), left)) return std::unexpected(Error::out_of_memory());
    if (hop.post) body.emplace(request.body);
    const CURLcode code = curl_easy_perform(easy.get());
    recorder.end_transfer();
    body.reset();
    // A redirect is followed once its hop has ended whole, as libcurl's
    // own following goes on.
    std::optional<Hop> next;
    if (code == CURLE_OK) next = next_hop();
    if (!next) {
      recorder.on_body_read(hop.redirect_body);
      return outcome(code, caller_limit);
    }
    ++redirects;
    hop = std::move(*next);
    // Each hop's own address chooses its proxy: from http to https, the
    // https proxy.
    if (std::expected<void, Error> chosen = choose_proxy(); !chosen) {
      recorder.discard();
      return std::unexpected(std::move(chosen.error()));
    }
  }
}

// What the exchange came to, from how libcurl ended its last hop.
std::expected<HttpResponse, Error> HttpClient::Impl::outcome(CURLcode code, bool caller_limit) {
  TransferEnd facts{.completed = code == CURLE_OK,
                    .out_of_time = code == CURLE_OPERATION_TIMEDOUT,
                    .line_refused = code == CURLE_OUT_OF_MEMORY,
                    .status = response_code(),
                    .headers_complete = hop.headers_complete,
                    .header_bound = header_limit_reached,
                    .header_failed = header_failed,
                    .too_many_redirects = too_many_redirects};
#if LIBCURL_VERSION_NUM >= 0x080600
  facts.line_refused = facts.line_refused || code == CURLE_TOO_LARGE;
#endif
  const bool out_of_time = facts.out_of_time && caller_limit;
  const ExchangeEnd end = exchange_end(facts);
  if (end == ExchangeEnd::kNoResponse) {
    recorder.discard();
    if (header_failed) return std::unexpected(Error::out_of_memory());
    std::string text = std::string("HTTP exchange failed: ") +
                       curl_easy_strerror(too_many_redirects ? CURLE_TOO_MANY_REDIRECTS : code);
    if (error_buffer[0] != '\0' && !too_many_redirects) text += std::string(": ") + error_buffer;
    mask_secret(text);
    if (out_of_time) return std::unexpected(Error::out_of_time(std::move(text)));
    if (code == CURLE_OUT_OF_MEMORY) return std::unexpected(Error::out_of_memory(std::move(text)));
    return std::unexpected(Error(std::move(text)));
  }

  recorder.write(end == ExchangeEnd::kWhole     ? HttpDebugRecorder::Received::kWhole
                 : end == ExchangeEnd::kHeadCut ? HttpDebugRecorder::Received::kHeadCut
                                                : HttpDebugRecorder::Received::kBodyCut);
  HttpResponse response;
  response.status = facts.status;
  response.headers = std::move(hop.headers);
  response.out_of_time = out_of_time;
  hop.headers.clear();
  return response;
}

HttpClient::HttpClient(HttpClientSettings settings, const Platform& platform)
    : impl_(std::make_unique<Impl>(std::move(settings), platform)) {
  http_global_init();
}

HttpClient::~HttpClient() = default;

void HttpClient::cancel() noexcept { impl_->cancelled.store(true, std::memory_order_relaxed); }

std::expected<HttpResponse, Error> HttpClient::send(const UploadRequest& request,
                                                    std::chrono::milliseconds limit) noexcept {
  try {
    return impl_->send(request, limit);
  } catch (...) {
    // Short enough to be made without allocating.
    return std::unexpected(Error::out_of_memory());
  }
}

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace report
