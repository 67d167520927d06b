// The escaper's kernel on 32-byte vectors. This file alone is built with
// -mavx2 (report/json/CMakeLists.txt); json_escape.cc calls it only on a CPU
// that has AVX2.
#include "report/json/plain_run.h"

namespace report::json_kernel {

Counted count_run_avx2(const unsigned char* begin, const unsigned char* end) noexcept {
  return count_run<Avx2>(begin, end);
}

Counted write_run_avx2(const unsigned char* begin, const unsigned char* end, char* out, char* out_end) noexcept {
  return write_run<Avx2>(begin, end, out, out_end);
}

Counted write_known_run_avx2(const unsigned char* begin, const unsigned char* end, char* out, char* out_end) noexcept {
  return write_known_run<Avx2>(begin, end, out, out_end);
}

}  // namespace report::json_kernel
