// The whole bytes of an upload body, as the sender reads them: through an
// UploadBodyReader, to the end. The first read asks for the body's size in
// one call; whatever the reader gives past that size is kept, so a body
// longer than it says shows.
//
//   const std::string sent = test_support::body_bytes(request->body);
//   const std::string doc = test_support::document_bytes(std::move(*event_body));
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "report/protocol/envelope.h"

namespace test_support {

inline std::string body_bytes(const report::UploadBody& body) {
  std::string bytes(body.size(), '\0');
  report::UploadBodyReader reader(body);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = reader.read(bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  char more[4096];
  for (std::size_t n; (n = reader.read(more, sizeof more)) > 0;) bytes.append(more, n);
  return bytes;
}

// An event document's bytes: the body that frames it with nothing around it.
inline std::string document_bytes(report::EventBody document) {
  return body_bytes(report::UploadBody({}, std::move(document), {}));
}

}  // namespace test_support
