#include "report/protocol/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/base/time_point.h"
#include "report/event/event.h"
#include "report/protocol/dsn.h"
#include "tests/support/body_bytes.h"

namespace report {
namespace {

using nlohmann::ordered_json;

const Dsn kDsn{"https", "pub", "", "o1.example.com", 443, "", "42"};
const Dsn kDsnWithSecret{"https", "pub", "s3cret", "o1.example.com", 443, "", "42"};
const TimePoint kSentAt{1'709'647'630, 0, 0};

Event message_event(std::string text) {
  Event event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.level = "info";
  event.message = std::move(text);
  event.platform = "native";
  event.sdk = {"logreport", "0.27.0", {"Environment", "Modules"}, {{"logreport", "0.27.0"}}};
  event.server_name = "build-host";
  event.contexts["os"]["name"] = Value("Linux");
  Breadcrumb crumb;
  crumb.message = "started";
  event.breadcrumbs.push_back(crumb);
  event.extra["attempt"] = Value(1);
  event.timestamp = TimePoint{1'709'647'629, 120'000'000, 0};
  return event;
}

std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = body.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(body.substr(begin, end - begin));
  }
  EXPECT_EQ(begin, body.size()) << "the envelope must end with a line feed";
  return lines;
}

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::string header(const UploadRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  ADD_FAILURE() << "no header " << name;
  return "";
}

TEST(UploadRequest, MessageEventIsThreeLinesWithTheDocumentAndItsByteLength) {
  // Multibyte text and characters that escape: length counts the bytes written.
  Event event = message_event("d\xc3\xa9j\xc3\xa0 vu \xe2\x9c\x93 <a&b>\nline two\n" +
                              std::string(200, '.'));
  std::expected<std::string, Error> document = write_event_document(event);
  ASSERT_TRUE(document);

  std::expected<UploadRequest, Error> request = build_upload_request(event, kDsnWithSecret, kSentAt);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->method, "POST");

  const std::vector<std::string> lines = lines_of(test_support::body_bytes(request->body));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"type\":\"event\",\"length\":" + std::to_string(document->size()) + "}");
  EXPECT_EQ(lines[2], *document);

