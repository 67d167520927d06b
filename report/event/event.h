// The event record, the one record the client sends, and its JSON document.
// Every record lists its fields in the order the document writes them.
//
//   Event event;
//   event.level = "info";
//   event.message = std::move(text);
//   std::expected<std::string, Error> document = write_event_document(event);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/base/error.h"
#include "report/base/time_point.h"
#include "report/base/value.h"

namespace report {

struct SdkPackage {
  std::string name;
  std::string version;
};

struct Sdk {
  std::string name;
  std::string version;
  std::vector<std::string> integrations;  // sorted by byte value
  std::vector<SdkPackage> packages;
};

struct User {
  std::string id;
  std::string email;
  std::string ip_address;
  std::string username;
  std::string name;
  std::string segment;
  StringMap data;
};

// True when the six texts are empty and `data` has no entries.
bool user_is_empty(const User& user) noexcept;

struct Request {
  std::string url;
  std::string method;
  std::string data;
  std::string query_string;
  std::string cookies;
  StringMap headers;
  StringMap env;
};

struct Mechanism {
  std::string type;
  std::string description;
  std::string help_link;
  std::optional<bool> handled;
  ValueMap data;
};

struct Frame {
  std::string function;
  std::string symbol;
  std::string module;
  std::string filename;
  std::string abs_path;
  std::int64_t lineno = 0;
  std::int64_t colno = 0;
  std::vector<std::string> pre_context;
  std::string context_line;
  std::vector<std::string> post_context;
  bool in_app = false;  // always written
  ValueMap vars;
  std::string package;
  std::string instruction_addr;
  std::string addr_mode;
  std::string symbol_addr;
  std::string image_addr;
  std::string platform;
  bool stack_start = false;
};

struct Stacktrace {
  std::vector<Frame> frames;  // outermost call first
  std::vector<std::uint64_t> frames_omitted;
};

struct Exception {
  std::string type;
  std::string value;
  std::string module;
  std::uint64_t thread_id = 0;
  std::optional<Stacktrace> stacktrace;
  std::optional<Mechanism> mechanism;
};

struct Thread {
  std::string id;
  std::string name;
  std::optional<Stacktrace> stacktrace;
  bool crashed = false;
  bool current = false;
};

struct Breadcrumb {
  std::string type;
  std::string category;
  std::string message;
  ValueMap data;
  std::string level;
  std::optional<TimePoint> timestamp;
};

struct Span {
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string name;
  std::string op;
  std::string description;
  std::string status;
  StringMap tags;
  std::optional<TimePoint> start_timestamp;
  std::optional<TimePoint> timestamp;
  ValueMap data;
};

struct TransactionInfo {
  std::string source;
};

struct CheckIn {
  std::string check_in_id;
  std::string monitor_slug;
  std::string status;
  double duration = 0;  // seconds
};

struct MonitorConfig {
  ValueMap schedule;
  std::int64_t checkin_margin = 0;
  std::int64_t max_runtime = 0;
  std::string timezone;
};

struct DebugImage {
  std::string type;
  std::string image_addr;
  std::int64_t image_size = 0;
  std::string debug_id;
  std::string debug_file;
  std::string code_id;
  std::string code_file;
  std::string image_vmaddr;
  std::string arch;
  std::string uuid;
};

struct SdkInfo {
  std::string sdk_name;
  std::int64_t version_major = 0;
  std::int64_t version_minor = 0;
  std::int64_t version_patchlevel = 0;
};

struct DebugMeta {
  std::optional<SdkInfo> sdk_info;
  std::vector<DebugImage> images;
};

// A file sent beside the event as an envelope item of its own; never part of
// the document.
struct Attachment {
  std::string filename;
  std::string content_type;
  std::string payload;
};

// Data about the client that travels outside the document: the trace
// propagation entries go into the envelope header.
struct SdkMetadata {
  StringMap trace_propagation;
  bool trace_frozen = false;
};

using ContextMap = std::map<std::string, ValueMap, std::less<>>;

struct Event {
  std::vector<Breadcrumb> breadcrumbs;
  ContextMap contexts;
  std::string dist;
  std::string environment;
  std::string event_id;
  ValueMap extra;
  std::vector<std::string> fingerprint;
  std::string level;
  std::string message;
  std::string platform;
  std::string release;
  Sdk sdk;  // always written
  std::string server_name;
  std::vector<Thread> threads;
  StringMap tags;
  std::optional<TimePoint> timestamp;  // written last in the error/message form
  std::string transaction;
  User user;  // always written, as {} when empty
  std::string logger;
  StringMap modules;
  std::optional<Request> request;
  std::vector<Exception> exception;
  std::optional<DebugMeta> debug_meta;
  std::vector<Attachment> attachments;
  std::string type;  // "", "transaction" or "check_in": chooses the form
  std::optional<TimePoint> start_timestamp;
  std::vector<Span> spans;
  std::optional<TransactionInfo> transaction_info;
  std::optional<CheckIn> check_in;
  std::optional<MonitorConfig> monitor_config;
  SdkMetadata sdk_metadata;
};

// What `type` makes of an event: its document's form, its envelope item's
// type, and whether sampling and the before-send hook apply to it.
enum class EventKind { kError, kTransaction, kCheckIn };

// "transaction" and "check_in" are kinds of their own; every other type,
// the empty one of a message or error event included, is kError.
EventKind event_kind(const Event& event) noexcept;

// Appends the event's JSON document to `out` in one pass. On failure (a NaN
// or infinite number, a time RFC 3339 cannot express) `out` is left as it was
// and the writer's error is returned. Only reads the event.
[[nodiscard]] std::expected<void, Error> append_event_document(std::string& out, const Event& event);

// The same document with its message left out: every other byte is
// appended, the message's quotes included, and `message_at` is set to the
// offset in `out` between those quotes, where the escaped text
// (json_escaped_size, JsonStringStream) belongs; npos when the document has
// no message. A text always has a JSON form, so this fails exactly when
// append_event_document would.
[[nodiscard]] std::expected<void, Error> append_event_document_frame(std::string& out, const Event& event,
                                                                     std::size_t& message_at);

// The document as a string of its own.
[[nodiscard]] std::expected<std::string, Error> write_event_document(const Event& event);

}  // namespace report
