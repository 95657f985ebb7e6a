// The frame and control records of the worker pipes: the edge cases of both parsers and
// encoders in one table each, the frame record writer over a pipe that takes a few bytes
// at a time, and a round trip against an independent Python codec (struct) both ways.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host-service/frame_pipe/records.hpp"
#include "tests/host-service/helper_fixture.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace worker_records_test {

using service::ControlRecord;
using service::FrameRecordHeader;

// Copies the bytes out of the view, so a caller can keep, shorten or patch them after the
// encoder's result is gone.
std::vector<uint8_t> to_vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Nearly all fields hold different values, and the two 64-bit ones differ in every byte, so
// swapped fields or a wrong byte order break the equality checks. The negative cursor_x shows
// whether the sign survives.
FrameRecordHeader sample_header() {
  FrameRecordHeader h;
  h.flags = service::kFrameKeyframe;
  h.width = 1920;
  h.height = 1080;
  h.timestamp_us = 0x0123456789ABCDEFull;
  h.config_len = 31;
  h.data_len = 70'000;
  h.extent_width = 2560;
  h.extent_height = 1440;
  h.pixel_rate_limit = 62'208'000;
  h.encoder_backend = 2;
  h.frame_age_us = 16'000;
  h.cursor_x = -5;
  h.cursor_y = 1079;
  h.cursor_present = 1;
  h.display_pick_tag = 0xFEDCBA9876543210ull;
  h.device_name = "\\\\.\\DISPLAY1";
  return h;
}

// Sets a little-endian 32-bit field of a record.
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // The lowest byte goes first: 0x80000001 at 4 becomes 01 00 00 80 in bytes 4 to 7. There is no
  // bounds check, so at + 3 must lie inside the vector.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Table cases start from a record the real encoder made and then damage one spot, so a rejection
// can come only from that spot.
std::vector<uint8_t> header_bytes(const FrameRecordHeader& h) { return to_vec(service::encode_frame_record_header(h)); }

// Each case's bytes, parsed: its error text, or a record that passes its check.
template <class Case, class Parse>
void run_table(const std::vector<Case>& cases, Parse parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the trace, so an expectation that fails in a case's own builder also names its
    // case. The vector must outlive the parse call, which sees only a view of it.
    const auto bytes = c.bytes();
    auto parsed = parse(bytes);
    if (c.error.empty()) {
      // A fatal assertion returns from run_table alone: the remaining cases are skipped, but the
      // calling test goes on with the lines after its table. It also keeps the next line from
      // dereferencing an error.
      ASSERT_TRUE(parsed.ok()) << parsed.error().one_line();
      if (c.check) c.check(*parsed);
    } else {
      ASSERT_FALSE(parsed.ok());
      // The whole one-line text is compared, so rewording a parser message means changing the
      // tables too.
      EXPECT_EQ(parsed.error().one_line(), c.error);
    }
  }
}

struct FrameCase {
  const char* name;
  // A function rather than ready bytes, so that a case can patch the record and check the
  // encoder's output on the way.
  std::function<std::vector<uint8_t>()> bytes;
  std::string error;  // empty: parses
  std::function<void(const FrameRecordHeader&)> check = nullptr;
};

