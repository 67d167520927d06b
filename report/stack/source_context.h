// The source context of frames: the lines around each in-app frame's line,
// read from its file once and kept as long as the client.
//
//   EventProcessor contextify = make_contextify_frames();
//   contextify(event);  // frame.pre_context, context_line, post_context
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "report/event/event.h"
#include "report/event/event_processor.h"

namespace report {

// Lines around a requested line, and the index of that line among them.
struct ContextLines {
  std::vector<std::string> lines;
  std::size_t index = 0;
};

// The two caches of the ContextifyFrames step, alive as long as the client.
class SourceContext {
 public:
  static constexpr int kContextCount = 5;
  // Larger files are taken as unreadable. Every line of a file read is kept
  // as long as the client lives, and the read happens inside capture; source
  // files, generated ones included, stay far below this.
  static constexpr std::int64_t kMaxSourceBytes = 8 << 20;

  // Adds source lines to every in-app frame of the event's exceptions and
  // threads. Frames whose source cannot be found or read stay as they were.
  void add_source_context(Event& event);

  // Where the source file of `abs_path` can be read: abs_path itself when a
  // regular file is there, else a path relative to the working directory,
  // made by dropping leading components, that names a regular file. Empty
  // when there is none.
  std::string locate(const std::string& abs_path);

  // Up to `count` lines before and after `line` (from 1) of the file, read
  // and split at every line feed once. Empty lines for a file that cannot
  // be read (not a regular file, or above kMaxSourceBytes) or a line
  // outside it.
  ContextLines read_context_lines(const std::string& path, std::int64_t line, int count);

 private:
  void add_to_frame(Frame& frame);

  // abs_path -> the located path, or "" when the search found nothing.
  // Not held across a file test: two searches for one path may race, and
  // the later outcome is kept.
  std::shared_mutex located_mutex_;
  std::unordered_map<std::string, std::string> located_;

  // path -> its lines, or nullopt when it could not be read. The lock is
  // held for the whole read so one file is read by one thread at a time.
  std::mutex lines_mutex_;
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> lines_;
};

// The ContextifyFrames step with a fresh SourceContext of its own (count 5).
// Never drops an event.
EventProcessor make_contextify_frames();

}  // namespace report
