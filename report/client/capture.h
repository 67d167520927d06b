// Capture: turns a text into a finished event and hands it to the sender.
//
//   std::optional<std::string> id = capture_message(std::move(log_text));
//   if (id) print(*id);   // 32 lower-case hex digits
#pragma once

#include <optional>
#include <string>

#include "report/base/error.h"
#include "report/client/client.h"
#include "report/event/event.h"

namespace report {

// Captures `text` as a message event at level "info" with the current
// client. Returns the event ID once the event was handed to the sender, or
// nullopt when it was dropped before (no client, sampled out, no random
// bytes for its ID, a processing step or the before-send hook dropped it,
// no memory for it). Throws nothing. An empty text yields an exception
// event for the usage error "capture_message called with empty message"
// instead.
std::optional<std::string> capture_message(std::string text);
// The same with a given client instead of the current one.
std::optional<std::string> capture_message(const Client& client, std::string text);

// A new event with `level` and `text` as its message; the text is moved in.
Event build_message_event(const Client& client, std::string text, std::string level);
// A new event whose exception list describes `error` and its causes.
Event build_error_event(const Client& client, const Error& error, std::string level);
// Samples, prepares, applies the before-send hook and hands the event over.
std::optional<std::string> process_event(const Client& client, Event event);
// Fills the fields capture owns and runs the processing steps; false when
// the event is dropped: no random bytes for its ID, or a step dropped it.
bool prepare_event(const Client& client, Event& event);
// A random version-4 UUID as 32 lower-case hex digits, or nullopt when the
// platform's random source gives no bytes.
std::optional<std::string> make_event_id(const Platform& platform);

}  // namespace report