  const ordered_json envelope_header = ordered_json::parse(lines[0]);
  EXPECT_EQ(keys_of(envelope_header),
            (std::vector<std::string>{"event_id", "sent_at", "dsn", "sdk"}));
  EXPECT_EQ(envelope_header["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(envelope_header["dsn"], "https://pub:s3cret@o1.example.com/42");
  EXPECT_EQ(envelope_header["sdk"].dump(), R"({"name":"logreport","version":"0.27.0"})");

  // The body holds the text now; the event must not keep a second copy.
  EXPECT_TRUE(event.message.empty());
  EXPECT_LT(event.message.capacity(), 200u);
}

// The envelope is sent at the time its caller gives, written in that
// time's own zone.
TEST(UploadRequest, SentAtIsTheTimeItIsGiven) {
  struct Case {
    TimePoint sent_at;
    std::string text;
  };
  const Case cases[] = {
      {{1'709'647'629, 120'000'000, 0}, "2024-03-05T14:07:09.12Z"},
      {{1'709'647'629, 5, 3'600}, "2024-03-05T15:07:09.000000005+01:00"},
      {{1'709'647'629, 0, -(9 * 3'600 + 30 * 60)}, "2024-03-05T04:37:09-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Event event = message_event("text");
    std::expected<UploadRequest, Error> request = build_upload_request(event, kDsn, c.sent_at);
    ASSERT_TRUE(request);
    EXPECT_EQ(ordered_json::parse(lines_of(test_support::body_bytes(request->body))[0])["sent_at"], c.text);
  }
}

TEST(UploadRequest, HeadersAuthenticateWithTheDsnKeys) {
  struct Case {
    const char* name;
    Dsn dsn;
    std::string auth;
  };
  const Case cases[] = {
      {"public key only", kDsn,
       "Sentry sentry_version=7, sentry_client=logreport/0.27.0, sentry_key=pub"},
      {"with secret", kDsnWithSecret,
       "Sentry sentry_version=7, sentry_client=logreport/0.27.0, sentry_key=pub, sentry_secret=s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event = message_event("text");
    std::expected<UploadRequest, Error> request = build_upload_request(event, c.dsn, kSentAt);
    ASSERT_TRUE(request);
    ASSERT_EQ(request->headers.size(), 3u);
    EXPECT_EQ(header(*request, "X-Sentry-Auth"), c.auth);
    EXPECT_EQ(header(*request, "Content-Type"), "application/x-sentry-envelope");
    const std::string auth = header(*request, "X-Sentry-Auth");
    const std::size_t client = auth.find("sentry_client=") + std::string("sentry_client=").size();
    EXPECT_EQ(header(*request, "User-Agent"), auth.substr(client, auth.find(',', client) - client));
    EXPECT_EQ(request->url, "https://o1.example.com/api/42/envelope/");
  }
}

TEST(EnvelopeAddress, FollowsTheDsn) {
  struct Case {
    const char* name;
    Dsn dsn;
    std::string address;
  };
  const Case cases[] = {
      {"https on 443", {"https", "k", "", "host", 443, "", "42"}, "https://host/api/42/envelope/"},
      {"https on another port", {"https", "k", "", "host", 8443, "", "42"},
       "https://host:8443/api/42/envelope/"},
      {"http on 80", {"http", "k", "", "host", 80, "", "42"}, "http://host/api/42/envelope/"},
      {"http on 443", {"http", "k", "", "host", 443, "", "42"}, "http://host:443/api/42/envelope/"},
      {"path prefix", {"https", "k", "", "host", 443, "/sentry", "42"},
       "https://host/sentry/api/42/envelope/"},
      {"nested prefix", {"https", "k", "", "host", 443, "/a/b c", "42"},
       "https://host/a/b%20c/api/42/envelope/"},
      {"IPv6 host", {"http", "k", "", "::1", 9000, "", "42"}, "http://[::1]:9000/api/42/envelope/"},
      {"IPv6 zone", {"http", "k", "", "fe80::1%eth0", 80, "", "7"},
       "http://[fe80::1%25eth0]/api/7/envelope/"},
      {"blank in project id", {"https", "k", "", "host", 443, "", "4 2"},
       "https://host/api/4%202/envelope/"},
      {"percent, query and fragment signs", {"https", "k", "", "host", 443, "/p?x", "1%#"},
       "https://host/p%3Fx/api/1%25%23/envelope/"},
      {"non-ASCII and sub-delims", {"https", "k", "", "h\xc3\xa9", 443, "", "a+b:c@d"},
       "https://h%C3%A9/api/a+b:c@d/envelope/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envelope_address(c.dsn), c.address);
  }
}

// Header lines placed in front of a small document, whatever room was left.
TEST(BuildEnvelope, WritesHeaderLinesAndItems) {
  const TimePoint sent_at{1'709'647'629, 120'000'000, 0};
  const std::string sent = "\"sent_at\":\"2024-03-05T14:07:09.12Z\"";
  const std::string sdk = "\"sdk\":{\"name\":\"logreport\",\"version\":\"0.27.0\"}";
  const std::string id = "{\"event_id\":\"0123456789abcdef0123456789abcdef\",";
  const std::string dsn = "\"dsn\":\"https://pub@o1.example.com/42\"";

  Event plain = message_event("x");
  Event traced = plain;
  traced.sdk_metadata.trace_propagation = {{"trace_id", "t1"}, {"public_key", "<k>"}};
  Event transaction = plain;
  transaction.type = "transaction";
  Event check_in = plain;
  check_in.type = "check_in";
  Event other = plain;
  other.type = "feedback";
  Event with_files = plain;
  with_files.attachments = {{"a.txt", "text/plain", "hi\n"}, {"b.bin", "", std::string("\0\n", 2)}};

  struct Case {
    const char* name;
    const Event& event;
    std::string expected;
  };
  const std::string doc = "{\"x\":1}";
  const Case cases[] = {
      {"message event", plain,
       id + sent + "," + dsn + "," + sdk + "}\n{\"type\":\"event\",\"length\":7}\n" + doc + "\n"},
      {"trace sorted and escaped", traced,
       id + sent + "," + dsn + "," + sdk +
           ",\"trace\":{\"public_key\":\"\\u003ck\\u003e\",\"trace_id\":\"t1\"}}\n"
           "{\"type\":\"event\",\"length\":7}\n" + doc + "\n"},
      {"transaction", transaction,
       id + sent + "," + dsn + "," + sdk + "}\n{\"type\":\"transaction\",\"length\":7}\n" + doc + "\n"},
      {"check-in", check_in,
       id + sent + "," + dsn + "," + sdk + "}\n{\"type\":\"check_in\",\"length\":7}\n" + doc + "\n"},
      {"other types are events", other,
       id + sent + "," + dsn + "," + sdk + "}\n{\"type\":\"event\",\"length\":7}\n" + doc + "\n"},
      {"attachments", with_files,
       id + sent + "," + dsn + "," + sdk + "}\n{\"type\":\"event\",\"length\":7}\n" + doc + "\n" +
           "{\"type\":\"attachment\",\"length\":3,\"filename\":\"a.txt\",\"content_type\":\"text/plain\"}\nhi\n\n" +
           "{\"type\":\"attachment\",\"length\":2,\"filename\":\"b.bin\"}\n" + std::string("\0\n\n", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<UploadBody, Error> envelope = build_envelope(c.event, kDsn, sent_at, EventBody(doc));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(test_support::body_bytes(*envelope), c.expected);
    EXPECT_EQ(envelope->size(), c.expected.size());
  }
  // The same document with its text escaped as the body is read.
  std::expected<UploadBody, Error> split =
      build_envelope(plain, kDsn, sent_at, EventBody("{\"x\":\"", JsonText("<\n\xe9"), "\"}"));
  ASSERT_TRUE(split);
  EXPECT_EQ(test_support::body_bytes(*split), id + sent + "," + dsn + "," + sdk +
                                    "}\n{\"type\":\"event\",\"length\":22}\n{\"x\":\"\\u003c\\n\\ufffd\"}\n");

  // RFC 3339 has no year 10000.
  EXPECT_FALSE(build_envelope(plain, kDsn, TimePoint{253'402'300'800, 0, 0}, EventBody(doc)));
}

// Random text with a taste for what the escaper handles specially.
std::string random_text(std::mt19937_64& random, std::size_t pieces) {
  static constexpr std::string_view kPieces[] = {"\"", "\\", "\n", "\x01", "<", "&", "\xc3\xa9", "\xe2\x82\xac",
                                                 "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xed\xa0\x80", "\xe9"};
  std::string text;
  for (std::size_t n = 0; n < pieces; ++n) {
    if (random() % 3 == 0) {
      text.append(random() % 100, static_cast<char>('a' + random() % 26));
    } else {
      text += kPieces[random() % std::size(kPieces)];
    }
  }
  return text;
}

// libcurl reads the body in pieces of its choosing, and seeks back to the
// start to send it again after a 307 or 308: every way of reading must give
// the envelope of the one-shot document writer, byte for byte, and the
// length the header announces.
TEST(UploadBody, EveryPieceSizeAndSeekReadsTheEnvelopeOfTheDocumentWriter) {
  std::mt19937_64 random(20261220);
  std::vector<std::string> texts = {"", "x", std::string(70'000, '\x1b')};
  for (int n = 0; n < 40; ++n) texts.push_back(random_text(random, random() % 200));
  texts.push_back(random_text(random, 9000));

  for (const std::string& text : texts) {
    SCOPED_TRACE("message of " + std::to_string(text.size()) + " bytes");
    Event event = message_event(text);
    event.attachments = {{"a.txt", "", "attached\n"}};
    std::expected<std::string, Error> document = write_event_document(event);
    ASSERT_TRUE(document);
    std::expected<UploadRequest, Error> request = build_upload_request(event, kDsn, kSentAt);
    ASSERT_TRUE(request);
    const UploadBody& body = request->body;

    std::string first_line(body.size(), '\0');
    first_line.resize(UploadBodyReader(body).read(first_line.data(), first_line.size()));
    first_line.resize(first_line.find('\n') + 1);
    const std::string expected = first_line + "{\"type\":\"event\",\"length\":" +
                                 std::to_string(document->size()) + "}\n" + *document +
                                 "\n{\"type\":\"attachment\",\"length\":9,\"filename\":\"a.txt\"}\nattached\n\n";
    ASSERT_EQ(body.size(), expected.size());

    for (std::size_t piece : {1u, 2u, 3u, 5u, 6u, 7u, 13u, 472u, 4096u, 65539u}) {
      UploadBodyReader reader(body);
      std::string read;
      std::string buffer(piece, '\0');
      for (std::size_t got; (got = reader.read(buffer.data(), piece)) != 0;) read.append(buffer, 0, got);
      ASSERT_TRUE(read == expected) << "in pieces of " << piece;
    }

    UploadBodyReader reader(body);
    const std::size_t message_at = expected.find(",\"message\":\"") + 12;
    for (std::size_t offset : {std::size_t{0}, message_at - 1, message_at, message_at + text.size() / 2,
                               expected.size() - 3, expected.size(), std::size_t{1}}) {
      ASSERT_TRUE(reader.seek(offset)) << offset;
      std::string rest(expected.size(), '\0');
      rest.resize(reader.read(rest.data(), 1 + random() % 5));
      const std::size_t before = rest.size();
      rest.resize(before + expected.size());
      rest.resize(before + reader.read(rest.data() + before, expected.size()));
      ASSERT_TRUE(rest == expected.substr(offset)) << "from offset " << offset;
    }
    EXPECT_FALSE(reader.seek(expected.size() + 1));
  }
}

// A huge message reads as the one-shot writer's document: in pieces that
// end anywhere, after a seek into it, and when the reader goes back to the
// start halfway through.
TEST(UploadBody, HugeMessageReadsTheSameBytesAfterSeeks) {
  std::mt19937_64 random(7);
  std::string text;
  while (text.size() < (9u << 20)) text += random_text(random, 200);
  Event event = message_event(text);
  std::expected<std::string, Error> document = write_event_document(event);
  ASSERT_TRUE(document);
  std::expected<UploadRequest, Error> request = build_upload_request(event, kDsn, kSentAt);
  ASSERT_TRUE(request);
  const std::string body = test_support::body_bytes(request->body);
  ASSERT_EQ(body.size(), request->body.size());
  const std::size_t document_at = body.find("}\n{\"breadcrumbs\"") + 2;
  ASSERT_TRUE(body.substr(document_at, document->size()) == *document) << "not the one-shot writer's document";

  for (std::size_t piece : {std::size_t{65536}, std::size_t{(1u << 20) + 3}, std::size_t{7777}}) {
    UploadBodyReader reader(request->body);
    std::string read;
    std::string buffer(piece, '\0');
    bool went_back = false;
    for (std::size_t got; (got = reader.read(buffer.data(), piece)) != 0;) {
      read.append(buffer, 0, got);
      // Halfway through, back to the start, as a redirect does.
      if (!went_back && read.size() >= body.size() / 2) {
        went_back = true;
        ASSERT_TRUE(reader.seek(0));
        read.clear();
        read.reserve(body.size());
        for (std::size_t again; read.size() < body.size() / 3 && (again = reader.read(buffer.data(), piece)) != 0;) {
          read.append(buffer, 0, again);
        }
      }
    }
    ASSERT_TRUE(read == body) << "in pieces of " << piece;
  }
  UploadBodyReader reader(request->body);
  ASSERT_TRUE(reader.seek(body.size() / 2));
  std::string rest(body.size(), '\0');
  rest.resize(reader.read(rest.data(), rest.size()));
  EXPECT_TRUE(rest == body.substr(body.size() / 2));
}

TEST(EncodeEventBody, DropsBreadcrumbsContextsAndExtraWhenTheDocumentFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Event bad_extra = message_event("text");
  bad_extra.extra["ratio"] = Value(nan);
  Event bad_context = message_event("text");
  bad_context.contexts["device"]["battery"] = Value(std::numeric_limits<double>::infinity());

  for (Event* event : {&bad_extra, &bad_context}) {
    std::expected<UploadRequest, Error> request = build_upload_request(*event, kDsn, kSentAt);
    ASSERT_TRUE(request);
    const std::vector<std::string> lines = lines_of(test_support::body_bytes(request->body));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "{\"type\":\"event\",\"length\":" + std::to_string(lines[2].size()) + "}");

    const ordered_json document = ordered_json::parse(lines[2]);
    EXPECT_FALSE(document.contains("breadcrumbs"));
    EXPECT_FALSE(document.contains("contexts"));
    EXPECT_EQ(document["message"], "text");
    ASSERT_EQ(keys_of(document["extra"]), std::vector<std::string>{"info"});
    const std::string note = document["extra"]["info"];
    const std::string lead =
        "Could not encode original event as JSON. Succeeded by removing Breadcrumbs, Contexts and "
        "Extra. Please verify the data you attach to the scope. Error: ";
    EXPECT_EQ(note.substr(0, lead.size()), lead);
    EXPECT_GT(note.size(), lead.size()) << "the writer's error text is missing";
    // The record itself carries what was sent.
    EXPECT_TRUE(event->breadcrumbs.empty());
    EXPECT_TRUE(event->contexts.empty());
  }
}

// The fallback is decided on the document without its message, so a huge
// message arrives whole, and escaped as the writer escapes it, whether the
// first document fails or not.
TEST(EncodeEventBody, HugeMessageArrivesWholeThroughTheFallback) {
  std::string text;
  for (int n = 0; text.size() < (20u << 20); ++n) {
    text += n % 3 == 0 ? "\x01\"<a>&amp;\\\t\x1b[31m \xc3\xa9\n" : "2026-12-20 INFO worker served request\n";
  }
  Event plain = message_event(text);
  Event bad_extra = message_event(text);
  bad_extra.extra["ratio"] = Value(std::numeric_limits<double>::quiet_NaN());

  for (Event* event : {&plain, &bad_extra}) {
    std::optional<EventBody> body = encode_event_body(*event);
    ASSERT_TRUE(body);
    const std::size_t counted = body->size();
    const std::string written = test_support::document_bytes(std::move(*body));
    EXPECT_EQ(written.size(), counted);
    const ordered_json document = ordered_json::parse(written);
    EXPECT_TRUE(document["message"] == text) << "the message was changed";
    EXPECT_EQ(keys_of(document["extra"]),
              std::vector<std::string>{event == &plain ? "attempt" : "info"});
    EXPECT_EQ(document.contains("breadcrumbs"), event == &plain);

    // The same record written from an intact copy of the text.
    Event reference = message_event(text);
    reference.breadcrumbs = event->breadcrumbs;
    reference.contexts = event->contexts;
    reference.extra = event->extra;
    std::expected<std::string, Error> reference_document = write_event_document(reference);
    ASSERT_TRUE(reference_document);
    EXPECT_TRUE(written == *reference_document)
        << "the document differs from one written from an intact copy";
  }
}

TEST(EncodeEventBody, NoRequestWhenTheSecondDocumentFailsToo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Event frame_vars = message_event("");
  Frame frame;
  frame.vars["x"] = Value(nan);
  Exception exception;
  exception.type = "E";
  exception.stacktrace = Stacktrace{{frame}, {}};
  frame_vars.exception.push_back(exception);
  frame_vars.extra["y"] = Value(nan);
  Event check_in = message_event("text");
  check_in.type = "check_in";
  check_in.check_in = CheckIn{"id", "slug", "ok", nan};
  Event timestamp = message_event("text");
  timestamp.timestamp = TimePoint{253'402'300'800, 0, 0};

  for (Event* event : {&frame_vars, &check_in, &timestamp}) {
    EXPECT_FALSE(encode_event_body(*event));
    EXPECT_FALSE(build_upload_request(*event, kDsn, kSentAt));
  }
}

}  // namespace
}  // namespace report
