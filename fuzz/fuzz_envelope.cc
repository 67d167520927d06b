// Envelope of random events: whenever a request is built, its body is the
// envelope header, the item header and the document, each one JSON line,
// the item header's length is the document's size in bytes, and the
// attachments follow framed by their own lengths. The document is the
// one-shot writer's, and the body reads the same bytes in pieces of any
// sizes (the rest of the input chooses them) as in one; so does the message
// escaped on its own, with exactly as many bytes as counted. A request may
// only fail when a number without a JSON form sits where the encoding
// fallback cannot drop it, or a time point has no RFC 3339 form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "report/base/time_point.h"
#include "report/event/event.h"
#include "report/json/json_escape.h"
#include "report/protocol/dsn.h"
#include "report/protocol/envelope.h"
#include "tests/support/body_bytes.h"

namespace {

using report::Value;

[[noreturn]] void fail(const char* what, std::string_view body) {
  std::fprintf(stderr, "fuzz_envelope: %s\nbody: [%.*s]\n", what, static_cast<int>(std::min<std::size_t>(body.size(), 4096)),
               body.data());
  std::abort();
}

struct Builder {
  FuzzedDataProvider& in;
  // Set when something without a JSON form lands where no fallback helps.
  bool must_fail = false;

  std::string text(std::size_t max = 64) { return in.ConsumeRandomLengthString(max); }

  double number() {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return in.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
      case 2: return std::numeric_limits<double>::denorm_min();
      case 3: return in.ConsumeFloatingPoint<double>();
      default: return in.ConsumeProbability<double>() * 1e6;
    }
  }

  Value value(int depth, bool droppable) {
    switch (in.ConsumeIntegralInRange(0, depth > 2 ? 4 : 6)) {
      case 0: return Value(nullptr);
      case 1: return Value(text());
      case 2: return Value(in.ConsumeIntegral<std::int64_t>());
      case 3: {
        const double x = number();
        if (!std::isfinite(x) && !droppable) must_fail = true;
        return Value(x);
      }
      case 4: return Value(in.ConsumeBool());
      case 5: {
        report::ValueList list;
        for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) list.push_back(value(depth + 1, droppable));
        return Value(std::move(list));
      }
      default: return Value(map(depth + 1, droppable));
    }
  }

  report::ValueMap map(int depth, bool droppable) {
    report::ValueMap out;
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) out.insert_or_assign(text(16), value(depth, droppable));
    return out;
  }

  report::StringMap strings() {
    report::StringMap out;
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) out.insert_or_assign(text(16), text());
    return out;
  }

  report::TimePoint time(bool droppable) {
    report::TimePoint t;
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      t.unix_seconds = in.ConsumeIntegral<std::int64_t>();
      t.utc_offset_seconds = in.ConsumeIntegral<std::int32_t>();
      // Years 0 to 9999 and offsets under a day have a text form.
      if (t.unix_seconds < -62167219200 + 86400 || t.unix_seconds >= 253402300800 - 86400 ||
          t.utc_offset_seconds <= -86400 || t.utc_offset_seconds >= 86400) {
        must_fail = must_fail || !droppable;
      }
    } else {
      t.unix_seconds = in.ConsumeIntegralInRange<std::int64_t>(0, 4102444800);
      t.utc_offset_seconds = in.ConsumeIntegralInRange(-86399, 86399);
    }
    t.nanoseconds = in.ConsumeIntegralInRange(0, 999'999'999);
    return t;
  }

  report::Frame frame() {
    report::Frame f;
    f.function = text();
    f.filename = text();
    f.lineno = in.ConsumeIntegral<std::int64_t>();
    f.in_app = in.ConsumeBool();
    if (in.ConsumeBool()) f.pre_context = {text(), text()};
    f.context_line = text();
    if (in.ConsumeBool()) f.vars = map(0, false);
    return f;
  }

  report::Event event() {
    report::Event e;
    e.event_id = text(40);
    e.level = in.ConsumeBool() ? "info" : text(8);
    e.platform = "native";
    e.sdk.name = text(16);
    e.sdk.version = text(8);
    e.message = text(8192);
    e.tags = strings();
    e.extra = map(0, true);
    if (in.ConsumeBool()) e.contexts.emplace(text(16), map(0, true));
    if (in.ConsumeBool()) {
      report::Breadcrumb crumb;
      crumb.message = text();
      crumb.data = map(0, true);
      if (in.ConsumeBool()) crumb.timestamp = time(true);
      e.breadcrumbs.push_back(std::move(crumb));
    }
    if (in.ConsumeBool()) {
      report::Exception exception;
      exception.type = text(32);
      exception.value = text();
      report::Stacktrace stack;
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) stack.frames.push_back(frame());
      exception.stacktrace = std::move(stack);
      e.exception.push_back(std::move(exception));
    }
    if (in.ConsumeBool()) e.sdk_metadata.trace_propagation = strings();
    for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
      e.attachments.push_back({text(16), in.ConsumeBool() ? text(16) : std::string(), text(256)});
    }
    e.timestamp = time(false);
    return e;
  }
};

