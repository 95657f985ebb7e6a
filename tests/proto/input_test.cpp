// The session input decoders: key and pointer events in their positional and named forms,
// the audio mute and control state switches.
#include "proto/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using test::unhex;

// MessagePack text of a short ASCII string (fixstr) in hex.
std::string s(const std::string& text) {
  // The 0xA0 marker carries the length in its low five bits, so the text may be at most 31 bytes.
  // At 32 the OR would leave 0xA0 unchanged, which announces an empty string. "Move" gives
  // a44d6f7665.
  std::vector<uint8_t> b = {static_cast<uint8_t>(0xA0 | text.size())};
  b.insert(b.end(), text.begin(), text.end());
  return test::hex(b);
}
// The same bytes as a bin 8.
std::string b(const std::string& text) {
  // After the 0xC4 marker comes a single length byte, so the text may be at most 255 bytes. "Move"
  // gives c4044d6f7665.
  std::vector<uint8_t> out = {0xC4, static_cast<uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return test::hex(out);
}
// `depth` arrays nested inside each other, the innermost empty.
std::string nested_arrays(int depth) {
  // The loop starts at 1 because the closing 90 is itself one level: depth 1 gives "90" and depth
  // 3 gives "919190". Each 91 announces exactly one element, the array that follows it.
  std::string out;
  for (int i = 1; i < depth; ++i) out += "91";
  return out + "90";
}

// One row of the key table. With `want` set the payload must decode to that record and `error` is
// not looked at. With `want` empty the decode must fail with a text containing `error`. A failing
// row should name a fragment, since the default empty string is found in any text.
struct KeyCase {
  const char* name;
  std::string payload;  // hex
  std::optional<KeyEvent> want;
  const char* error = "";  // a fragment of the error text when `want` is nothing
};

// Feeds each payload to decode_key_event and checks either the whole record or a fragment of the
// error. The failing rows also pin which fault is reported when a payload has several, so the
// order of the decoder's checks is part of what is tested.
TEST(DecodeKeyEvent, Table) {
  const std::string kc = s("key_code"), pr = s("pressed"), mo = s("modifiers");
  // The record that many differently encoded rows must all produce. In positional form it is 93 00
  // c3 01: an array of three holding key code 0, true and modifiers 1.
  const KeyEvent a_shift{0, true, 0x01};
  // In the integer-keyed rows each pair is key then value: "83" "0000" "01c3" "0201" is a map of
  // three with 0 → 0, 1 → true, 2 → 1. Some payloads stop early on purpose. "9400c300cd" ends in a
  // uint 16 marker with no body, so "incorrect length" instead of "unexpected end" proves that the
  // fourth element was not read. Likewise the row ending in a repeated key 0 has no value after
  // it, so the duplicate must be noticed at the key.
  const KeyCase cases[] = {
      // Positional form.
      {"positional A with Shift", "9300c301", a_shift},
      {"array 16 header", "dc000300c301", a_shift},
      {"array 32 header", "dd0000000300c301", a_shift},
      {"trailing bytes ignored", "9300c301ffc1", a_shift},
      {"largest key code", "93cdffffc200", KeyEvent{65535, false, 0}},
      {"largest modifiers", "9341c3ccff", KeyEvent{65, true, 0xFF}},
      {"key code as int 8 (value counts, not form)", "93d041c300", KeyEvent{65, true, 0}},
      {"key code as int 64", "93d30000000000000041c300", KeyEvent{65, true, 0}},
      {"key code as uint 64", "93cf0000000000000041c300", KeyEvent{65, true, 0}},
      {"two elements", "9200c3", std::nullopt, "struct KeyEvent with 3 elements"},
      {"empty array", "90", std::nullopt, "invalid length 0"},
      {"four elements", "9400c30000", std::nullopt, "incorrect length"},
      {"surplus elements are not read", "9400c300cd", std::nullopt, "incorrect length"},
      {"pressed as integer 1", "930001" "00", std::nullopt, "a boolean"},
      {"pressed as nil", "9300c000", std::nullopt, "a boolean"},
      {"key code 65536", "93ce00010000c300", std::nullopt, "u16"},
      {"key code -1", "93ffc300", std::nullopt, "u16"},
      {"key code as integral float 64", "93cb4050400000000000c300", std::nullopt, "u16"},
      {"key code as float 32", "93ca42820000c300", std::nullopt, "u16"},
      {"key code as text", "93" + s("A") + "c300", std::nullopt, "u16"},
      {"modifiers 256", "9341c3cd0100", std::nullopt, "u8"},
      {"modifiers -1 as int 8", "9341c3d0ff", std::nullopt, "u8"},
      {"first failing element ends the decode", "93c0c0c0", std::nullopt, "u16"},

      // Named form.
      {"named in order", "83" + kc + "00" + pr + "c3" + mo + "01", a_shift},
      {"named in reverse", "83" + mo + "01" + pr + "c3" + kc + "00", a_shift},
      {"integer keys", "83" "0000" "01c3" "0201", a_shift},
      {"mixed names and integers", "83" + kc + "00" "01c3" + mo + "01", a_shift},
      {"byte-string keys", "83" + b("key_code") + "00" + b("pressed") + "c3" + b("modifiers") + "01", a_shift},
      {"map 16 header", "de0003" "0000" "01c3" "0201", a_shift},
      {"further entry with nested value skipped",
       "84" + kc + "00" + pr + "c3" + mo + "01" + s("repeat") + "9181" + s("k") + "92c0a2fffe", a_shift},
      {"key 3 as uint 8 is unknown", "84" "0000" "01c3" "0201" "cc03" "c0", a_shift},
      {"large unsigned key is unknown", "84" "0000" "01c3" "0201" "cfffffffffffffffff" "c3", a_shift},
      {"invalid UTF-8 name never matches", "84" "0000" "01c3" "0201" "a2fffe" "c0", a_shift},
      {"name differing in case is unknown", "84" "0000" "01c3" "0201" + s("Key_code") + "05", a_shift},
      {"key -1", "84" "0000" "01c3" "0201" "ff00", std::nullopt, "field identifier"},
      {"key 1 as int 8", "83" "0000" "d001c3" "0201", std::nullopt, "field identifier"},
      {"key 0 as int 64", "83" "d3" "0000000000000000" "00" "01c3" "0201", std::nullopt, "field identifier"},
      {"float key", "83" "ca00000000" "00" "01c3" "0201", std::nullopt, "field identifier"},
      {"boolean key", "81c3c3", std::nullopt, "field identifier"},
      {"nil key", "81c0c3", std::nullopt, "field identifier"},
      {"array key", "819000", std::nullopt, "field identifier"},
      {"duplicate key_code", "84" + kc + "00" + kc + "01" + pr + "c3" + mo + "01", std::nullopt,
       "duplicate field `key_code`"},
      {"duplicate found before its value is read", "82" + kc + "00" "00", std::nullopt,
       "duplicate field `key_code`"},
      {"duplicate by name then index", "82" + pr + "c3" "01c2", std::nullopt, "duplicate field `pressed`"},
      {"empty map", "80", std::nullopt, "missing field `key_code`"},
      {"missing pressed", "82" + kc + "00" + mo + "01", std::nullopt, "missing field `pressed`"},
      {"named pressed as integer", "83" + kc + "00" + pr + "01" + mo + "01", std::nullopt, "a boolean"},
      {"map shorter than announced", "83" "0000" "01c3", std::nullopt, "unexpected end"},

      // Nesting budget: the record's map plus 1022 arrays is 1023 open values.
      {"1022 arrays in an unknown entry", "84" "0000" "01c3" "0201" + s("deep") + nested_arrays(1022), a_shift},
      {"1023 arrays in an unknown entry", "84" "0000" "01c3" "0201" + s("deep") + nested_arrays(1023),
       std::nullopt, "depth limit exceeded"},

      // Neither array nor map.
      {"empty payload", "", std::nullopt, "unexpected end"},
      {"number body cut short", "93cd01", std::nullopt, "unexpected end"},
      {"reserved marker", "c1", std::nullopt, "0xc1"},
      {"nil", "c0", std::nullopt, "struct KeyEvent"},
      {"boolean", "c3", std::nullopt, "struct KeyEvent"},
      {"integer", "05", std::nullopt, "struct KeyEvent"},
      {"text", s("key"), std::nullopt, "struct KeyEvent"},
      {"byte string", "c40100", std::nullopt, "struct KeyEvent"},
      {"extension", "d40100", std::nullopt, "struct KeyEvent"},
  };
  for (const KeyCase& c : cases) {
    // All rows share the assertions below, so the row's name has to be attached to a failure to
    // tell which payload caused it.
    SCOPED_TRACE(c.name);
    const auto r = decode_key_event(unhex(c.payload));
    if (c.want) {
      // The record may be dereferenced only after a successful decode, so this check is fatal. It
      // leaves the whole test, and rows after the first wrong outcome are not run.
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      // Matching a fragment leaves the rest of the message free to change, while still telling one
      // cause of failure from another.
      EXPECT_NE(r.error().one_line().find(c.error), std::string::npos) << r.error().one_line();
    }
  }
}

// Works like KeyCase: `want` decides whether the payload must decode, and `error` counts only when
// `want` is empty.
struct MouseCase {
  const char* name;
  std::string payload;
  std::optional<MouseEvent> want;
  const char* error = "";
};

// Stricter than == on zeros and looser on NaN. Two NaNs match whatever their bits, though NaN ==
// NaN is false. 0.0 and -0.0 do not match, though == calls them equal, because their sign bits
// differ.
bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Checks the six-field pointer record in array and map form. The coordinates and scroll deltas
// accept integers as well as both float widths, whereas the button must be an integer from 0 to
// 255, so the same float bytes pass in one position and fail in another.
TEST(DecodeMouseEvent, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string left_down = s("LeftDown");
  // x is sent as the float 64 4080040000000000, which is 512.5, and y as the uint 16 012c, which
  // is 300. One record thus covers both a float and an integer source for a double field.
  const MouseEvent golden{512.5, 300.0, MouseEventType::LeftDown, 0, 0.0, 0.0};
  // The uint 64 maximum has no exact double. Both the decoded value and the literal
  // 18446744073709551615.0 round to 2^64, so they compare equal. In the row with key 6, the key is
  // accepted as unknown but its value is still parsed in order to be skipped, which is why the
  // reserved byte c1 fails there. In the nesting rows the record's map counts as one level, so
  // 1022 arrays beneath it fit and 1023 do not.
  const MouseCase cases[] = {
      {"golden positional", "96cb4080040000000000cd012c" + left_down + "000000", golden},
      {"named by field names",
       "86" + s("x") + "cb4080040000000000" + s("y") + "cd012c" + s("event_type") + left_down + s("button") +
           "00" + s("scroll_delta_x") + "00" + s("scroll_delta_y") + "00",
       golden},
      {"named by indices in reverse", "86" "0500" "0400" "0300" "02" + left_down + "01cd012c" "00cb4080040000000000",
       golden},
      {"scroll with a negative delta", "96" "00" "00" + s("Scroll") + "00" "00" "cbbff8000000000000",
       MouseEvent{0, 0, MouseEventType::Scroll, 0, 0, -1.5}},
      {"float 32 widened exactly", "96ca3fc00000ca3e800000" + s("Move") + "000000",
       MouseEvent{1.5, 0.25, MouseEventType::Move, 0, 0, 0}},
      {"NaN and infinities pass", "96cb7ff8000000000000cb7ff0000000000000" + s("Move") + "00caff800000cbfff0000000000000",
       MouseEvent{nan, inf, MouseEventType::Move, 0, -std::numeric_limits<double>::infinity(), -inf}},
      {"negative fixint, int 64 minimum and uint 64 maximum as floats",
       "96ffd38000000000000000" + s("Move") + "00cfffffffffffffffff00",
       MouseEvent{-1.0, -9223372036854775808.0, MouseEventType::Move, 0, 18446744073709551615.0, 0}},
      {"largest button", "960000" + s("RightUp") + "ccff0000", MouseEvent{0, 0, MouseEventType::RightUp, 255, 0, 0}},
      {"event kind as byte string", "960000" + b("Move") + "000000", MouseEvent{0, 0, MouseEventType::Move, 0, 0, 0}},
      {"trailing bytes ignored", "960000" + s("Move") + "000000c1c1", MouseEvent{0, 0, MouseEventType::Move, 0, 0, 0}},
      {"event kind in lower case", "960000" + s("leftdown") + "000000", std::nullopt,
       "expected one of `Move`, `LeftDown`, `LeftUp`, `LeftDragged`, `RightDown`, `RightUp`, `Scroll`"},
      {"event kind with a trailing blank", "960000" + s("Move ") + "000000", std::nullopt, "unknown variant"},
      {"event kind as ordinal", "960000" "01" "000000", std::nullopt, "a string"},
      {"event kind as nil", "960000" "c0" "000000", std::nullopt, "a string"},
      {"event kind as map", "960000" "80" "000000", std::nullopt, "a string"},
      {"event kind with invalid UTF-8", "960000" "a4ff4d6f76" "000000", std::nullopt, "UTF-8"},
      {"event kind as bin with invalid UTF-8", "960000" "c402c0af" "000000", std::nullopt, "UTF-8"},
      {"three elements", "930102" + s("Move"), std::nullopt, "struct MouseEvent with 6 elements"},
      {"seven elements", "970000" + s("Move") + "00000000", std::nullopt, "incorrect length"},
      {"x as nil", "96c000" + s("Move") + "000000", std::nullopt, "f64"},
      {"y as boolean", "9600c3" + s("Move") + "000000", std::nullopt, "f64"},
      {"delta as text", "960000" + s("Move") + "00" + s("1") + "00", std::nullopt, "f64"},
      {"delta as extension", "960000" + s("Move") + "0000d40100", std::nullopt, "f64"},
      {"button 256", "960000" + s("Move") + "cd01000000", std::nullopt, "u8"},
      {"button as float", "960000" + s("Move") + "ca000000000000", std::nullopt, "u8"},
      {"named, missing scroll_delta_y",
       "85" "0000" "0100" "02" + s("Move") + "0300" "0400", std::nullopt, "missing field `scroll_delta_y`"},
      {"named, duplicate x", "87" "0000" + s("x") + "00" "0100" "02" + s("Move") + "0300" "0400" "0500", std::nullopt,
       "duplicate field `x`"},
      {"named, key 6 is unknown", "87" "0000" "0100" "02" + s("Move") + "0300" "0400" "0500" "06c1", std::nullopt,
       "0xc1"},
      {"1022 arrays in an unknown entry",
       "87" "0000" "0100" "02" + s("Move") + "0300" "0400" "0500" "06" + nested_arrays(1022),
       MouseEvent{0, 0, MouseEventType::Move, 0, 0, 0}},
      {"1023 arrays in an unknown entry",
       "87" "0000" "0100" "02" + s("Move") + "0300" "0400" "0500" "06" + nested_arrays(1023), std::nullopt,
       "depth limit exceeded"},
      {"empty payload", "", std::nullopt, "unexpected end"},
      {"float body cut short", "96cb4080", std::nullopt, "unexpected end"},
      {"text announced longer than the input", "960000a8" "4c656674", std::nullopt, "unexpected end"},
      {"top-level float", "cb4080040000000000", std::nullopt, "struct MouseEvent"},
  };
  for (const MouseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_mouse_event(unhex(c.payload));
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      // The fields are compared one by one because the NaN row could not pass a plain ==. The
      // doubles go through same_double, the kind and button through ordinary equality.
      EXPECT_TRUE(same_double(r->x, c.want->x)) << r->x;
      EXPECT_TRUE(same_double(r->y, c.want->y)) << r->y;
      EXPECT_EQ(r->event_type, c.want->event_type);
      EXPECT_EQ(r->button, c.want->button);
      EXPECT_TRUE(same_double(r->scroll_delta_x, c.want->scroll_delta_x)) << r->scroll_delta_x;
      EXPECT_TRUE(same_double(r->scroll_delta_y, c.want->scroll_delta_y)) << r->scroll_delta_y;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().one_line().find(c.error), std::string::npos) << r.error().one_line();
    }
  }
}

