// The envelope and the upload request: the finished event framed as
// envelope header, item header and document, addressed to the project's
// envelope endpoint with the client's authentication header.
//
//   std::expected<UploadRequest, Error> request = build_upload_request(event, dsn);
//   // request->url:  "https://o1.example.com/api/42/envelope/"
//   // request->body: {"event_id":...}\n{"type":"event","length":N}\n{...}\n
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report/dsn.h"
#include "report/error.h"
#include "report/event.h"
#include "report/time_point.h"

namespace report {

// One prepared upload, immutable once built. The sender sends it exactly
// as it is.
struct UploadRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;  // the envelope; sent with Content-Length
};

// The event document, written behind room for the envelope's two header
// lines so that build_envelope can frame it in place: the buffer becomes the
// envelope without the document ever being copied.
struct EventBody {
  std::string buffer;               // [room for the header lines][document]
  std::size_t document_offset = 0;  // where the document begins

  std::string_view document() const noexcept {
    return std::string_view(buffer).substr(document_offset);
  }
};

// The size that the two header lines of the event's envelope will most
// likely have: exact but for the digits of the document's length and the
// fraction digits of sent_at, which are guessed. A wrong guess costs one move
// of the document, never its correctness.
std::size_t predict_header_size(const Event& event, const Dsn& dsn);

// Writes the event's document behind `headroom` bytes of room. When the
// event holds a value without a JSON form, drops its breadcrumbs and
// contexts, replaces its extra data by {"info": <note with the writer's
// error>} and writes again. nullopt when that fails too.
[[nodiscard]] std::optional<EventBody> encode_event_body(Event& event, std::size_t headroom = 0);

// Frames the body as the envelope: envelope header (event_id, sent_at, dsn,
// sdk, trace when there are entries), item header (type, length), document,
// then the attachment items. The body's buffer becomes the result. Fails
// when sent_at has no RFC 3339 form.
[[nodiscard]] std::expected<std::string, Error> build_envelope(const Event& event, const Dsn& dsn,
                                                               const TimePoint& sent_at,
                                                               EventBody body);

// Encodes the event, frames the envelope at the current time and addresses
// it. Fails when no document can be written even after dropping
// breadcrumbs, contexts and extra, or when the envelope header cannot be
// written. May change the event (the encoding fallback) and may release its
// message once the body holds it.
[[nodiscard]] std::expected<UploadRequest, Error> build_upload_request(Event& event, const Dsn& dsn);

// The envelope endpoint: scheme://host[:port]/prefix/api/<project id>/envelope/
std::string envelope_address(const Dsn& dsn);

}  // namespace report
