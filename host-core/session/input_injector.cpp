/*
 * Spells an injection error kind as fixed text, in snake case or as the enumerator is written;
 * both switches need a case for each new kind.
 */
#include "host-core/session/input_injector.hpp"

namespace kv::session {

std::string_view inject_error_kind_text(InjectErrorKind kind) {
  switch (kind) {
    case InjectErrorKind::AxNotTrusted: return "ax_not_trusted";
    case InjectErrorKind::EventCreateFailed: return "event_create_failed";
    case InjectErrorKind::SourceCreateFailed: return "source_create_failed";
    case InjectErrorKind::OutsideDisplay: return "outside_display";
    case InjectErrorKind::NonFiniteCoords: return "non_finite_coords";
    case InjectErrorKind::SendInputBlocked: return "send_input_blocked";
    // Breaks to the return below, which also serves a value outside the enum, such as 7 cast to
    // the type.
    case InjectErrorKind::Unknown: break;
  }
  return "unknown";
}

std::string_view inject_error_kind_debug(InjectErrorKind kind) {
  switch (kind) {
    case InjectErrorKind::AxNotTrusted: return "AxNotTrusted";
    case InjectErrorKind::EventCreateFailed: return "EventCreateFailed";
    case InjectErrorKind::SourceCreateFailed: return "SourceCreateFailed";
    case InjectErrorKind::OutsideDisplay: return "OutsideDisplay";
    case InjectErrorKind::NonFiniteCoords: return "NonFiniteCoords";
    case InjectErrorKind::SendInputBlocked: return "SendInputBlocked";
    // With no default label, a compiler that checks enum switches can warn of a missing case.
    case InjectErrorKind::Unknown: break;
  }
  return "Unknown";
}

}  // namespace kv::session