// Takes the line up to the next LF off `rest`.
std::string_view next_line(std::string_view& rest, std::string_view body) {
  const std::size_t feed = rest.find('\n');
  if (feed == std::string_view::npos) fail("a line without its LF", body);
  std::string_view line = rest.substr(0, feed);
  rest.remove_prefix(feed + 1);
  return line;
}

nlohmann::json parse_line(std::string_view line, std::string_view body) {
  nlohmann::json json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) fail("a header or document line is no JSON object", body);
  return json;
}

std::size_t item_length(const nlohmann::json& header, std::string_view type, std::string_view body) {
  if (!header.contains("type") || header["type"] != type) fail("wrong item type", body);
  if (!header.contains("length") || !header["length"].is_number_unsigned()) fail("item without a length", body);
  return header["length"].get<std::size_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const report::Dsn dsn = *report::parse_dsn("https://public:secret@o1.example.com:8443/a/42");
  FuzzedDataProvider in(data, size);
  Builder builder{in};
  report::Event event = builder.event();
  const std::size_t attachments = event.attachments.size();
  const std::vector<report::Attachment> sent = event.attachments;
  const std::string message = event.message;

  // Any instant the header can write; the event's own times are fuzzed.
  const report::TimePoint sent_at{1'709'647'629, 120'000'000, 3'600};
  std::expected<report::UploadRequest, report::Error> request = report::build_upload_request(event, dsn, sent_at);
  if (!request) {
    if (!builder.must_fail) fail("no request for an event that has a JSON form", request.error().text());
    return 0;
  }
  if (request->url != "https://o1.example.com:8443/a/api/42/envelope/") fail("wrong address", request->url);

  const std::string whole = test_support::body_bytes(request->body);
  const std::string_view body = whole;
  if (body.size() != request->body.size()) fail("the body is not as long as its size", body);
  std::string pieces;
  report::UploadBodyReader reader(request->body);
  std::string buffer(256, '\0');
  for (std::size_t got = 1; got != 0;) {
    const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, buffer.size());
    got = reader.read(buffer.data(), piece);
    if (got != piece && pieces.size() + got != body.size()) fail("a short piece before the end", body);
    pieces.append(buffer, 0, got);
    if (pieces.size() > body.size()) fail("more bytes in pieces than in one", body);
  }
  if (pieces != body) fail("the body read in pieces differs", body);

  std::string escaped;
  report::append_json_string(escaped, message);
  if (report::json_escaped_size(message) + 2 != escaped.size()) fail("the count differs from the writer", escaped);
  report::JsonStringStream stream(message);
  std::string streamed;
  for (std::size_t got = 1; got != 0;) {
    got = stream.read(buffer.data(), in.ConsumeIntegralInRange<std::size_t>(1, 13));
    streamed.append(buffer, 0, got);
  }
  if (streamed != std::string_view(escaped).substr(1, escaped.size() - 2)) fail("the stream differs from the writer", streamed);

  std::string_view rest = body;
  const nlohmann::json envelope_header = parse_line(next_line(rest, body), body);
  const nlohmann::json item_header = parse_line(next_line(rest, body), body);
  const std::string_view document = next_line(rest, body);
  if (item_length(item_header, "event", body) != document.size()) fail("length is not the document's size", body);
  const nlohmann::json parsed = parse_line(document, body);
  // The event as sent, fallback and all, with its message back.
  report::Event sent_event = event;
  sent_event.message = message;
  std::expected<std::string, report::Error> reference = report::write_event_document(sent_event);
  if (!reference || *reference != document) fail("the document is not the one-shot writer's", body);
  // The document leaves an empty event ID out; the envelope header writes it.
  if (envelope_header.value("dsn", "") != report::dsn_text(dsn)) fail("wrong dsn in the envelope header", body);
  if (envelope_header.value("event_id", "?") != parsed.value("event_id", "")) fail("event ids differ", body);

  if (attachments == 0 && !rest.empty()) fail("more than three lines for an event without attachments", body);
  for (const report::Attachment& attachment : sent) {
    const std::size_t length = item_length(parse_line(next_line(rest, body), body), "attachment", body);
    if (length != attachment.payload.size() || rest.size() < length + 1 || rest.substr(0, length) != attachment.payload ||
        rest[length] != '\n') {
      fail("attachment payload not framed by its length", body);
    }
    rest.remove_prefix(length + 1);
  }
  if (!rest.empty()) fail("bytes after the last item", body);
  return 0;
}