// An unknown kind of 60,000 bytes is quoted in the error by its start only.
TEST(DecodeMouseEvent, LongUnknownKindIsQuotedByItsStart) {
  // The header is an array of six, then x = 0 and y = 0, then a str 16 marker with length ea60,
  // which is 60000. That length must agree with the number of bytes appended next.
  std::vector<uint8_t> payload = unhex("9600" "00" "da ea60");
  payload.insert(payload.end(), 60000, 'M');
  // Button and both scroll deltas complete the record, leaving the unknown kind as its one fault.
  payload.insert(payload.end(), {0, 0, 0});
  const auto r = decode_mouse_event(payload);
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().one_line();
  // The closing quote straight after 64 letters pins the cut to exactly that length, and the dots
  // after it mark that text was left out. The failure output is shortened too, in case the whole
  // kind was quoted.
  EXPECT_NE(text.find("unknown variant \"" + std::string(64, 'M') + "\"..."), std::string::npos) << text.substr(0, 200);
  // Bounds the entire message, so the long kind cannot reappear in some other part of it.
  EXPECT_LT(text.size(), 300u);
}

// Every name maps to its ordinal, and the reader stops right after the value.
TEST(ParsePointerEventKind, NamesAndOrdinals) {
  // The position in this list is the expected numeric value of the kind, so the order must follow
  // MouseEventType: "Move" is 0 and "Scroll" is 6.
  const char* names[] = {"Move", "LeftDown", "LeftUp", "LeftDragged", "RightDown", "RightUp", "Scroll"};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(names[i]);
    // The c3 (true) after the name is a marker for the reader's position. "Move" becomes
    // a44d6f7665c3.
    const auto bytes = unhex(s(names[i]) + "c3");
    msgpack::Reader r(bytes);
    const auto kind = parse_pointer_event_kind(r);
    ASSERT_TRUE(kind.ok()) << kind.error().one_line();
    EXPECT_EQ(static_cast<int>(*kind), i);
    // Continues on the same reader. Stopping a byte early would meet the last letter of the name,
    // and a byte late the end of the input; the true is found only from the right place.
    auto next = decode_msgpack_scalar(r);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(*next);
  }
}

