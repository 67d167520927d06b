#include "report/protocol/envelope.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "report/base/ascii.h"
#include "report/json/json_escape.h"
#include "report/json/json_writer.h"
#include "report/protocol/identity.h"

namespace report {
namespace {

constexpr std::string_view kEnvelopeContentType = "application/x-sentry-envelope";
constexpr std::string_view kSentryProtocolVersion = "7";
constexpr std::string_view kFallbackNote =
    "Could not encode original event as JSON. Succeeded by removing Breadcrumbs, Contexts and "
    "Extra. Please verify the data you attach to the scope. Error: ";

// The encoding fallback: the parts a caller attached are dropped, and a note
// with the first error takes their place.
void apply_fallback(Event& event, const Error& error) {
  std::string note(kFallbackNote);
  note += error.text();
  event.breadcrumbs.clear();
  event.contexts.clear();
  event.extra.clear();
  event.extra.emplace("info", Value(std::move(note)));
}

std::string_view item_type(const Event& event) {
  if (event_kind(event) == EventKind::kError) return "event";
  return event.type;
}

// Appends the envelope header line and the event's item header line.
[[nodiscard]] std::expected<void, Error> append_header_lines(std::string& out, const Event& event,
                                                             const Dsn& dsn, const TimePoint& sent_at,
                                                             std::size_t document_size) {
  JsonWriter json(out);
  json.begin_object();
  json.key("event_id");
  json.string(event.event_id);
  json.key("sent_at");
  json.time(sent_at);
  json.key("dsn");
  json.string(dsn_text(dsn));
  json.key("sdk");
  json.begin_object();
  json.key("name");
  json.string(event.sdk.name);
  json.key("version");
  json.string(event.sdk.version);
  json.end_object();
  if (!event.sdk_metadata.trace_propagation.empty()) {
    json.key("trace");
    json.begin_object();
    for (const auto& [name, value] : event.sdk_metadata.trace_propagation) {
      json.key(name);
      json.string(value);
    }
    json.end_object();
  }
  json.end_object();
  if (json.failed()) return std::unexpected(*json.error());
  out.push_back('\n');

  JsonWriter item(out);
  item.begin_object();
  item.key("type");
  item.string(item_type(event));
  item.key("length");
  item.unsigned_integer(document_size);
  item.end_object();
  out.push_back('\n');
  return {};
}

void append_attachment(std::string& out, const Attachment& attachment) {
  JsonWriter json(out);
  json.begin_object();
  json.key("type");
  json.string("attachment");
  json.key("length");
  json.unsigned_integer(attachment.payload.size());
  json.key("filename");
  json.string(attachment.filename);
  if (!attachment.content_type.empty()) {
    json.key("content_type");
    json.string(attachment.content_type);
  }
  json.end_object();
  out.push_back('\n');
  out += attachment.payload;
  out.push_back('\n');
}

// RFC 3986: unreserved and sub-delims stand in a host as they are.
bool is_host_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// A path segment also carries ":" and "@" as they are.
bool is_segment_char(unsigned char c) { return is_host_char(c) || c == ':' || c == '@'; }

// Appends `text` with every byte that `keep` rejects written as %XX.
template <typename Keep>
void append_percent_encoded(std::string& out, std::string_view text, Keep keep) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(ascii::upper_hex_digit(c >> 4));
      out.push_back(ascii::upper_hex_digit(c));
    }
  }
}

}  // namespace

EventBody::EventBody(std::string document) : before_(std::move(document)) {}

EventBody::EventBody(std::string before, JsonText message, std::string after)
    : before_(std::move(before)), message_(std::move(message)), after_(std::move(after)) {}

UploadBody::UploadBody(std::string bytes) : size_(bytes.size()) {
  auto parts = std::make_shared<Parts>();
  parts->head = std::move(bytes);
  parts_ = std::move(parts);
}

UploadBody::UploadBody(std::string head, EventBody document, std::string tail) {
  auto parts = std::make_shared<Parts>();
  parts->head = std::move(head);
  parts->head += document.before_;
  parts->message = std::move(document.message_);
  parts->tail = std::move(document.after_);
  parts->tail += tail;
  size_ = parts->head.size() + parts->message.escaped_size() + parts->tail.size();
  parts_ = std::move(parts);
}

UploadBodyReader::UploadBodyReader(const UploadBody& body) noexcept
    : parts_(body.parts_.get()), message_(parts_->message) {}

std::size_t UploadBodyReader::read(char* out, std::size_t room) noexcept {
  const UploadBody::Parts& parts = *parts_;
  const std::size_t message_begin = parts.head.size();
  const std::size_t message_end = message_begin + parts.message.escaped_size();
  std::size_t written = 0;
  while (written < room) {
    std::size_t got;
    if (offset_ < message_begin) {
      got = std::min(room - written, message_begin - offset_);
      std::memcpy(out + written, parts.head.data() + offset_, got);
    } else if (offset_ < message_end) {
      got = message_.read(out + written, std::min(room - written, message_end - offset_));
    } else {
      got = std::min(room - written, message_end + parts.tail.size() - offset_);
      std::memcpy(out + written, parts.tail.data() + (offset_ - message_end), got);
    }
    // Nothing more: the end of the body (or a message shorter than its count,
    // which the count rules out).
    if (got == 0) break;
    offset_ += got;
    written += got;
  }
  return written;
}

