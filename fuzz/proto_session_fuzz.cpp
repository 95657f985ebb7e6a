// Fuzz target: the decoders of the encrypted session messages a viewer sends (key and
// pointer input, audio mute, control state, clipboard text, clock-sync pings), the frame
// classifier and the received-name sanitiser, on outside input.
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - a decoded key or pointer event was one whole MessagePack value;
//   - the switches decode only from a boolean where the message says;
//   - a decoded clipboard message re-encodes and decodes to itself;
//   - a parsed ping or reply is exactly its fixed size, and a reply rebuilds to the input;
//   - a sanitised name is never empty, is UTF-8, fits 200 bytes, holds no removed
//     character, has no dot or blank at its end (nor at its start without keep-dot), and
//     sanitising it again changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/utf.hpp"
#include "proto/clipboard_text.hpp"
#include "proto/clock_sync.hpp"
#include "proto/frame_stats.hpp"
#include "proto/input.hpp"
#include "proto/msgpack.hpp"
#include "proto/received_names.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool one_whole_value(std::span<const uint8_t> in) {
  kv::proto::msgpack::Reader r(in);
  return r.skip().ok();
}

void input_properties(std::span<const uint8_t> in) {
  using namespace kv::proto;
  if (decode_key_event(in).ok()) check(one_whole_value(in));
  if (decode_mouse_event(in).ok()) check(one_whole_value(in));

  const auto mute = decode_audio_mute(in);
  if (mute) {
    const uint8_t first = in[0];
    const bool bare = first == 0xC2 || first == 0xC3;
    check(bare || (first >= 0x91 && first <= 0x9F) || first == 0xDC || first == 0xDD);
    if (bare) check(*mute == (first == 0xC3));
  }
  const auto view_only = decode_control_state(in);
  check(view_only.has_value() == (!in.empty() && (in[0] == 0xC2 || in[0] == 0xC3)));
  if (view_only) check(*view_only == (in[0] == 0xC3));
}

void clipboard_properties(std::span<const uint8_t> in) {
  using namespace kv::proto;
  const auto m = decode_clipboard_text_message(in);
  if (!m) return;
  check(m->text.size() <= kClipboardTextMaxBytes);
  const auto encoded = encode_clipboard_text_message(m->session_id, m->text, m->sensitive);
  check(encoded.has_value());
  check(decode_clipboard_text_message(*encoded) == m);
}

void clock_properties(std::span<const uint8_t> in) {
  using namespace kv::proto;
  if (parse_clock_ping(in)) check(in.size() == kClockPingSize);
  if (const auto reply = parse_clock_ping_reply(in)) {
    const auto rebuilt = build_clock_ping_reply(reply->t0, reply->t1, reply->t2);
    check(std::span<const uint8_t>(rebuilt).size() == in.size());
    check(std::equal(rebuilt.begin(), rebuilt.end(), in.begin()));
  }
  const FrameClass c = classify_frame_header(in);
  check(c.bytes == in.size());
  check(c.seq.has_value() == (in.size() >= 8));
  kv::proto::WireFrameStats stats;
  account_frame_stats(stats, c);
  check(stats.wire_video_msgs + stats.wire_audio_msgs + stats.wire_other_msgs == 1);
}

void name_properties(std::string_view name, std::string_view out, bool keep_leading_dot) {
  check(!out.empty());
  check(out.size() <= kv::proto::kReceivedNameMaxBytes);
  check(kv::utf8_valid(out));
  for (size_t i = 0; i < out.size();) {
    char32_t cp = 0;
    const size_t len = kv::utf8_decode(out, i, &cp);
    check(len > 0);
    check(cp != '/' && cp != '\\' && cp != ':' && cp > 0x1F && !(cp >= 0x7F && cp <= 0x9F) &&
          !(cp >= 0x202A && cp <= 0x202E) && !(cp >= 0x2066 && cp <= 0x2069));
    i += len;
  }
  check(out.back() != '.' && out.back() != ' ');
  if (!keep_leading_dot) check(out.front() != '.' && out.front() != ' ');
  (void)name;
}

void sanitiser_properties(std::span<const uint8_t> in) {
  using namespace kv::proto;
  const std::string_view name(reinterpret_cast<const char*>(in.data()), in.size());
  for (bool keep : {false, true}) {
    const std::string out = sanitize_entry_name(name, 4294967295u, keep);
    name_properties(name, out, keep);
    check(sanitize_entry_name(out, 4294967295u, keep) == out);
  }
  const size_t limit = in.empty() ? 0 : in[0];
  const std::string_view cut = truncate_utf8_bytes(name, limit);
  check(cut.size() <= limit || cut.size() == name.size());
  check(name.substr(0, cut.size()) == cut);
  if (kv::utf8_valid(name)) check(kv::utf8_valid(cut));
  (void)is_canonical_u32(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  input_properties(in);
  clipboard_properties(in);
  clock_properties(in);
  sanitiser_properties(in);
  return 0;
}
