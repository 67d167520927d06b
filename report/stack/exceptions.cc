// Exception records for an error and its causes.
#include "report/stack/exceptions.h"

#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "report/stack/frames.h"

namespace report {

void exceptions_from_error(Event& event, const Error* error, int max_depth, const Platform& platform,
                           std::string_view toolchain_root) {
  std::vector<Exception> records;
  for (int depth = 0; error != nullptr && depth < max_depth; ++depth, error = error->cause()) {
    Exception record;
    record.type = error->type_name();
    record.value = error->text();
    if (!error->stack().empty()) {
      if (std::optional<std::vector<Frame>> frames = frames_from_addresses(error->stack(), platform, toolchain_root)) {
        record.stacktrace = Stacktrace{.frames = std::move(*frames), .frames_omitted = {}};
      }
    }
    records.push_back(std::move(record));
  }
  if (!records.empty() && !records.front().stacktrace) records.front().stacktrace = record_current_stack(platform, toolchain_root);
  event.exception.insert(event.exception.end(), std::make_move_iterator(records.rbegin()),
                         std::make_move_iterator(records.rend()));
}

}  // namespace report
