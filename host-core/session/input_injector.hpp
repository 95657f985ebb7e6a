// The input injector seen from the session layer: the operations through which viewer key
// and pointer events reach the desktop. The Windows injector and its decorators implement
// it elsewhere; the session driver calls key_event and mouse_event for every injected
// event, synchronously on the run loop's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "proto/input.hpp"

namespace kv::session {

// The kinds of an injection error, in wire order; Unknown stands for any other error.
enum class InjectErrorKind : uint8_t {
  AxNotTrusted = 0,
  EventCreateFailed = 1,
  SourceCreateFailed = 2,
  OutsideDisplay = 3,
  NonFiniteCoords = 4,
  SendInputBlocked = 5,
  Unknown = 6,
};
// "ax_not_trusted", ..., "unknown".
std::string_view inject_error_kind_text(InjectErrorKind kind);
// "AxNotTrusted", ..., "Unknown".
std::string_view inject_error_kind_debug(InjectErrorKind kind);

// An error of an injector operation: its kind and its text chain.
struct InjectError {
  InjectErrorKind kind = InjectErrorKind::Unknown;
  Error error;

  static InjectError of(InjectErrorKind kind, std::string text) { return {kind, Error(std::move(text))}; }
  // Any other error: kind unknown.
  static InjectError other(Error error) { return {InjectErrorKind::Unknown, std::move(error)}; }
};
using InjectStatus = Result<void, InjectError>;

// The kind an error carries; unknown for an error that is not an injection error.
inline InjectErrorKind injector_error_kind(const InjectError& e) { return e.kind; }

// Keys and buttons still down and the releases posted at the last release.
struct ReleaseEdgeCounts {
  uint64_t keys_down = 0;
  uint64_t buttons_down = 0;
  uint64_t key_releases_posted = 0;
  uint64_t button_releases_posted = 0;
};

inline constexpr std::string_view kNoDisplayWake = "display wake is not implemented by this injector";

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual InjectStatus key_event(const proto::KeyEvent& event) = 0;
  virtual InjectStatus mouse_event(const proto::MouseEvent& event) = 0;
  virtual InjectStatus release_held_keys() = 0;
  virtual std::optional<ReleaseEdgeCounts> release_edge_counts() { return std::nullopt; }
  // A relative pointer move of +1 then -1 to wake the display.
  virtual InjectStatus wake_jiggle() { return InjectError::other(Error(std::string(kNoDisplayWake))); }
};

}  // namespace kv::session
