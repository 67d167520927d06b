/*
 * Turns an Event into the JSON document that goes into an envelope. The event's type picks one of
 * three forms: transaction, check-in, or the error form for everything else. A single JsonWriter
 * is handed down from the form through the nested record writers, which append straight to the
 * caller's string. The record writers don't check for errors; the writer remembers a failure, and
 * append_document looks at it once at the end and cuts the string back to its earlier length. Most
 * keys go through small helpers that leave out empty values, so a key written directly is one that
 * must appear even when its value is empty or false.
 */
#include "report/event/event.h"

#include <string_view>

#include "report/json/json_writer.h"

namespace report {
namespace {

// The zero time point, 0001-01-01T00:00:00Z, means unset just as an absent one.
constexpr std::int64_t kYearOneUnixSeconds = -62'135'596'800;

// Both fields have to match for a time to count as unset: the year-one second with nanoseconds 0
// is unset, while the same second with nanoseconds 1 is a real time and gets written.
bool is_set(const std::optional<TimePoint>& time) {
  return time && !(time->unix_seconds == kYearOneUnixSeconds && time->nanoseconds == 0);
}

// Writers of one key each; all but the *_always ones leave out an empty value.

void text_key(JsonWriter& json, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  json.key(name);
  json.string(text);
}

// Zero is treated as "not given", so a reader of the document can't tell the two apart. Negative
// numbers are written. A field whose zero carries meaning must not go through here.
void integer_key(JsonWriter& json, std::string_view name, std::int64_t number) {
  if (number == 0) return;
  json.key(name);
  json.integer(number);
}

void unsigned_key(JsonWriter& json, std::string_view name, std::uint64_t number) {
  if (number == 0) return;
  json.key(name);
  json.unsigned_integer(number);
}

// Since false leaves the key out, a flag written here is always true. Fields where false has to be
// visible, such as in_app and handled, write their key directly instead.
void boolean_key(JsonWriter& json, std::string_view name, bool flag) {
  if (!flag) return;
  json.key(name);
  json.boolean(flag);
}

// The dereference relies on is_set having rejected an absent time first.
void time_key(JsonWriter& json, std::string_view name, const std::optional<TimePoint>& time) {
  if (!is_set(time)) return;
  json.key(name);
  json.time(*time);
}

// Only an empty list drops the key. Empty strings inside the list are kept, so a blank source line
// in a frame's pre_context still holds its place among the others.
void texts_key(JsonWriter& json, std::string_view name, const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  json.key(name);
  json.begin_array();
  for (const std::string& text : texts) json.string(text);
  json.end_array();
}

// The omission rule applies to the map as a whole: an entry with empty text is still written, as
// "name":"".
void string_map_key(JsonWriter& json, std::string_view name, const StringMap& map) {
  if (map.empty()) return;
  json.key(name);
  json.begin_object();
  for (const auto& [entry, text] : map) {
    json.key(entry);
    json.string(text);
  }
  json.end_object();
}

// Writes the braces even for an empty map, because it is called after a key that is already out
// and needs a value. A value without a JSON form makes the writer fail here; nothing is reported
// at this point, and append_document picks it up.
void value_map(JsonWriter& json, const ValueMap& map) {
  json.begin_object();
  for (const auto& [entry, item] : map) {
    json.key(entry);
    json.value(item);
  }
  json.end_object();
}

void value_map_key(JsonWriter& json, std::string_view name, const ValueMap& map) {
  if (map.empty()) return;
  json.key(name);
  value_map(json, map);
}

// A list of records, each written by `write` (an object per entry).
template <typename Record, typename Write>
void records_key(JsonWriter& json, std::string_view name, const std::vector<Record>& records,
                 Write write) {
  if (records.empty()) return;
  json.key(name);
  json.begin_array();
  for (const Record& record : records) write(json, record);
  json.end_array();
}

// An optional record, written by `write` when present.
template <typename Record, typename Write>
void optional_key(JsonWriter& json, std::string_view name, const std::optional<Record>& record,
                  Write write) {
  // Presence alone decides. A record that is present but has nothing set still yields its key with
  // an empty object, for example "request":{}.
  if (!record) return;
  json.key(name);
  write(json, *record);
}

void write_sdk(JsonWriter& json, const Sdk& sdk) {
  json.begin_object();
  text_key(json, "name", sdk.name);
  text_key(json, "version", sdk.version);
  texts_key(json, "integrations", sdk.integrations);
  // The lambda's `w` is the same writer as `json`, passed back by records_key, so the packages
  // land inside the open sdk object.
  records_key(json, "packages", sdk.packages, [](JsonWriter& w, const SdkPackage& package) {
    w.begin_object();
    text_key(w, "name", package.name);
    text_key(w, "version", package.version);
    w.end_object();
  });
  json.end_object();
}

void write_user(JsonWriter& json, const User& user) {
  json.begin_object();
  text_key(json, "id", user.id);
  text_key(json, "email", user.email);
  text_key(json, "ip_address", user.ip_address);
  text_key(json, "username", user.username);
  text_key(json, "name", user.name);
  text_key(json, "segment", user.segment);
  string_map_key(json, "data", user.data);
  json.end_object();
}

void write_request(JsonWriter& json, const Request& request) {
  json.begin_object();
  text_key(json, "url", request.url);
  text_key(json, "method", request.method);
  text_key(json, "data", request.data);
  text_key(json, "query_string", request.query_string);
  text_key(json, "cookies", request.cookies);
  string_map_key(json, "headers", request.headers);
  string_map_key(json, "env", request.env);
  json.end_object();
}

void write_frame(JsonWriter& json, const Frame& frame) {
  json.begin_object();
  text_key(json, "function", frame.function);
  text_key(json, "symbol", frame.symbol);
  text_key(json, "module", frame.module);
  text_key(json, "filename", frame.filename);
  text_key(json, "abs_path", frame.abs_path);
  integer_key(json, "lineno", frame.lineno);
  integer_key(json, "colno", frame.colno);
  texts_key(json, "pre_context", frame.pre_context);
  text_key(json, "context_line", frame.context_line);
  texts_key(json, "post_context", frame.post_context);
  // Written even when false, unlike stack_start below, so each frame states explicitly whether it
  // belongs to the application.
  json.key("in_app");
  json.boolean(frame.in_app);
  value_map_key(json, "vars", frame.vars);
  text_key(json, "package", frame.package);
  text_key(json, "instruction_addr", frame.instruction_addr);
  text_key(json, "addr_mode", frame.addr_mode);
  text_key(json, "symbol_addr", frame.symbol_addr);
  text_key(json, "image_addr", frame.image_addr);
  text_key(json, "platform", frame.platform);
  boolean_key(json, "stack_start", frame.stack_start);
  json.end_object();
}

void write_stacktrace(JsonWriter& json, const Stacktrace& stacktrace) {
  json.begin_object();
  records_key(json, "frames", stacktrace.frames, write_frame);
  // The indexes are plain numbers, which neither texts_key nor records_key can write, so the same
  // empty check and array are spelled out here.
  if (!stacktrace.frames_omitted.empty()) {
    json.key("frames_omitted");
    json.begin_array();
    for (std::uint64_t index : stacktrace.frames_omitted) json.unsigned_integer(index);
    json.end_array();
  }
  json.end_object();
}

void write_mechanism(JsonWriter& json, const Mechanism& mechanism) {
  json.begin_object();
  text_key(json, "type", mechanism.type);
  text_key(json, "description", mechanism.description);
  text_key(json, "help_link", mechanism.help_link);
  // Three states are kept apart: unset leaves the key out, while true and false are both written.
  // boolean_key would merge unset with false.
  if (mechanism.handled) {
    json.key("handled");
    json.boolean(*mechanism.handled);
  }
  value_map_key(json, "data", mechanism.data);
  json.end_object();
}

void write_exception(JsonWriter& json, const Exception& exception) {
  json.begin_object();
  text_key(json, "type", exception.type);
  text_key(json, "value", exception.value);
  text_key(json, "module", exception.module);
  unsigned_key(json, "thread_id", exception.thread_id);
  optional_key(json, "stacktrace", exception.stacktrace, write_stacktrace);
  optional_key(json, "mechanism", exception.mechanism, write_mechanism);
  json.end_object();
}

void write_thread(JsonWriter& json, const Thread& thread) {
  json.begin_object();
  text_key(json, "id", thread.id);
  text_key(json, "name", thread.name);
  optional_key(json, "stacktrace", thread.stacktrace, write_stacktrace);
  boolean_key(json, "crashed", thread.crashed);
  boolean_key(json, "current", thread.current);
  json.end_object();
}

void write_breadcrumb(JsonWriter& json, const Breadcrumb& breadcrumb) {
  json.begin_object();
  text_key(json, "type", breadcrumb.type);
  text_key(json, "category", breadcrumb.category);
  text_key(json, "message", breadcrumb.message);
  value_map_key(json, "data", breadcrumb.data);
  text_key(json, "level", breadcrumb.level);
  time_key(json, "timestamp", breadcrumb.timestamp);
  json.end_object();
}

void write_span(JsonWriter& json, const Span& span) {
  json.begin_object();
  text_key(json, "trace_id", span.trace_id);
  text_key(json, "span_id", span.span_id);
  text_key(json, "parent_span_id", span.parent_span_id);
  text_key(json, "name", span.name);
  text_key(json, "op", span.op);
  text_key(json, "description", span.description);
  text_key(json, "status", span.status);
  string_map_key(json, "tags", span.tags);
  time_key(json, "start_timestamp", span.start_timestamp);
  time_key(json, "timestamp", span.timestamp);
  value_map_key(json, "data", span.data);
  json.end_object();
}

void write_transaction_info(JsonWriter& json, const TransactionInfo& info) {
  json.begin_object();
  text_key(json, "source", info.source);
  json.end_object();
}

void write_check_in(JsonWriter& json, const CheckIn& check_in) {
  json.begin_object();
  text_key(json, "check_in_id", check_in.check_in_id);
  text_key(json, "monitor_slug", check_in.monitor_slug);
  text_key(json, "status", check_in.status);
  if (check_in.duration != 0) {
    json.key("duration");
    json.number(check_in.duration);
  }
  json.end_object();
}

void write_monitor_config(JsonWriter& json, const MonitorConfig& config) {
  json.begin_object();
  value_map_key(json, "schedule", config.schedule);
  integer_key(json, "checkin_margin", config.checkin_margin);
  integer_key(json, "max_runtime", config.max_runtime);
  text_key(json, "timezone", config.timezone);
  json.end_object();
}

void write_debug_image(JsonWriter& json, const DebugImage& image) {
  json.begin_object();
  text_key(json, "type", image.type);
  text_key(json, "image_addr", image.image_addr);
  integer_key(json, "image_size", image.image_size);
  text_key(json, "debug_id", image.debug_id);
  text_key(json, "debug_file", image.debug_file);
  text_key(json, "code_id", image.code_id);
  text_key(json, "code_file", image.code_file);
  text_key(json, "image_vmaddr", image.image_vmaddr);
  text_key(json, "arch", image.arch);
  text_key(json, "uuid", image.uuid);
  json.end_object();
}

// The zero rule of integer_key shows in versions: 13.0.2 gives version_major 13 and
// version_patchlevel 2 but no version_minor.
void write_sdk_info(JsonWriter& json, const SdkInfo& info) {
  json.begin_object();
  text_key(json, "sdk_name", info.sdk_name);
  integer_key(json, "version_major", info.version_major);
  integer_key(json, "version_minor", info.version_minor);
  integer_key(json, "version_patchlevel", info.version_patchlevel);
  json.end_object();
}

void write_debug_meta(JsonWriter& json, const DebugMeta& meta) {
  json.begin_object();
  optional_key(json, "sdk_info", meta.sdk_info, write_sdk_info);
  records_key(json, "images", meta.images, write_debug_image);
  json.end_object();
}

// Only an empty set of contexts drops the key. A single context without entries keeps its name and
// is written as {}.
void contexts_key(JsonWriter& json, const ContextMap& contexts) {
  if (contexts.empty()) return;
  json.key("contexts");
  json.begin_object();
  for (const auto& [name, context] : contexts) {
    json.key(name);
    value_map(json, context);
  }
  json.end_object();
}

// The keys from `breadcrumbs` to `debug_meta`, which both the error/message
// and the transaction form write in this order; the caller writes the rest.
// With `message_at`, a message is left as a placeholder whose offset is
// stored there.
void write_common_keys(JsonWriter& json, const Event& event, std::size_t* message_at) {
  records_key(json, "breadcrumbs", event.breadcrumbs, write_breadcrumb);
  contexts_key(json, event.contexts);
  text_key(json, "dist", event.dist);
  text_key(json, "environment", event.environment);
  text_key(json, "event_id", event.event_id);
  value_map_key(json, "extra", event.extra);
  texts_key(json, "fingerprint", event.fingerprint);
  text_key(json, "level", event.level);
  // An empty message leaves *message_at untouched, so the caller has to set it beforehand. The
  // other branch then handles both the plain write and the empty message, which text_key leaves
  // out.
  if (message_at != nullptr && !event.message.empty()) {
    json.key("message");
    *message_at = json.string_placeholder();
  } else {
    text_key(json, "message", event.message);
  }
  text_key(json, "platform", event.platform);
  text_key(json, "release", event.release);
  // The key is written without a check, so an sdk with nothing set appears as "sdk":{}. The user
  // below follows the same rule.
  json.key("sdk");
  write_sdk(json, event.sdk);
  text_key(json, "server_name", event.server_name);
  records_key(json, "threads", event.threads, write_thread);
  string_map_key(json, "tags", event.tags);
  text_key(json, "transaction", event.transaction);
  json.key("user");
  write_user(json, event.user);
  text_key(json, "logger", event.logger);
  string_map_key(json, "modules", event.modules);
  optional_key(json, "request", event.request, write_request);
  records_key(json, "exception", event.exception, write_exception);
  optional_key(json, "debug_meta", event.debug_meta, write_debug_meta);
}

// The type, spans, transaction_info and start_timestamp are not part of this form; values set in
// them on an error event don't reach the document.
void write_error_form(JsonWriter& json, const Event& event, std::size_t* message_at) {
  json.begin_object();
  write_common_keys(json, event, message_at);
  optional_key(json, "check_in", event.check_in, write_check_in);
  optional_key(json, "monitor_config", event.monitor_config, write_monitor_config);
  time_key(json, "timestamp", event.timestamp);
  json.end_object();
}

void write_transaction_form(JsonWriter& json, const Event& event, std::size_t* message_at) {
  json.begin_object();
  write_common_keys(json, event, message_at);
  text_key(json, "type", event.type);
  records_key(json, "spans", event.spans, write_span);
  optional_key(json, "transaction_info", event.transaction_info, write_transaction_info);
  optional_key(json, "check_in", event.check_in, write_check_in);
  optional_key(json, "monitor_config", event.monitor_config, write_monitor_config);
  time_key(json, "start_timestamp", event.start_timestamp);
  time_key(json, "timestamp", event.timestamp);
  json.end_object();
}

// A document of its own: the check-in with the event's release and
// environment. Its first three keys are always written.
void write_check_in_form(JsonWriter& json, const Event& event) {
  // Stands in when the event has no check-in, so the three fixed keys can be written from a
  // default CheckIn. Being static, it also lets both branches below bind by reference without
  // copying the event's check-in.
  static const CheckIn kNoCheckIn;
  const CheckIn& check_in = event.check_in ? *event.check_in : kNoCheckIn;
  json.begin_object();
  json.key("check_in_id");
  json.string(check_in.check_in_id);
  json.key("monitor_slug");
  json.string(check_in.monitor_slug);
  json.key("status");
  json.string(check_in.status);
  if (check_in.duration != 0) {
    json.key("duration");
    json.number(check_in.duration);
  }
  text_key(json, "release", event.release);
  text_key(json, "environment", event.environment);
  optional_key(json, "monitor_config", event.monitor_config, write_monitor_config);
  json.end_object();
}

// Both document writers: the whole document, or with `message_at` the
// document with a placeholder for the message.
std::expected<void, Error> append_document(std::string& out, const Event& event, std::size_t* message_at) {
  // The string may already hold something, such as the room for header lines that
  // encode_event_body leaves. With 300 bytes of room, a failed write cuts the string back to 300,
  // so the second attempt after the fallback starts at the same offset.
  const std::size_t original_size = out.size();
  JsonWriter json(out);
  // There is no default case: a new EventKind needs its own branch here, or nothing is appended
  // for it.
  switch (event_kind(event)) {
    case EventKind::kTransaction: write_transaction_form(json, event, message_at); break;
    case EventKind::kCheckIn: write_check_in_form(json, event); break;
    case EventKind::kError: write_error_form(json, event, message_at); break;
  }
  // The one place where a failure from any nested writer surfaces. Shrinking with resize keeps the
  // string's capacity, so a reservation made by the caller still serves a retry.
  if (json.failed()) {
    out.resize(original_size);
    return std::unexpected(*json.error());
  }
  return {};
}

}  // namespace

// The comparison is exact, so an empty, unknown or differently cased type such as "Transaction"
// counts as an error event. item_type in envelope.cc tests the same two strings for the item
// header; the two must change together, or the header would name another type than the document
// has.
EventKind event_kind(const Event& event) noexcept {
  if (event.type == "transaction") return EventKind::kTransaction;
  if (event.type == "check_in") return EventKind::kCheckIn;
  return EventKind::kError;
}

// True exactly when write_user would produce {}. A field added to one has to be added to the
// other.
bool user_is_empty(const User& user) noexcept {
  return user.id.empty() && user.email.empty() && user.ip_address.empty() &&
         user.username.empty() && user.name.empty() && user.segment.empty() && user.data.empty();
}

std::expected<void, Error> append_event_document(std::string& out, const Event& event) {
  return append_document(out, event, nullptr);
}

std::expected<void, Error> append_event_document_frame(std::string& out, const Event& event,
                                                       std::size_t& message_at) {
  // The form writers store an offset only when they leave a placeholder, so npos remains for an
  // empty message and for a check-in, whose form has no message.
  message_at = std::string::npos;
  std::expected<void, Error> written = append_document(out, event, &message_at);
  // The offset may have been stored before a later key failed, for example a frame variable under
  // "threads" or "exception", which come after the message. The rollback has removed that
  // placeholder, so its offset must not be handed out.
  if (!written) message_at = std::string::npos;
  return written;
}

// The reservation is a guess, not a limit: a 10,000-byte message reserves 14,096 bytes, and a text
// with many escapes or large attached data simply makes the string grow.
std::expected<std::string, Error> write_event_document(const Event& event) {
  std::string document;
  // The message dominates; the rest of a document takes a few kilobytes.
  document.reserve(event.message.size() + 4096);
  std::expected<void, Error> written = append_event_document(document, event);
  if (!written) return std::unexpected(std::move(written.error()));
  return document;
}

}  // namespace report
