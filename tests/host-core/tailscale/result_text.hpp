// One-line descriptions of the daemon client's results, for comparisons in tests.
#pragma once

#include <string>
#include <variant>

#include "host-core/tailscale/facts.hpp"

namespace kv::tailscale::test {

// Turns client results into short text that a test can compare with a literal: the overload for
// text answers keeps the body, error_of() reduces other results to "ok", and both pass an error on
// to this function.
inline std::string describe(const LocalApiError& e) {
  switch (e.kind) {
    case LocalApiError::Kind::NotDetected: return "NotDetected";
    case LocalApiError::Kind::TokenUnreadable: return "TokenUnreadable";
    case LocalApiError::Kind::Transport: return "Transport(" + e.detail + ")";
    case LocalApiError::Kind::RefusedAddress: return "RefusedAddress(" + std::to_string(e.status) + ")";
    case LocalApiError::Kind::Malformed: return "Malformed(" + e.detail + ")";
    case LocalApiError::Kind::Unsupported: return "Unsupported";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled new kind.
  return "?";
}

// "ok:<body>" or the error's description.
inline std::string describe(const LocalApiResult<std::string>& r) {
  if (const auto* e = std::get_if<LocalApiError>(&r)) return describe(*e);
  return "ok:" + std::get<std::string>(r);
}

// T may have no text form, so a success drops its value.
template <class T>
std::string error_of(const LocalApiResult<T>& r) {
  if (const auto* e = std::get_if<LocalApiError>(&r)) return describe(*e);
  return "ok";
}

}  // namespace kv::tailscale::test
