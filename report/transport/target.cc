#include "report/transport/target.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <charconv>
#include <memory>

namespace report {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed address, or nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart which, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

}  // namespace

std::expected<Target, Error> parse_target(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(Error::out_of_memory());
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    if (code == CURLUE_OUT_OF_MEMORY) return std::unexpected(Error::out_of_memory());
    return std::unexpected(Error("invalid request address \"" + url + "\": " + curl_url_strerror(code)));
  }
  auto part = [&](CURLUPart which, unsigned int flags) { return url_part(handle.get(), which, flags); };
  Target target;
  target.scheme = part(CURLUPART_SCHEME, 0).value_or("");
  std::string host = part(CURLUPART_HOST, 0).value_or("");
  target.authority = host;
  if (std::optional<std::string> port = part(CURLUPART_PORT, 0)) target.authority += ":" + *port;
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0");
  (void)std::from_chars(port.data(), port.data() + port.size(), target.port);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  unsigned char buffer[16];
  target.literal = inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
  target.host = std::move(host);
  return target;
}

std::optional<Credentials> parse_credentials(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  Credentials credentials{.user = url_part(handle.get(), CURLUPART_USER, CURLU_URLDECODE),
                          .password = url_part(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE),
                          .written_password = url_part(handle.get(), CURLUPART_PASSWORD, 0)};
  if (!credentials.user && !credentials.password) return std::nullopt;
  return credentials;
}

}  // namespace report
