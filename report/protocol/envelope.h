// The envelope and the upload request: the finished event framed as
// envelope header, item header and document, addressed to the project's
// envelope endpoint with the client's authentication header.
//
//   std::expected<UploadRequest, Error> request = build_upload_request(event, dsn, sent_at);
//   // request->url:  "https://o1.example.com/api/42/envelope/"
//   // request->body: {"event_id":...}\n{"type":"event","length":N}\n{...}\n
//   //                (the message escaped as the body is read)
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/base/error.h"
#include "report/base/time_point.h"
#include "report/event/event.h"
#include "report/json/json_escape.h"
#include "report/protocol/dsn.h"

namespace report {

// The event document in three parts: the bytes before the message's text,
// the message itself (raw, taken out of the event), and the bytes after it.
// The message is escaped only when the body is read; it was scanned once,
// as it became a JsonText, for its escaped size and for what the escaper may
// take as read, and that scan travels with it into the upload body.
class EventBody {
 public:
  // A document without a message.
  EventBody(std::string document = {});  // NOLINT(google-explicit-constructor)
  // `before`, then `message` escaped as in a JSON string (quotes not
  // included), then `after`.
  EventBody(std::string before, JsonText message, std::string after);

  // The document's size in bytes: exact, the message counted escaped.
  std::size_t size() const noexcept { return before_.size() + message_.escaped_size() + after_.size(); }

 private:
  friend class UploadBody;
  std::string before_;
  JsonText message_;
  std::string after_;
};

// The bytes of an upload: fixed bytes, or an envelope whose message is
// escaped only as the body is read, so that the log's text is the one large
// buffer. Immutable and cheap to copy (copies share the bytes); read it with
// an UploadBodyReader, as often as needed, always the same bytes.
class UploadBody {
 public:
  UploadBody() : UploadBody(std::string()) {}
  // A body of exactly these bytes.
  UploadBody(std::string bytes);  // NOLINT(google-explicit-constructor): a body is its bytes
  // `head`, the document, then `tail`.
  UploadBody(std::string head, EventBody document, std::string tail);

  std::size_t size() const noexcept { return size_; }

 private:
  friend class UploadBodyReader;
  struct Parts {
    std::string head;
    JsonText message;
    std::string tail;
  };

  std::shared_ptr<const Parts> parts_;
  std::size_t size_ = 0;
};

// Reads a body from its start, or from any offset after seek. One per
// transfer, used by one thread (the sender's); the body must outlive it. The
// message is escaped as it is read, on that thread, into the caller's buffer.
class UploadBodyReader {
 public:
  explicit UploadBodyReader(const UploadBody& body) noexcept;
  UploadBodyReader(const UploadBodyReader&) = delete;
  UploadBodyReader& operator=(const UploadBodyReader&) = delete;

  // Copies the next bytes into `out`, at most `room`; fewer only at the end
  // of the body, 0 once it has all been read.
  std::size_t read(char* out, std::size_t room) noexcept;
  // Goes back or forth to `offset`: the next read starts there. False, and
  // nothing changes, for an offset past the end. Inside the message this
  // costs as much as reading up to the offset.
  bool seek(std::size_t offset) noexcept;

 private:
  const UploadBody::Parts* parts_;
  std::size_t offset_ = 0;
  JsonStringStream message_;
};

// One prepared upload, immutable once built. The sender sends it exactly
// as it is, and sends the same bytes again when a redirect asks for them.
struct UploadRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  UploadBody body;  // the envelope; sent with Content-Length
};

// Writes the event's document without its message, and moves the message
// out of the event into the body. When the event holds a value without a
// JSON form, drops its breadcrumbs and contexts, replaces its extra data by
// {"info": <note with the writer's error>} and writes again; the message
// takes no part in that decision. nullopt when the second write fails too.
[[nodiscard]] std::optional<EventBody> encode_event_body(Event& event);

// Frames the body as the envelope: envelope header (event_id, sent_at, dsn,
// sdk, trace when there are entries), item header (type, length), document,
// then the attachment items. Fails when sent_at has no RFC 3339 form.
[[nodiscard]] std::expected<UploadBody, Error> build_envelope(const Event& event, const Dsn& dsn,
                                                              const TimePoint& sent_at, EventBody body);

// Encodes the event, frames the envelope as sent at `sent_at` and
// addresses it. Fails when no document can be written even after dropping
// breadcrumbs, contexts and extra, when the envelope header cannot be
// written, or when memory runs out. May change the event (the encoding
// fallback) and takes its message.
[[nodiscard]] std::expected<UploadRequest, Error> build_upload_request(Event& event, const Dsn& dsn,
                                                                       const TimePoint& sent_at);

// The envelope endpoint: scheme://host[:port]/prefix/api/<project id>/envelope/
std::string envelope_address(const Dsn& dsn);

}  // namespace report