// decode_audio_mute takes a list of booleans or a bare boolean and gives an optional without an
// error text, so these rows cannot tell causes of failure apart.
TEST(DecodeAudioMute, Table) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<bool> want;
  };
  // In a list the first value is the answer, yet the others must still be present and boolean:
  // 92c2c3 gives false, while 92c301 and the cut-short 92c3 give nothing. Bytes after the complete
  // value do not matter. ddffffffffc3 announces 4294967295 elements but holds one, so it must end
  // as nothing.
  const Case cases[] = {
      {"[true]", "91c3", true},
      {"bare true", "c3", true},
      {"bare false", "c2", false},
      {"[false, true]: the first counts", "92c2c3", false},
      {"array 16 list", "dc0002c3c2", true},
      {"trailing bytes after the list", "91c3c0", true},
      {"trailing bytes after a bare boolean", "c2ff", false},
      {"[] falls back to the bare boolean and fails", "90", std::nullopt},
      {"[true, 1]", "92c301", std::nullopt},
      {"[1]", "9101", std::nullopt},
      {"[[true]]", "9191c3", std::nullopt},
      {"list cut short", "92c3", std::nullopt},
      {"huge announced list", "ddffffffffc3", std::nullopt},
      {"nil", "c0", std::nullopt},
      {"empty payload", "", std::nullopt},
      {"integer 1", "01", std::nullopt},
      {"empty byte string", "c400", std::nullopt},
      {"byte string", "c40101", std::nullopt},
      {"map", "81c3c3", std::nullopt},
      {"1023 nested arrays", nested_arrays(1023), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a decoded false and a failed decode stay distinct. The check is not
    // fatal, and the remaining rows still run after a mismatch.
    EXPECT_EQ(decode_audio_mute(unhex(c.payload)), c.want);
  }
}

