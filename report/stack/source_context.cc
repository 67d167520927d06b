// The ContextifyFrames step: source lines around the lines of in-app frames.
#include "report/stack/source_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "report/platform/io.h"

namespace report {
namespace {

// Only a regular file is a source file: a FIFO would block the read and a
// device such as /dev/zero would never end it, so the search goes on past
// anything else, directories included.
bool is_file(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The first of `path`'s tails, relative to the working directory, that
// names a file: one leading "/" is removed, then leading components are
// dropped one at a time, so a tree built elsewhere and checked out here is
// found ("/build/src/app/main.cc" -> "src/app/main.cc"). The whole path
// without its "/" is not among the tails; the last tail, "", never exists.
std::string search_nearby(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    std::string tail(path.substr(slash + 1));
    if (is_file(tail)) return tail;
  }
  return {};
}

// The whole file split at every line feed, carriage returns kept; nullopt
// when it cannot be read. The file may have been replaced since it was
// located, so the descriptor is checked again: O_NONBLOCK keeps the open of
// a FIFO from waiting for a writer, O_NOCTTY keeps a terminal from becoming
// ours, and only a regular file of at most kMaxSourceBytes is read, up to
// the size it had when it was opened.
std::optional<std::vector<std::string>> read_lines(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > SourceContext::kMaxSourceBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // Read straight into the text: no buffer on the stack, which may be small.
  std::string contents(static_cast<std::size_t>(info.st_size), '\0');
  const ssize_t filled = io::read_full(fd, contents.data(), contents.size());  // short: shrunk meanwhile
  ::close(fd);
  if (filled < 0) return std::nullopt;
  contents.resize(static_cast<std::size_t>(filled));

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf = contents.find('\n'); lf != std::string::npos; lf = contents.find('\n', start)) {
    lines.emplace_back(contents, start, lf - start);
    start = lf + 1;
  }
  lines.emplace_back(contents, start);  // after a final line feed: one empty line
  return lines;
}

}  // namespace

std::string SourceContext::locate(const std::string& abs_path) {
  {
    std::shared_lock lock(located_mutex_);
    if (auto found = located_.find(abs_path); found != located_.end()) return found->second;
  }
  // A file that is where the frame says is tested again next time: it is
  // the common case and costs one stat.
  if (is_file(abs_path)) return abs_path;
  std::string found = search_nearby(abs_path);
  std::unique_lock lock(located_mutex_);
  located_[abs_path] = found;
  return found;
}

ContextLines SourceContext::read_context_lines(const std::string& path, std::int64_t line, int count) {
  std::lock_guard lock(lines_mutex_);
  auto entry = lines_.find(path);
  if (entry == lines_.end()) entry = lines_.emplace(path, read_lines(path)).first;
  const std::optional<std::vector<std::string>>& lines = entry->second;
  if (!lines) return {};
  const auto total = static_cast<std::int64_t>(lines->size());
  if (line < 1 || line > total) return {};
  const std::int64_t context = std::max(count, 0);
  const std::int64_t start = std::max<std::int64_t>(line - context - 1, 0);
  const std::int64_t end = std::min(total, line + context);
  return ContextLines{
      .lines = std::vector<std::string>(lines->begin() + start, lines->begin() + end),
      .index = static_cast<std::size_t>(line - 1 - start)};
}

void SourceContext::add_to_frame(Frame& frame) {
  if (!frame.in_app) return;
  const std::string path = locate(frame.abs_path);
  if (path.empty()) return;
  ContextLines context = read_context_lines(path, frame.lineno, kContextCount);
  for (std::size_t i = 0; i < context.lines.size(); ++i) {
    if (i < context.index) {
      frame.pre_context.push_back(std::move(context.lines[i]));
    } else if (i == context.index) {
      frame.context_line = std::move(context.lines[i]);
    } else {
      frame.post_context.push_back(std::move(context.lines[i]));
    }
  }
}

void SourceContext::add_source_context(Event& event) {
  // A frame whose lines cannot have the memory they need goes without any;
  // the next frame is tried all the same.
  auto add = [this](Frame& frame) {
    try {
      add_to_frame(frame);
    } catch (const std::exception&) {
      frame.pre_context.clear();
      frame.context_line.clear();
      frame.post_context.clear();
    }
  };
  for (Exception& exception : event.exception) {
    if (!exception.stacktrace) continue;
    for (Frame& frame : exception.stacktrace->frames) add(frame);
  }
  for (Thread& thread : event.threads) {
    if (!thread.stacktrace) continue;
    for (Frame& frame : thread.stacktrace->frames) add(frame);
  }
}

EventProcessor make_contextify_frames() {
  auto context = std::make_shared<SourceContext>();
  return [context](Event& event) {
    context->add_source_context(event);
    return true;
  };
}

}  // namespace report