// Besides the limits, the table fixes the order of the parser's checks: where two fields are bad
// at once, the expected text names the one that must be tested first. Flags come before the
// lengths, and config_len before data_len.
TEST(WorkerRecords, FrameHeaderTable) {
  const std::string name64(64, 'N');
  const std::vector<FrameCase> cases = {
      {"the layout: magic bytes reversed on the pipe, fields at odd offsets",
       [] { return header_bytes(sample_header()); }, "",
       [](const FrameRecordHeader& h) { EXPECT_EQ(h, sample_header()); }},
      {"133 bytes", [] { auto b = header_bytes(sample_header()); b.pop_back(); return b; },
       "frame header truncated: 133 of 134 bytes"},
      {"empty", [] { return std::vector<uint8_t>{}; }, "frame header truncated: 0 of 134 bytes"},
      {"magic written in the other order",
       [] {
         auto b = header_bytes(sample_header());
         // These bytes spell KLF6 in reading order, and as a little-endian number they give the
         // 0x36464C4B of the error text. A valid record starts with 36 46 4C 4B.
         b[0] = 0x4B, b[1] = 0x4C, b[2] = 0x46, b[3] = 0x36;
         return b;
       },
       "frame header magic 0x36464C4B is not KLF6"},
      {"flags 3 (keyframe and cursor-only)", [] { auto b = header_bytes(sample_header()); set32(b, 4, 3); return b; },
       "", [](const FrameRecordHeader& h) { EXPECT_TRUE(h.keyframe() && h.cursor_only()); }},
      {"flags 4", [] { auto b = header_bytes(sample_header()); set32(b, 4, 4); return b; },
       "frame header carries reserved flag bits: 0x00000004"},
      {"flags 0x80000001 are checked before the lengths",
       [] { auto b = header_bytes(sample_header()); set32(b, 4, 0x80000001); set32(b, 24, 0xFFFFFFFF); return b; },
       "frame header carries reserved flag bits: 0x80000001"},
      {"both lengths exactly MAX_PAYLOAD",
       [] { auto b = header_bytes(sample_header()); set32(b, 24, 33'554'432); set32(b, 28, 33'554'432); return b; },
       "", [](const FrameRecordHeader& h) { EXPECT_EQ(h.config_len + uint64_t{h.data_len}, 67'108'864u); }},
      {"config_len one above, tested before data_len",
       [] { auto b = header_bytes(sample_header()); set32(b, 24, 33'554'433); set32(b, 28, 33'554'433); return b; },
       "config_len 33554433 exceeds MAX_PAYLOAD 33554432"},
      {"data_len one above", [] { auto b = header_bytes(sample_header()); set32(b, 28, 33'554'433); return b; },
       "data_len 33554433 exceeds MAX_PAYLOAD 33554432"},
      {"a 64-byte device name fills its field without a zero",
       [name64] { auto h = sample_header(); h.device_name = name64; return header_bytes(h); }, "",
       [name64](const FrameRecordHeader& h) { EXPECT_EQ(h.device_name, name64); }},
      {"a 65-byte device name is written as 64 zero bytes and reads as no name",
       [] {
         auto h = sample_header();
         // One byte more than the field holds. The encoder must drop the name whole, because a cut
         // one would read back as a different, plausible name.
         h.device_name = std::string(65, 'N');
         auto b = header_bytes(h);
         // The name field runs from byte 70 to the end, 134 - 70 = 64 bytes. This checks the
         // encoder by itself, before the parser turns the zeros into an absent name.
         EXPECT_EQ(std::vector<uint8_t>(b.begin() + 70, b.end()), std::vector<uint8_t>(64, 0));
         return b;
       },
       "", [](const FrameRecordHeader& h) { EXPECT_EQ(h.device_name, std::nullopt); }},
      {"a device name of invalid UTF-8",
       [] { auto h = sample_header(); h.device_name = "OUT\xC3("; return header_bytes(h); },
       "invalid utf-8 sequence of 1 bytes from index 3"},
      {"a device name that ends inside a sequence",
       [] { auto h = sample_header(); h.device_name = "AB\xE2\x82"; return header_bytes(h); },
       "incomplete utf-8 byte sequence from index 2"},
      {"a cursor-only record may announce a payload",
       [] { auto h = sample_header(); h.flags = service::kFrameCursorOnly; return header_bytes(h); }, "",
       [](const FrameRecordHeader& h) { EXPECT_EQ(h.data_len, 70'000u); }},
      {"bytes past the header are not read",
       [] { auto b = header_bytes(sample_header()); b.resize(200, 0xFF); return b; }, "",
       [](const FrameRecordHeader& h) { EXPECT_EQ(h, sample_header()); }},
  };
  run_table(cases, [](std::span<const uint8_t> b) { return service::parse_frame_record_header(b); });
  // The exact bytes of the layout's corners.
  const auto b = header_bytes(sample_header());
  // A mistake made alike in encoder and parser would still survive the round trip above, so these
  // lines pin absolute offsets and values.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{0x36, 0x46, 0x4C, 0x4B}));
  EXPECT_EQ(b[48], 2);                                                                       // backend
  // 16'000 is 0x3E80, so the low byte 0x80 comes first. The field starts at the odd offset 49,
  // right after the one-byte backend, which means the layout has no padding.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 49, b.begin() + 53), (std::vector<uint8_t>{0x80, 0x3E, 0, 0}));  // age
  // cursor_x is -5, in two's complement 0xFFFFFFFB, stored low byte first.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 53, b.begin() + 57), (std::vector<uint8_t>{0xFB, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(b[61], 1);
  // The tag fills bytes 62 to 69: its lowest byte 0x10 is here and its highest, 0xFE, sits just
  // before the name at 70.
  EXPECT_EQ(b[62], 0x10);
  EXPECT_EQ(b[69], 0xFE);
}

// Has the same member names as FrameCase, which is what lets run_table serve both record kinds.
struct ControlCase {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  std::string error;
  std::function<void(const ControlRecord&)> check = nullptr;
};

std::vector<uint8_t> control_bytes(const ControlRecord& r) { return to_vec(service::encode_control_record(r)); }

// The offsets used below are flags at 4, three 32-bit numbers from 8, the pick at 20 to 83, the
// codec at 84 and the pick generation at 85 to 92, 93 bytes in all. Optional fields have a
// presence bit in the flags, so absent and false stay distinct.
TEST(WorkerRecords, ControlRecordTable) {
  // The prefix is four characters once the escapes are resolved, and 4 + 60 = 64 is exactly the
  // width of the pick field.
  const std::string pick64 = "\\\\.\\" + std::string(60, 'P');
  const std::vector<ControlCase> cases = {
      {"92 bytes", [] { auto b = control_bytes({}); b.pop_back(); return b; },
       "control message truncated: 92 of 93 bytes"},
      {"magic written in the other order",
       [] { auto b = control_bytes({}); b[0] = 0x4B, b[1] = 0x4C, b[2] = 0x43, b[3] = 0x35; return b; },
       "control magic 0x35434C4B is not KLC5"},
      {"flags 0xFF", [] { auto b = control_bytes({}); set32(b, 4, 0xFF); b[84] = 1; return b; }, "",
       [](const ControlRecord& r) {
         // 0xFF sets all the bits that are not reserved. Both booleans then read as present and
         // true, while the pick stays absent because its bytes are zero.
         EXPECT_TRUE(r.reset_config && r.force_keyframe);
         EXPECT_EQ(r.capture, true);
         EXPECT_EQ(r.hide_cursor, true);
         EXPECT_EQ(r.display_pick, std::nullopt);  // the field is empty
         EXPECT_EQ(r.codec, 1);
       }},
      {"flags 0x100", [] { auto b = control_bytes({}); set32(b, 4, 0x100); return b; },
       "control message carries reserved flag bits: 0x00000100"},
      {"0x08 without 0x04 leaves capture absent, 0x40 without 0x20 hide_cursor",
       [] { auto b = control_bytes({}); set32(b, 4, 0x48); return b; }, "",
       [](const ControlRecord& r) {
         // 0x48 is 0x40 | 0x08, the two value bits without their presence bits 0x20 and 0x04. A
         // value bit alone must not turn into a setting.
         EXPECT_EQ(r.capture, std::nullopt);
         EXPECT_EQ(r.hide_cursor, std::nullopt);
       }},
      {"capture false and hide_cursor false are present",
       [] {
         ControlRecord r;
         // An explicit false has to travel as a set presence bit with a clear value bit. An
         // encoder that tested only for true would lose it, and it would read back as absent.
         r.capture = false;
         r.hide_cursor = false;
         return control_bytes(r);
       },
       "",
       [](const ControlRecord& r) {
         EXPECT_EQ(r.capture, false);
         EXPECT_EQ(r.hide_cursor, false);
       }},
      {"0x80 with a zero codec byte leaves codec absent",
       [] { auto b = control_bytes({}); set32(b, 4, 0x80); return b; }, "",
       [](const ControlRecord& r) { EXPECT_EQ(r.codec, std::nullopt); }},
      {"a codec byte without 0x80 is not read", [] { auto b = control_bytes({}); b[84] = 2; return b; }, "",
       [](const ControlRecord& r) { EXPECT_EQ(r.codec, std::nullopt); }},
      {"a 64-byte pick fills its field and reads back whole",
       [pick64] {
         ControlRecord r;
         // No zero byte ends a pick of full width, so the parser has to stop at the field's end
         // and not run on into the codec byte at 84.
         r.display_pick = pick64;
         return control_bytes(r);
       },
       "", [pick64](const ControlRecord& r) { EXPECT_EQ(r.display_pick, pick64); }},
      {"a 65-byte pick stays out of the record",
       [] {
         ControlRecord r;
         r.display_pick = std::string(65, 'P');
         auto b = control_bytes(r);
         // 0x10 is the pick's presence bit. It must stay clear, so that the reader sees no pick at
         // all instead of a shortened one.
         EXPECT_EQ(b[4] & 0x10, 0);
         return b;
       },
       "", [](const ControlRecord& r) { EXPECT_EQ(r.display_pick, std::nullopt); }},
      {"a pick of invalid UTF-8 reads with replacement characters",
       [] {
         auto b = control_bytes({});
         set32(b, 4, 0x10);
         // The literal is split because a hex escape takes all the hex digits that follow it, and
         // B is one. FF becomes one replacement character, and the cut-off pair E2 82 becomes one
         // more.
         const std::string raw = "A\xFF" "B\xE2\x82";
         // The rest of the field keeps its zeros, and the first of them ends the pick.
         std::copy(raw.begin(), raw.end(), b.begin() + 20);
         return b;
       },
       "", [](const ControlRecord& r) { EXPECT_EQ(r.display_pick, "A\xEF\xBF\xBD" "B\xEF\xBF\xBD"); }},
      {"a pick present but empty counts as none",
       [] { auto b = control_bytes({}); set32(b, 4, 0x10); return b; }, "",
       [](const ControlRecord& r) { EXPECT_EQ(r.display_pick, std::nullopt); }},
      {"flags 0 and three zero numbers still carry the pick generation",
       [] {
         ControlRecord r;
         r.pick_generation = 0x1122334455667788ull;
         auto b = control_bytes(r);
         // The 16 bytes are the flags and the three numbers. The generation has no presence bit,
         // so it must arrive even when all of these are zero.
         EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 20), std::vector<uint8_t>(16, 0));
         EXPECT_EQ(b[85], 0x88);
         EXPECT_EQ(b[92], 0x11);
         return b;
       },
       "",
       [](const ControlRecord& r) {
         ControlRecord want;
         want.pick_generation = 0x1122334455667788ull;
         // Comparing the whole record also shows that no other field was filled in.
         EXPECT_EQ(r, want);
       }},
  };
  run_table(cases, [](std::span<const uint8_t> b) { return service::parse_control_record(b); });
  EXPECT_EQ(control_bytes({})[0], 0x35);
}

// What the worker puts into the cursor and age fields.
TEST(WorkerRecords, CursorAndAgeFieldsSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  // Halves round away from zero, and a NaN gives 0. Values out of range stop at the nearest limit,
  // since converting them directly to int32_t would be undefined behaviour. 2147483646.6 rounds up
  // to exactly INT32_MAX.
  const std::vector<std::pair<double, int32_t>> coords = {
      {2.5, 3}, {-2.5, -3}, {2.4999, 2}, {-0.4, 0}, {std::nan(""), 0}, {3e9, INT32_MAX}, {-3e9, INT32_MIN},
      {inf, INT32_MAX}, {-inf, INT32_MIN}, {2147483646.6, INT32_MAX}};
  for (const auto& [in, out] : coords) EXPECT_EQ(service::cursor_coordinate(in), out) << in;
  EXPECT_EQ(service::frame_age_us(100, 350), 250u);
  // The low 32 bits of 2^40 are all zero, so plain truncation would report an age of 0 here
  // instead of the maximum.
  EXPECT_EQ(service::frame_age_us(0, uint64_t{1} << 40), UINT32_MAX);
  // An unsigned 400 - 500 would wrap to a huge age, so the order of the two times has to be tested
  // before subtracting.
  EXPECT_EQ(service::frame_age_us(500, 400), 0u);  // captured in the future
  // A missing time on either side gives 0, so an age of 0 can also mean that it is unknown.
  EXPECT_EQ(service::frame_age_us(std::nullopt, 400), 0u);
  EXPECT_EQ(service::frame_age_us(400, std::nullopt), 0u);
}

// The writer carries on after partial writes and stops at the first failure; a write
// that takes nothing is a failure.
TEST(WorkerRecords, FrameWriterCarriesOnAfterPartialWritesAndStopsAtTheFirstFailure) {
  const std::vector<uint8_t> config(37, 0xC0), frame(1000, 0xF7);
  std::vector<uint8_t> sink;
  int calls = 0;
  auto seven_at_a_time = [&](std::span<const uint8_t> b) -> Result<size_t> {
    ++calls;
    // Takes at most seven bytes a call, so the 134-byte header and both payload parts are split
    // many times, mostly off field borders.
    const size_t n = std::min<size_t>(7, b.size());
    sink.insert(sink.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    return n;
  };
  auto h = sample_header();
  h.config_len = 1;  // replaced by the real lengths
  h.data_len = 1;
  ASSERT_TRUE(service::write_frame_record(seven_at_a_time, h, config, frame).ok());
  ASSERT_EQ(sink.size(), 134u + 37u + 1000u);
  auto parsed = service::parse_frame_record_header(sink);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->config_len, 37u);
  EXPECT_EQ(parsed->data_len, 1000u);
  EXPECT_EQ(std::vector<uint8_t>(sink.begin() + 134, sink.begin() + 171), config);
  EXPECT_EQ(std::vector<uint8_t>(sink.begin() + 171, sink.end()), frame);
  // 1171 bytes at seven a call need at least 168 calls however the writer groups its parts, so
  // more than 150 proves that it kept offering the rest.
  EXPECT_GT(calls, 150);

  // A failure inside the configuration bytes: the frame bytes are never offered.
  size_t taken = 0;
  calls = 0;
  auto fails_at_140 = [&](std::span<const uint8_t> b) -> Result<size_t> {
    ++calls;
    // 140 is the 134 header bytes plus 6 of the 37 configuration bytes. From there on each call
    // fails.
    if (taken >= 140) return Error::os(232);
    const size_t n = std::min<size_t>(140 - taken, b.size());
    taken += n;
    return n;
  };
  auto st = service::write_frame_record(fails_at_140, h, config, frame);
  ASSERT_FALSE(st.ok());
  // The pipe's own error code must reach the caller unchanged.
  EXPECT_EQ(st.error().os_code(), 232u);
  EXPECT_EQ(taken, 140u);

  // Success with zero bytes makes no progress, so a writer that simply tried again would never
  // return. Even with both payloads empty there is a header to write, so the callback is reached.
  auto takes_nothing = [](std::span<const uint8_t>) -> Result<size_t> { return size_t{0}; };
  EXPECT_FALSE(service::write_frame_record(takes_nothing, h, {}, {}).ok());
}

// ---- the independent codec ----

nlohmann::json frame_json(const FrameRecordHeader& h) {
  // The codec's decoded object is compared with this one as a whole, so the key names must match
  // those the Python script uses.
  nlohmann::json j = {{"flags", h.flags},
                      {"width", h.width},
                      {"height", h.height},
                      {"timestamp_us", h.timestamp_us},
                      {"config_len", h.config_len},
                      {"data_len", h.data_len},
                      {"extent_width", h.extent_width},
                      {"extent_height", h.extent_height},
                      {"pixel_rate_limit", h.pixel_rate_limit},
                      {"encoder_backend", h.encoder_backend},
                      {"frame_age_us", h.frame_age_us},
                      {"cursor_x", h.cursor_x},
                      {"cursor_y", h.cursor_y},
                      {"cursor_present", h.cursor_present},
                      {"display_pick_tag", h.display_pick_tag}};
  // An absent name becomes null, not an empty string. Both branches are wrapped in json because
  // the conditional operator needs one common type.
  j["device_name"] = h.device_name ? nlohmann::json(*h.device_name) : nlohmann::json(nullptr);
  return j;
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json control_json(const ControlRecord& r) {
  return {{"reset_config", r.reset_config},
          {"force_keyframe", r.force_keyframe},
          {"target_fps", r.target_fps},
          {"target_bitrate", r.target_bitrate},
          {"gop_frames", r.gop_frames},
          {"capture", optional_json(r.capture)},
          {"hide_cursor", optional_json(r.hide_cursor)},
          {"display_pick", optional_json(r.display_pick)},
          {"codec", r.codec ? nlohmann::json(int{*r.codec}) : nlohmann::json(nullptr)},
          {"pick_generation", r.pick_generation}};
}

// Records travel as hex because JSON strings must be valid UTF-8, which raw record bytes are not.
std::string hex(std::span<const uint8_t> b) { return test::to_hex(to_vec(b)); }

// Each record goes to the script twice, as JSON fields and as our encoder's hex. The script
// answers with its own encoding and with its reading of our bytes, so encoder and parser are each
// checked against code that shares nothing with them.
TEST(WorkerRecords, RoundTripWithAnIndependentPythonCodecBothWays) {
  std::vector<FrameRecordHeader> frames;
  frames.push_back(sample_header());
  // Puts integer fields of each width at their limits, with config_len at the largest value the
  // parser accepts.
  FrameRecordHeader extremes;
  extremes.flags = 3;
  extremes.width = UINT32_MAX;
  extremes.timestamp_us = UINT64_MAX;
  extremes.config_len = service::kMaxFramePayload;
  extremes.data_len = 0;
  extremes.encoder_backend = 255;
  extremes.frame_age_us = UINT32_MAX;
  extremes.cursor_x = INT32_MIN;
  extremes.cursor_y = INT32_MAX;
  extremes.display_pick_tag = UINT64_MAX;
  extremes.device_name = std::string(64, 'Z');
  frames.push_back(extremes);
  FrameRecordHeader unicode;
  unicode.device_name = "Écran \xE2\x80\x94 \xF0\x9F\x96\xA5";  // É, an em dash and a 4-byte character
  frames.push_back(unicode);
  frames.push_back(FrameRecordHeader{});  // no name, no limit

  std::vector<ControlRecord> controls;
  ControlRecord full;
  full.reset_config = true;
  full.force_keyframe = true;
  full.target_fps = 60;
  full.target_bitrate = 8'000'000;
  full.gop_frames = 120;
  full.capture = true;
  full.hide_cursor = false;
  full.display_pick = "@auto-except:\\\\.\\DISPLAY2";
  full.codec = 1;
  // Sets both the highest and the lowest bit: the value does not fit a signed 64-bit integer, and
  // a double would lose the final 1.
  full.pick_generation = 0x8000000000000001ull;
  controls.push_back(full);
  // Only the generation is set, so the flags are zero. The record built from raw bytes further
  // down starts from this one.
  ControlRecord quiet;
  quiet.pick_generation = 7;
  controls.push_back(quiet);
  ControlRecord pick64;
  // 62 + 2 = 64 bytes: the last character ends exactly at the field's edge and must not be cut in
  // half.
  pick64.display_pick = std::string(62, 'P') + "\xC3\xA9";  // 64 bytes ending in a two-byte character
  pick64.capture = false;
  pick64.hide_cursor = true;
  pick64.codec = 2;
  controls.push_back(pick64);

  nlohmann::json doc = {{"frames", nlohmann::json::array()}, {"controls", nlohmann::json::array()}};
  for (const auto& f : frames) {
    auto j = frame_json(f);
    j["hex"] = hex(service::encode_frame_record_header(f));
    doc["frames"].push_back(j);
  }
  for (const auto& c : controls) {
    auto j = control_json(c);
    j["hex"] = hex(service::encode_control_record(c));
    doc["controls"].push_back(j);
  }
  // Bytes only a parser sees: a pick of invalid UTF-8, read the same way by both.
  {
    auto raw = to_vec(service::encode_control_record(quiet));
    // The flags of quiet are zero, so overwriting them loses nothing and only marks the pick as
    // present.
    set32(raw, 4, 0x10);
    // F0 9F 96 is the start of a valid character and gives one replacement. ED A0 80 encodes a
    // surrogate and C0 can never start a character, so those bytes are replaced one by one, three
    // and then two.
    const std::string bad = "X\xF0\x9F\x96" "Y\xED\xA0\x80Z\xC0\xAF";
    std::copy(bad.begin(), bad.end(), raw.begin() + 20);
    // The fields describe quiet without its pick, while the hex carries the bad bytes. The
    // script's own encoding of this entry therefore equals quiet and not our hex.
    auto j = control_json(quiet);
    j["hex"] = hex(raw);
    doc["controls"].push_back(j);
    // Keeps the list in step with doc, as the loops below use one index for both.
    controls.push_back(quiet);
  }

  // The process id keeps test processes that run at the same time from sharing an input file.
  const auto input = std::filesystem::path(::testing::TempDir()) /
                     ("worker_records_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(input) << doc.dump();
  const auto r = test::run_command("/usr/bin/python3 '" +
                                   (test::source_dir() / "tests/host-service/frame_pipe/worker_records_codec.py").string() +
                                   "' < '" + input.string() + "'");
  // Removed before the status is asserted, so a failing script leaves no file behind.
  std::filesystem::remove(input);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto out = nlohmann::json::parse(r.out);

  // Fatal, because the loop indexes both arrays by the same i.
  ASSERT_EQ(out["frames"].size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    // Python's bytes are ours, and ours read back as the record.
    EXPECT_EQ(out["frames"][i]["hex"], doc["frames"][i]["hex"]);
    // Python reads our bytes as the record.
    EXPECT_EQ(out["frames"][i]["decoded"], frame_json(frames[i]));
    const std::vector<uint8_t> theirs = test::from_hex(out["frames"][i]["hex"]);
    auto parsed = service::parse_frame_record_header(theirs);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, frames[i]);
  }
  ASSERT_EQ(out["controls"].size(), controls.size());
  for (size_t i = 0; i < controls.size(); ++i) {
    SCOPED_TRACE("control " + std::to_string(i));
    const std::string oh = doc["controls"][i]["hex"];
    auto ours_parsed = service::parse_control_record(test::from_hex(oh));
    ASSERT_TRUE(ours_parsed.ok());
    // Compared with our own reading of the same bytes rather than with controls[i], because the
    // last entry's bytes hold a pick that its record lacks.
    EXPECT_EQ(out["controls"][i]["decoded"], control_json(*ours_parsed));
    const std::string th = out["controls"][i]["hex"];
    auto parsed = service::parse_control_record(test::from_hex(th));
    ASSERT_TRUE(parsed.ok());
    // Holds for the last entry too, since the script encoded it from the fields of quiet.
    EXPECT_EQ(*parsed, controls[i]);
    // Entries 0 to 2 were encoded from their own fields. The last one is left out because its hex
    // was patched by hand.
    if (i < 3) {
      EXPECT_EQ(th, oh);  // the encoders agree byte for byte
    }
  }
  // The invalid pick read the same way: one replacement character per bad sequence.
  EXPECT_EQ(out["controls"].back()["decoded"]["display_pick"],
            "X\xEF\xBF\xBDY\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDZ\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace worker_records_test
}  // namespace kv