// Stricter than the audio mute decoder: a list is refused, so 91c3 gives nothing here but true
// there. The outcome rests on a leading c3 or c2, and what follows is not examined, not even the
// reserved c1.
TEST(DecodeControlState, Table) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"true", "c3", true},
      {"false", "c2", false},
      {"true followed by any bytes", "c3c1ff91", true},
      {"[true]", "91c3", std::nullopt},
      {"empty payload", "", std::nullopt},
      {"integer 1", "01", std::nullopt},
      {"integer 0", "00", std::nullopt},
      {"nil", "c0", std::nullopt},
      {"text", s("true"), std::nullopt},
      {"reserved marker", "c1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_control_state(unhex(c.payload)), c.want);
  }
}

// Encodings made by an independent MessagePack implementation decode to the records the
// peer meant (field order, map key forms and float widths of its choosing).
TEST(InputPeer, PeerEncodingsDecode) {
  // Built from the source directory so that the test does not depend on the directory it is
  // started from.
  const auto script = kv::test::source_dir() / "tests" / "proto" / "input_peer.py";
  // The single quotes keep a path with blanks together as one argument.
  const auto emitted = kv::test::run_command("/usr/bin/python3 '" + script.string() + "'");
  // Without this stop a script that failed to start would show up merely as too few records; its
  // error output gives the real cause.
  ASSERT_EQ(emitted.status, 0) << emitted.err;
  std::istringstream lines(emitted.out);
  std::string kind, name, payload;
  int count = 0;
  // Each record starts with three words split at blanks, so a name must not contain any and a
  // payload must not be empty. The words after them depend on the kind and must be consumed
  // completely in the loop body, or the next record would start in the wrong place.
  while (lines >> kind >> name >> payload) {
    SCOPED_TRACE(name);
    ++count;
    if (kind == "key") {
      std::string want;
      // A single word: either "error" or key code, pressed and modifiers joined by commas, such as
      // 0,1,1 for key code 0 pressed with modifiers 1. It is read before the decode is judged, so
      // the `continue` below leaves the stream at the next record.
      lines >> want;
      const auto r = decode_key_event(unhex(payload));
      if (want == "error") {
        EXPECT_FALSE(r.ok());
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      EXPECT_EQ(std::to_string(r->key_code) + "," + (r->pressed ? "1" : "0") + "," + std::to_string(r->modifiers),
                want);
    } else {
      // Any kind other than "key" is read as a pointer record, with the values in the order x, y,
      // event type ordinal, button and the two deltas. This form has no "error" variant, so the
      // payload must decode.
      double x, y, dx, dy;
      int type, button;
      lines >> x >> y >> type >> button >> dx >> dy;
      const auto r = decode_mouse_event(unhex(payload));
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      // Exact equality is intended, without a tolerance. It also means that these records cannot
      // expect NaN, which never equals itself.
      EXPECT_EQ(r->x, x);
      EXPECT_EQ(r->y, y);
      EXPECT_EQ(static_cast<int>(r->event_type), type);
      EXPECT_EQ(r->button, button);
      EXPECT_EQ(r->scroll_delta_x, dx);
      EXPECT_EQ(r->scroll_delta_y, dy);
    }
  }
  // The loop ends quietly at the first failed read, so empty or broken output would otherwise pass
  // without checking anything. The lower bound guards against that and still lets the script gain
  // records.
  EXPECT_GE(count, 8);
}

}  // namespace
}  // namespace kv::proto
