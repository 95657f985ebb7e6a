// The pairing SAS: the known value for two fixed keys, independence from the argument
// order, and agreement with Python's hashlib over keys of several lengths.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/pairing_sas.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PairingSas, KnownKeysGiveTheKnownCodeInEitherOrder) {
  const Bytes ones(32, 0x01), twos(32, 0x02);
  EXPECT_EQ(pairing_sas_code(ones, twos), "367443");
  EXPECT_EQ(pairing_sas_code(twos, ones), "367443");
}

TEST(PairingSas, AgreesWithHashlibOverOrderingEdgeCases) {
  struct Case {
    Bytes a, b;
  };
  Bytes k1(32), k2(32);
  for (int i = 0; i < 32; ++i) {
    k1[i] = static_cast<uint8_t>(i * 37 + 5);
    k2[i] = static_cast<uint8_t>(255 - i * 11);
  }
  Bytes high_first = k1;
  high_first[0] = 0x80;  // unsigned comparison: 0x80 sorts after 0x7f
  Bytes low_first = k1;
  low_first[0] = 0x7f;
  const Bytes prefix(k1.begin(), k1.begin() + 31);  // equal prefix: the shorter key first
  const std::vector<Case> cases = {{k1, k2}, {high_first, low_first}, {k1, prefix}, {k1, k1}, {{}, k2}, {Bytes(32, 0), Bytes(32, 0xff)}};

  std::ostringstream script;
  script << "import hashlib,sys\n"
            "for line in sys.stdin.read().split():\n"
            "    a,b=[bytes.fromhex(x) for x in line.split(',')]\n"
            "    lo,hi=sorted([a,b])\n"
            "    print('%06d' % (int.from_bytes(hashlib.sha256(lo+hi).digest()[:4],'big') % 1000000))\n";
  std::string input;
  for (const Case& c : cases) input += kv::test::to_hex(c.a) + "," + kv::test::to_hex(c.b) + "\n";
  const auto r = test::run_command("printf '" + input + "' | /usr/bin/python3 -c \"" + script.str() + "\"");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  for (const Case& c : cases) {
    std::string expected;
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(pairing_sas_code(c.a, c.b), expected) << kv::test::to_hex(c.a) << " / " << kv::test::to_hex(c.b);
    EXPECT_EQ(pairing_sas_code(c.b, c.a), expected);
  }
}

}  // namespace
}  // namespace kv::crypto
