// The envelope and the upload request: the finished event framed as
// envelope header, item header and document, addressed to the project's
// envelope endpoint with the client's authentication header.
//
//   std::expected<UploadRequest, Error> request = build_upload_request(event, dsn);
//   // request->url:  "https://o1.example.com/api/42/envelope/"
//   // request->body: {"event_id":...}\n{"type":"event","length":N}\n{...}\n
#pragma once

#include <expected>
#include <string>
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

// Encodes the event, frames the envelope at the current time and addresses
// it. Fails when no document can be written even after dropping
// breadcrumbs, contexts and extra, or when the envelope header cannot be
// written. May change the event (the encoding fallback) and may release its
// message once the body holds it.
[[nodiscard]] std::expected<UploadRequest, Error> build_upload_request(Event& event, const Dsn& dsn);

// The envelope endpoint: scheme://host[:port]/prefix/api/<project id>/envelope/
std::string envelope_address(const Dsn& dsn);

}  // namespace report
