// The kind of the input desktop the helper sits on, one byte shared between the follower
// (its only writer) and the helper's hooks, the input guard and the secure attention
// request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kv::service {

enum class DesktopKind : uint8_t {
  ActiveDesktop = 0,  // not the Winlogon desktop, no consent prompt
  Locked = 1,         // Winlogon while a user is logged on to the session
  LoginScreen = 2,    // Winlogon while nobody is logged on
  UacSecure = 3,      // a UAC consent prompt runs in the console session
};

// A stored value above 3 reads as ActiveDesktop.
inline DesktopKind desktop_kind_from_byte(uint8_t v) { return v > 3 ? DesktopKind::ActiveDesktop : DesktopKind(v); }
// "ActiveDesktop", "Locked", "LoginScreen", "UacSecure".
std::string_view desktop_kind_name(DesktopKind kind);

// The shared kind cell: single-byte loads and stores.
using KindCell = std::shared_ptr<std::atomic<uint8_t>>;
inline KindCell make_kind_cell(DesktopKind kind) {
  return std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(kind));
}
inline DesktopKind read_kind(const KindCell& cell) { return desktop_kind_from_byte(cell->load()); }

}  // namespace kv::service
