// The winsim program the SCM starts: the build's own is named by a definition of this file
// alone (platform/CMakeLists.txt), which compiles outside the batches, so that no other
// file's compile depends on where the build lies.
#include <cstdlib>

#include "platform/sim/winsim_scm.hpp"

namespace kv::winsim {

std::filesystem::path winsim_tool_path() {
  if (const char* v = std::getenv("WINSIM_TOOL"); v && *v) return std::filesystem::path(v);
#ifdef KV_WINSIM_TOOL
  return std::filesystem::path(KV_WINSIM_TOOL);
#else
  return std::filesystem::path("winsim");
#endif
}

}  // namespace kv::winsim
