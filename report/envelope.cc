#include "report/envelope.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

#include "report/client.h"
#include "report/json_writer.h"

namespace report {
namespace {

constexpr std::string_view kEnvelopeContentType = "application/x-sentry-envelope";
constexpr std::string_view kSentryProtocolVersion = "7";
constexpr std::string_view kFallbackNote =
    "Could not encode original event as JSON. Succeeded by removing Breadcrumbs, Contexts and "
    "Extra. Please verify the data you attach to the scope. Error: ";

// Room behind the message for the rest of the document (contexts, modules,
// sdk...) and for the JSON writer, which wants a few escaped chunks of
// headroom before it writes into the buffer.
constexpr std::size_t kDocumentSlack = 256 * 1024;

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

// From this size on the message's pages are given back while it is escaped
// (ReleaseEscapedText), and the document's buffer is backed by huge pages.
constexpr std::size_t kHugeText = 16 << 20;

// Asks for transparent huge pages over the string's reserved buffer: filling
// fresh memory costs a page fault per 4 KiB otherwise, about half the time of
// writing a huge document. Advice only.
void advise_huge_pages(std::string& buffer) {
  constexpr std::uintptr_t kHugePage = 2 << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + buffer.capacity()) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Writes the document of an event with a huge message, releasing the
// message's pages as they are escaped: the text and the document are then
// never both whole in memory. That is only safe when the document is written
// once, so the fallback is decided first on the document without its message
// (a string always has a JSON form, so the message cannot make the document
// fail). Should the real write fail all the same, the event is dropped: its
// message is gone by then.
[[nodiscard]] bool append_releasing_message(std::string& out, Event& event) {
  std::string message;
  message.swap(event.message);
  event.message = "-";
  std::string probe;
  std::expected<void, Error> shell = append_event_document(probe, event);
  message.swap(event.message);
  if (!shell) apply_fallback(event, shell.error());
  const ReleaseEscapedText release(event.message);
  return append_event_document(out, event).has_value();
}

std::string_view item_type(const Event& event) {
  if (event.type == "transaction" || event.type == "check_in") return event.type;
  return "event";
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
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

std::size_t decimal_digits(std::uint64_t number) {
  std::size_t digits = 1;
  while (number >= 10) {
    number /= 10;
    ++digits;
  }
  return digits;
}

}  // namespace

std::size_t predict_header_size(const Event& event, const Dsn& dsn) {
  // Nine fraction digits is what the clock gives nine times in ten.
  TimePoint probe = local_now();
  probe.nanoseconds = 100'000'001;
  // Plain log text grows by little more than its escaped line feeds.
  const std::size_t text = event.message.size();
  const std::size_t document_guess = text + text / 64 + 4096;
  std::string lines;
  if (!append_header_lines(lines, event, dsn, probe, 0)) return 0;
  return lines.size() - 1 + decimal_digits(document_guess);
}

std::optional<EventBody> encode_event_body(Event& event, std::size_t headroom) {
  EventBody body;
  std::size_t attachments = 0;
  for (const Attachment& attachment : event.attachments) {
    attachments += attachment.payload.size() + 6 * attachment.filename.size() +
                   6 * attachment.content_type.size() + 96;
  }
  // One reservation that the document never outgrows, so it is written once
  // and not copied. The bound counts every byte that may need an escape at
  // its worst; pages reserved but never written cost no memory.
  const std::size_t text = event.message.size();
  body.buffer.reserve(headroom + json_string_size_bound(event.message) + attachments + kDocumentSlack);
  if (text >= kHugeText) advise_huge_pages(body.buffer);
  body.buffer.resize(headroom);
  body.document_offset = headroom;
  if (text >= kHugeText) {
    if (!append_releasing_message(body.buffer, event)) return std::nullopt;
    return body;
  }

  std::expected<void, Error> written = append_event_document(body.buffer, event);
  if (written) return body;

  apply_fallback(event, written.error());
  if (!append_event_document(body.buffer, event)) return std::nullopt;
  return body;
}

std::expected<std::string, Error> build_envelope(const Event& event, const Dsn& dsn,
                                                 const TimePoint& sent_at, EventBody body) {
  std::string head;
  std::expected<void, Error> written =
      append_header_lines(head, event, dsn, sent_at, body.buffer.size() - body.document_offset);
  if (!written) return std::unexpected(std::move(written.error()));

  std::string envelope = std::move(body.buffer);
  // When the room fits the header lines exactly they are copied into it and
  // the document stays where it is; otherwise the document moves once.
  envelope.replace(0, body.document_offset, head);
  envelope.push_back('\n');
  for (const Attachment& attachment : event.attachments) append_attachment(envelope, attachment);
  return envelope;
}

std::string envelope_address(const Dsn& dsn) {
  std::string address = dsn.scheme;
  address += "://";
  if (dsn.host.find(':') != std::string::npos) {
    // An IPv6 literal; a zone's "%" still needs its escape.
    address += '[';
    append_percent_encoded(address, dsn.host,
                           [](unsigned char c) { return is_host_char(c) || c == ':'; });
    address += ']';
  } else {
    append_percent_encoded(address, dsn.host, is_host_char);
  }
  if (dsn.port != default_port(dsn.scheme)) {
    address += ':';
    address += std::to_string(dsn.port);
  }
  append_percent_encoded(address, dsn.path_prefix,
                         [](unsigned char c) { return is_segment_char(c) || c == '/'; });
  address += "/api/";
  append_percent_encoded(address, dsn.project_id, is_segment_char);
  address += "/envelope/";
  return address;
}

namespace {
std::expected<UploadRequest, Error> build_request(Event& event, const Dsn& dsn) {
  std::optional<EventBody> body = encode_event_body(event, predict_header_size(event, dsn));
  if (!body) return std::unexpected(Error("envelope: the event has no JSON form"));
  {
    // The document holds the text now. Assigning an empty string would keep
    // the old buffer (and a long log with it), so swap it out instead.
    std::string released;
    released.swap(event.message);
  }

  // The room was left for nine fraction digits; a reading that ends in zeros
  // writes fewer and would move the document, and a moment later is as much
  // the current time.
  TimePoint sent_at = local_now();
  for (int tries = 0; tries < 3 && sent_at.nanoseconds % 10 == 0; ++tries) sent_at = local_now();

  std::expected<std::string, Error> envelope = build_envelope(event, dsn, sent_at, std::move(*body));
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

std::expected<UploadRequest, Error> build_upload_request(Event& event, const Dsn& dsn) {
  // The document of a huge log needs about as much memory again as its text;
  // without that room the event is dropped like any other that cannot be
  // written, and the caller carries on.
  try {
    return build_request(event, dsn);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("envelope: out of memory"));
  }
}

}  // namespace report
