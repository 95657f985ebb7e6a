/*
 * Keeps one atomic count, raised by each ComObject constructor and lowered by its destructor.
 */
#include "platform/win/com.hpp"

namespace kv::win::com_detail {
namespace {
std::atomic<int64_t> g_live{0};
}
void object_created() { ++g_live; }
void object_destroyed() { --g_live; }
}  // namespace kv::win::com_detail

namespace kv::winsim {
int64_t live_com_objects() { return win::com_detail::g_live.load(); }
}  // namespace kv::winsim
