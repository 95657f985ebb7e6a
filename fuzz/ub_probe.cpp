// A libFuzzer entry with undefined behaviour on purpose: a signed addition that overflows
// for an input whose first four bytes, read as a native int32, are positive. The corpus
// replay runs it first and requires it to fail.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int32_t v = 0;
  std::memcpy(&v, data, sizeof v);
  volatile int32_t sum = v + std::numeric_limits<int32_t>::max();
  (void)sum;
  return 0;
}