bool UploadBodyReader::seek(std::size_t offset) noexcept {
  const UploadBody::Parts& parts = *parts_;
  const std::size_t message_begin = parts.head.size();
  const std::size_t message_end = message_begin + parts.message.escaped_size();
  if (offset > message_end + parts.tail.size()) return false;
  message_ = JsonStringStream(parts.message);
  if (offset <= message_begin || offset >= message_end) {
    // Outside the message the stream is either still to come, at its start,
    // or done with.
    offset_ = offset;
    return true;
  }
  // Inside the message: escape up to the offset and throw the bytes away.
  offset_ = message_begin;
  char skipped[256];
  while (offset_ < offset) {
    const std::size_t got = message_.read(skipped, std::min(sizeof skipped, offset - offset_));
    if (got == 0) break;
    offset_ += got;
  }
  return true;
}

std::optional<EventBody> encode_event_body(Event& event) {
  // The message is escaped only as the body is read, so the document is
  // written without it, and it cannot make the document fail: a text always
  // has a JSON form.
  std::string frame;
  std::size_t message_at = std::string::npos;
  std::expected<void, Error> written = append_event_document_frame(frame, event, message_at);
  if (!written) {
    apply_fallback(event, written.error());
    frame.clear();
    if (!append_event_document_frame(frame, event, message_at)) return std::nullopt;
  }
  std::string message;
  message.swap(event.message);  // an assignment would keep the old buffer in the event
  if (message_at == std::string::npos) return EventBody(std::move(frame));
  return EventBody(frame.substr(0, message_at), JsonText(std::move(message)), frame.substr(message_at));
}

std::expected<UploadBody, Error> build_envelope(const Event& event, const Dsn& dsn, const TimePoint& sent_at,
                                                EventBody body) {
  std::string head;
  std::expected<void, Error> written = append_header_lines(head, event, dsn, sent_at, body.size());
  if (!written) return std::unexpected(std::move(written.error()));
  std::string tail = "\n";
  for (const Attachment& attachment : event.attachments) append_attachment(tail, attachment);
  return UploadBody(std::move(head), std::move(body), std::move(tail));
}

std::string envelope_address(const Dsn& dsn) {
  std::string address = dsn.scheme;
  address += "://";
  append_host_and_port(address, dsn, [](std::string& out, std::string_view host, bool ipv6) {
    // An IPv6 literal keeps its colons; a zone's "%" still needs its escape.
    append_percent_encoded(out, host, [ipv6](unsigned char c) { return is_host_char(c) || (ipv6 && c == ':'); });
  });
  append_percent_encoded(address, dsn.path_prefix,
                         [](unsigned char c) { return is_segment_char(c) || c == '/'; });
  address += "/api/";
  append_percent_encoded(address, dsn.project_id, is_segment_char);
  address += "/envelope/";
  return address;
}

namespace {
std::expected<UploadRequest, Error> build_request(Event& event, const Dsn& dsn, const TimePoint& sent_at) {
  std::optional<EventBody> body = encode_event_body(event);
  if (!body) return std::unexpected(Error("envelope: the event has no JSON form"));
  std::expected<UploadBody, Error> envelope = build_envelope(event, dsn, sent_at, std::move(*body));
  if (!envelope) return std::unexpected(std::move(envelope.error()));

  UploadRequest request;
  request.method = "POST";
  request.url = envelope_address(dsn);
  request.body = std::move(*envelope);

  std::string client(kClientName);
  client += '/';
  client += kClientVersion;
  std::string auth = "Sentry sentry_version=";
  auth += kSentryProtocolVersion;
  auth += ", sentry_client=";
  auth += client;
  auth += ", sentry_key=";
  auth += dsn.public_key;
  if (!dsn.secret_key.empty()) {
    auth += ", sentry_secret=";
    auth += dsn.secret_key;
  }
  request.headers.emplace_back("User-Agent", std::move(client));
  request.headers.emplace_back("Content-Type", std::string(kEnvelopeContentType));
  request.headers.emplace_back("X-Sentry-Auth", std::move(auth));
  return request;
}
}  // namespace

std::expected<UploadRequest, Error> build_upload_request(Event& event, const Dsn& dsn, const TimePoint& sent_at) {
  // The body's small parts, the headers or the address may find no memory;
  // the event is then dropped like any other that cannot be written, and the
  // caller carries on.
  try {
    return build_request(event, dsn, sent_at);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory("envelope: out of memory"));
  }
}

}  // namespace report
