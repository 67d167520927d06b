# Writes the revision file only when its content changes, so an unchanged
# commit does not relink the program.
set(revision "")
set(devel "false")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --is-inside-work-tree
                  OUTPUT_VARIABLE inside ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE inside_status)
  if(inside_status EQUAL 0 AND inside STREQUAL "true")
    set(devel "true")
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                    OUTPUT_VARIABLE head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE head_status)
    if(head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(revision ${head})
    endif()
  endif()
endif()
set(content "// Generated at build time; do not edit.
#include \"report/client/build_info.h\"

namespace report::build_info {
const std::string_view kRevision = \"${revision}\";
const bool kFromWorkingTree = ${devel};
}  // namespace report::build_info
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
