// The MessagePack reader and writer against an independent implementation
// (/usr/bin/python3 with python3-msgpack).
#include <gtest/gtest.h>

#include <sstream>

#include "proto/msgpack.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto::msgpack {
namespace {

// Values packed by the peer read back and write out to the very same bytes: the same
// shortest forms on both sides.
TEST(MsgpackPeer, PeerEncodingsReadAndWriteBackUnchanged) {
  // The script is found from the source directory, so the test does not depend on where it is
  // started. The quotes in the command keep a path with spaces as one argument.
  const auto script = kv::test::source_dir() / "tests" / "proto" / "msgpack_peer.py";
  auto emitted = kv::test::run_command("/usr/bin/python3 '" + script.string() + "' emit");
  ASSERT_EQ(emitted.status, 0) << emitted.err;
  std::istringstream lines(emitted.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // Only the first 80 hex digits go into the trace, which keeps failures on long encodings
    // readable.
    SCOPED_TRACE(line.substr(0, 80));
    const auto wire = test::unhex(line);
    size_t consumed = 0;
    auto v = read_msgpack_value(wire, &consumed);
    ASSERT_TRUE(v.ok()) << v.error().one_line();
    // Each line holds one value, so the reader must end exactly at the last byte.
    EXPECT_EQ(consumed, wire.size());
    auto again = encode(*v);
    ASSERT_TRUE(again.has_value());
    // Two hex digits stand for one byte. A result that is too short would still match as a prefix
    // here, and the size check below catches that.
    EXPECT_EQ(test::hex(*again), line.substr(0, 2 * again->size()));
    EXPECT_EQ(again->size(), wire.size());
    ++count;
  }
  // Without this count, a script that printed nothing would pass, because the loop would never
  // run.
  EXPECT_GT(count, 50);
}

// Our writer's output for every form decodes in the peer and re-encodes identically.
TEST(MsgpackPeer, WriterFormsSurviveThePeer) {
  std::vector<test::PeerEntry> entries;
  auto add = [&](const std::string& name, const Value& v) {
    entries.push_back({"raw", name, *encode(v)});
  };
  add("nil", Value::nil());
  add("bools", Value::array({Value::boolean(true), Value::boolean(false)}));
  // The numbers sit on both sides of each change of width: 127 is one byte, 128 needs a marker and
  // one more, 256 needs two more, and so on up to nine bytes in all.
  for (uint64_t u : {0ull, 127ull, 128ull, 255ull, 256ull, 65535ull, 65536ull, 0xFFFFFFFFull,
                     0x100000000ull, ~0ull})
    add("uint-" + std::to_string(u), Value::uint(u));
  // The negative side has its own limits: -32 is the last one-byte form and -33 takes two. The
  // cast gives the list a single element type, which the loop needs.
  for (int64_t s : {-1ll, -32ll, -33ll, -128ll, -129ll, -32768ll, -32769ll, -2147483648ll,
                    -2147483649ll, static_cast<long long>(INT64_MIN)})
    add("sint" + std::to_string(s), Value::sint(s));
  add("f64", Value::f64(-2.5));
  // Text of 31 bytes still has its length in the marker and 32 does not, while bin has no such
  // short form. 65536 is the first length that needs 32 bits.
  for (size_t n : {0, 31, 32, 255, 256, 65535, 65536}) {
    add("str-" + std::to_string(n), Value::str(std::string(n, 's')));
    add("bin-" + std::to_string(n), Value::bin(std::vector<uint8_t>(n, 0xB1)));
  }
  add("utf8", Value::str("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  add("array-16", Value::array(Array(16, Value::uint(1))));
  add("map", Value::map({{Value::str("k"), Value::array({Value::uint(1), Value::nil()})},
                         {Value::uint(2), Value::map()}}));
  // Sizes 1 and 16 have fixed-size markers without a length byte; 3 and 300 need an explicit
  // length of 8 and 16 bits.
  add("ext-1", Value::ext(5, {1}));
  add("ext-3", Value::ext(5, {1, 2, 3}));
  add("ext-16", Value::ext(5, std::vector<uint8_t>(16, 9)));
  add("ext-300", Value::ext(5, std::vector<uint8_t>(300, 9)));

  auto r = test::run_peer_check("peer-msgpack", entries);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace kv::proto::msgpack
