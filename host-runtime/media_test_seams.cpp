/*
 * Reads two overrides from the environment, parses them and keeps the results in one process-wide
 * record guarded by a mutex. Each getter consults its variable on the first call and answers from
 * the record afterwards, so a later change to the environment shows only after the reset. The
 * parsers touch no shared state and can be called on their own.
 */
#include "host-runtime/media_test_seams.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "host-runtime/media_control.hpp"
#include "media-policy/candidates.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"

namespace kv::runtime {

namespace {

constexpr const char* kTestSeamsTarget = kRuntimeTarget;

// The read flags tell "not looked yet" from "looked and found nothing", which an empty optional
// alone cannot express.
struct Seams {
  std::mutex mu;
  bool class_read = false;
  std::optional<RateClass> forced_class;
  bool rung_read = false;
  std::optional<uint32_t> forced_rung;
};
Seams& seams() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static Seams s;
  return s;
}

}  // namespace

std::optional<RateClass> parse_forced_transport_class(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (ascii_iequals(t, "wifi")) return RateClass::WifiRelay;
  if (ascii_iequals(t, "cellular")) return RateClass::CellularRelay;
  return std::nullopt;
}

std::optional<uint32_t> parse_forced_rung(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here; a second one, as in "++720", still
  // fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The end check rejects trailing text: "720p" stops at the p and gives none. 4294967296 fails
  // through the error code, being one past the range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<RateClass> forced_transport_class() {
  Seams& s = seams();
  // The lock covers the read and the log call, so threads racing for the first call produce one
  // WARN line and all see the same answer.
  std::lock_guard lock(s.mu);
  if (!s.class_read) {
    // Set before the value is examined, so a missing or unusable variable is also remembered and
    // not looked up again.
    s.class_read = true;
    const char* raw = std::getenv("KELVARA_TEST_FORCE_CLASS");
    // Text that is not valid UTF-8 counts as unset, and text that does not parse gives none
    // without a log line.
    if (raw && utf8_valid(raw)) {
      s.forced_class = parse_forced_transport_class(raw);
      if (s.forced_class) {
        KV_WARN(kTestSeamsTarget,
                "[KL-HOST] TEST SEAM ACTIVE: transport class pinned by KELVARA_TEST_FORCE_CLASS — this is a rig "
                "build, not normal ABR behaviour",
                log::display("class", media::rate_class_name(*s.forced_class)), log::field("raw", raw));
      }
    }
  }
  return s.forced_class;
}

std::optional<uint32_t> forced_rung_lines() {
  Seams& s = seams();
  std::lock_guard lock(s.mu);
  if (!s.rung_read) {
    s.rung_read = true;
    const char* raw = std::getenv("KELVARA_TEST_FORCE_RUNG");
    if (raw && utf8_valid(raw)) {
      s.forced_rung = parse_forced_rung(raw);
      if (s.forced_rung) {
        KV_WARN(kTestSeamsTarget,
                "[KL-HOST] TEST SEAM ACTIVE: resolution rung pinned by KELVARA_TEST_FORCE_RUNG — this is a rig "
                "build, not normal ABR behaviour",
                log::field("rung_lines", *s.forced_rung));
      }
    }
  }
  return s.forced_rung;
}

void reset_test_seams_for_tests() {
  Seams& s = seams();
  std::lock_guard lock(s.mu);
  s.class_read = false;
  s.forced_class.reset();
  s.rung_read = false;
  s.forced_rung.reset();
}

}  // namespace kv::runtime
