/*
 * Turns raw inputs of the evidence code into the bounded forms that records and their files use:
 * clock ticks into Unix milliseconds, session ids into file names, loose transport and version
 * texts into accepted spellings, and metric numbers into rounded, saturated or optional values.
 * The evidence directory is kept by the diagnostics module, to which three functions here only
 * forward. Apart from those and the clock, the results depend on the arguments alone, so the calls
 * need no particular order.
 */
#include "host-runtime/evidence/helpers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/crypto/noise.hpp"
#include "core/diagnostics/evidence_dir.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::evidence {

namespace {

constexpr size_t kMaxKeptIdChars = 64;

bool kept_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// An empty text fails, which is how is_release_version refuses "1..3" and "1.2.", whose empty
// parts reach this test.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

uint64_t read_unix_time_ms() {
  win::FILETIME ft;
  win::GetSystemTimeAsFileTime(&ft);
  const uint64_t t = uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  // The second test also keeps the unsigned subtraction below from wrapping. A time 25'000 ticks
  // after the epoch gives 2 ms.
  if (t >= (uint64_t(1) << 63) || t < kUnixEpoch) return 0;
  return (t - kUnixEpoch) / 10'000;
}

// One cell for the process: the helper's start-up sets the diagnostics cell.
void set_evidence_dir_once(std::string path) { (void)diagnostics::set_evidence_dir_once(std::move(path)); }

std::optional<std::string> get_evidence_dir() { return diagnostics::evidence_dir(); }

void clear_evidence_dir_for_tests() { diagnostics::clear_evidence_dir_for_tests(); }

std::string session_record_file_name(std::string_view session_id) {
  std::string kept;
  for (char c : session_id) {
    // Tested before the character is looked at, so a 65th character of any kind ends the loop and
    // leaves `kept` shorter than the id.
    if (kept.size() == kMaxKeptIdChars) break;
    if (kept_id_char(c)) kept.push_back(c);
  }
  std::string name = "session-" + kept;
  // One comparison catches both dropped characters and the cut at 64: "a_b" keeps "ab" and gets a
  // digest of the whole id, while the id "ab" gets none. An empty id compares equal and gives
  // "session-.json".
  if (kept != session_id) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto digest = crypto::sha256({crypto::ByteView(reinterpret_cast<const uint8_t*>(session_id.data()),
                                                  session_id.size())});
    name.push_back('-');
    for (size_t i = 0; i < 4; ++i) {
      name.push_back(kHex[digest[i] >> 4]);
      name.push_back(kHex[digest[i] & 0xF]);
    }
  }
  return name + ".json";
}

// Each result maps to itself, so a canonical name may be passed through again. The views returned
// refer to literals and outlive the argument.
std::string_view canonical_transport_kind(std::string_view t) {
  if (t == "ws" || t == "relay" || t == "relay-ws") return "relay-ws";
  if (t == "quic" || t == "relay-quic") return "relay-quic";
  if (t == "lan") return "lan";
  if (t == "p2p" || t == "p2p-udp") return "p2p-udp";
  if (t == "tailscale") return "tailscale";
  return "unknown";
}

bool is_release_version(std::string_view text) {
  std::string_view core = text;
  // Stays none without a '+', which tells "1.2.3" (accepted) from "1.2.3+", whose empty suffix
  // fails the length test.
  std::optional<std::string_view> suffix;
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    core = text.substr(0, plus);
    suffix = text.substr(plus + 1);
  }
  int parts = 0;
  for (size_t start = 0;;) {
    const size_t dot = core.find('.', start);
    const std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return false;
  if (!suffix) return true;
  if (suffix->size() < 7 || suffix->size() > 40) return false;
  return std::all_of(suffix->begin(), suffix->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> release_version_value(const std::optional<std::string>& text) {
  if (text && is_release_version(*text)) return text;
  return std::nullopt;
}

std::optional<int64_t> percentile_nearest_rank(std::span<const int64_t> values, uint32_t p) {
  if (values.empty()) return std::nullopt;
  std::vector<int64_t> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const uint64_t q = std::min<uint32_t>(p, 100);
  const uint64_t c = uint64_t(sorted.size()) * q;
  // Adding 99 makes the division round up: 5 values at p 50 give c = 250 and rank 3, the middle
  // value. Only p = 0 gives rank 0, which is answered with the first value.
  const uint64_t rank = (c + 99) / 100;
  return sorted[rank == 0 ? 0 : rank - 1];
}

uint32_t round_thousandths_u32(uint64_t x) {
  // (x + 500) / 1000 without overflow near the top of the u64 range.
  const uint64_t q = x / 1000 + (x % 1000 >= 500 ? 1 : 0);
  return saturate_u32(q);
}

uint32_t saturate_u32(uint64_t x) { return static_cast<uint32_t>(std::min<uint64_t>(x, 0xFFFF'FFFFu)); }

std::optional<int32_t> round_f64_to_i32(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double r = std::round(x);
  // The clamps must come before the cast, since converting a double outside the i32 range is
  // undefined behaviour.
  if (r <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

RowFieldValue row_value_from_u32(std::optional<uint32_t> v) {
  if (!v) return std::monostate{};
  return int64_t{*v};
}

RowFieldValue row_value_from_i32(std::optional<int32_t> v) {
  if (!v) return std::monostate{};
  return int64_t{*v};
}

RowFieldValue row_value_from_bool(std::optional<bool> v) {
  if (!v) return std::monostate{};
  return *v;
}

}  // namespace kv::evidence
