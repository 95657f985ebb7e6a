// The DNS message codec of the mDNS responder: round trips, the independent python3-zeroconf
// codec reading ours and ours reading its, and the bounds on hostile input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/net/mdns_message.hpp"
#include "tests/core/net/mdns_chains.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace {

using namespace kv::net::mdns;
using Bytes = std::vector<uint8_t>;

// Messages are encoded and parsed back, exchanged with python3-zeroconf as hex text, or built byte
// by byte to see how parse_dns_message judges them. name, record and sample_response make the
// structured messages; header, append and append_label make the raw packets. In a raw packet the
// first name sits at offset 12, right after the header, and the pointer bytes in the tests are
// counted from there. The tests share no state and may run in any order. name dereferences the
// parse result unchecked, so pass it only text that parses; text that may be refused goes to
// DnsName::parse directly.
DnsName name(const char* text) { return *DnsName::parse(text); }

// Type and data are set independently and nothing checks that they agree; the encoding test uses
// this to pair type A with PtrData. The class is not set here and keeps the default of DnsRecord.
DnsRecord record(const char* owner, uint16_t type, uint32_t ttl, RecordData data, bool flush = false) {
  DnsRecord r;
  r.name = name(owner);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = flush;
  r.data = std::move(data);
  return r;
}

// The set covers the four typed kinds of data plus AAAA, which travels as RawData. The flush bit
// differs between records, and so do the TTLs (4500 and 120), so a codec that dropped or fixed
// either value would fail the comparisons.
DnsMessage sample_response() {
  DnsMessage m;
  m.id = 0;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers.push_back(record("_kelvara._tcp.local.", rrtype::PTR, 4500,
                             PtrData{name("DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local.")}));
  m.additionals.push_back(record("DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local.", rrtype::SRV, 4500,
                                 SrvData{0, 0, 50123, name("DESKTOP-AB12-3f2a9c1e.local.")}, true));
  m.additionals.push_back(record("DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local.", rrtype::TXT, 4500,
                                 TxtData{{"d=3f2a9c1e-0b6d-4c7e-9a51-77d0e2c4b8aa", "v=1"}}, true));
  m.additionals.push_back(record("DESKTOP-AB12-3f2a9c1e.local.", rrtype::A, 120, ARecordData{{192, 0, 2, 20}}, true));
  m.additionals.push_back(record("DESKTOP-AB12-3f2a9c1e.local.", rrtype::AAAA, 120,
                                 RawData{Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  return m;
}

// The program is placed between single quotes on a command line, so it must not contain a single
// quote itself; the callers write Python strings with double quotes. A failing script fails the
// test through EXPECT, and whatever it printed is still returned.
std::string python(const std::string& program) {
  const auto r = kv::test::run_command("/usr/bin/python3 -c '" + program + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A header with the given counts.
Bytes header(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0) {
  // The id is zero and only the flags are written as full 16-bit values. Each count gets a zero
  // high byte, so counts above 255 would be cut to their low byte.
  return Bytes{0, 0, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
               0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an),
               0, static_cast<uint8_t>(ns), 0, static_cast<uint8_t>(ar)};
}

void append(Bytes& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }
// Writes the length byte and the text but no closing root byte, so a caller can go on with another
// label, a 0 or a pointer. The text must stay within 63 bytes, because larger length bytes use the
// two top bits that mark other label types.
void append_label(Bytes& b, const std::string& l) {
  b.push_back(static_cast<uint8_t>(l.size()));
  b.insert(b.end(), l.begin(), l.end());
}

TEST(MdnsCodec, RoundTripsEveryRecordKindAndCompressesRepeatedNames) {
  const DnsMessage m = sample_response();
  auto wire = encode_dns_message(m);
  ASSERT_TRUE(wire.ok()) << wire.error().one_line();
  // An estimate of the size without compression: 10 is the fixed part of a record (type 2, class
  // 2, TTL 4, data length 2) and 40 a flat allowance for its data. The margin of 100 bytes below
  // it is only reachable when repeated names become pointers.
  size_t uncompressed = kHeaderBytes;
  for (const auto* s : {&m.answers, &m.additionals})
    for (const auto& r : *s) uncompressed += r.name.wire_size() + 10 + 40;
  EXPECT_LT(wire->size(), uncompressed - 100) << "names are written once and pointed at";

  auto back = parse_dns_message(*wire);
  ASSERT_TRUE(back.ok()) << back.error().one_line();
  EXPECT_EQ(back->flags, m.flags);
  ASSERT_EQ(back->answers.size(), 1u);
  ASSERT_EQ(back->additionals.size(), 4u);
  EXPECT_TRUE(same_record_data(back->answers[0], m.answers[0]));
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(same_record_data(back->additionals[i], m.additionals[i])) << i;
    // TTL and flush bit get checks of their own, since same_record_data is asked about the data.
    // The index in the failure text tells which additional record differs.
    EXPECT_EQ(back->additionals[i].ttl, m.additionals[i].ttl);
    EXPECT_EQ(back->additionals[i].cache_flush, m.additionals[i].cache_flush);
  }
  EXPECT_EQ(std::get<SrvData>(back->additionals[0].data).port, 50123);
}

TEST(MdnsCodec, ZeroconfReadsWhatWeWrite) {
  auto wire = encode_dns_message(sample_response());
  ASSERT_TRUE(wire.ok());
  // The packet goes in as hex text inside the script. The getattr defaults print an empty column
  // for a field that a record kind lacks, which is where the runs of spaces in the expected text
  // come from.
  const std::string out = python(
      "import socket\n"
      "from zeroconf import DNSIncoming\n"
      "m = DNSIncoming(bytes.fromhex(\"" + kv::test::to_hex(*wire) + "\"))\n"
      "assert m.valid and m.is_response()\n"
      "for r in m.answers:\n"
      "    print(r.name, r.type, r.ttl, int(r.unique), getattr(r, \"alias\", \"\"), getattr(r, \"server\", \"\"),"
      " getattr(r, \"port\", \"\"), r.text.hex() if hasattr(r, \"text\") else \"\","
      " socket.inet_ntoa(r.address) if getattr(r, \"address\", b\"\") and len(r.address) == 4 else \"\")\n");
  // The TXT column is the raw data in hex: 26 is the length 38 (\"d=\" and 36 characters of id),
  // 64 is 'd', and 03763d31 is the length 3 followed by \"v=1\". The AAAA row ends empty because
  // the script prints only 4-byte addresses.
  EXPECT_EQ(out,
            "_kelvara._tcp.local. 12 4500 0 DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local.    \n"
            "DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local. 33 4500 1  DESKTOP-AB12-3f2a9c1e.local. 50123  \n"
            "DESKTOP-AB12-3f2a9c1e._kelvara._tcp.local. 16 4500 1    "
            "2664" + kv::test::to_hex(Bytes{'=', '3', 'f', '2', 'a', '9', 'c', '1', 'e', '-', '0', 'b', '6', 'd', '-', '4', 'c', '7',
                                'e', '-', '9', 'a', '5', '1', '-', '7', '7', 'd', '0', 'e', '2', 'c', '4', 'b', '8',
                                'a', 'a'}) +
                "03763d31 \n"
            "DESKTOP-AB12-3f2a9c1e.local. 1 120 1     192.0.2.20\n"
            "DESKTOP-AB12-3f2a9c1e.local. 28 120 0     \n");
}

TEST(MdnsCodec, ReadsZeroconfQueriesWithTheUnicastBitAndKnownAnswers) {
  // The second question leaves the unicast bit alone, so the test sees the bit both set and clear.
  // The pointer record in the answer section of a query is a known answer.
  const std::string out = python(
      "from zeroconf import DNSOutgoing, DNSQuestion, DNSPointer\n"
      "o = DNSOutgoing(0, multicast=True, id_=0)\n"
      "q = DNSQuestion(\"_kelvara._tcp.local.\", 12, 1)\n"
      "q.unicast = True\n"
      "o.add_question(q)\n"
      "o.add_question(DNSQuestion(\"Office-PC-3f2a9c1e.local.\", 255, 1))\n"
      "o.add_answer_at_time(DNSPointer(\"_kelvara._tcp.local.\", 12, 1, 4500, \"Other._kelvara._tcp.local.\"), 0)\n"
      "print(o.packets()[0].hex())\n");
  auto m = parse_dns_message(kv::test::from_hex(out));
  ASSERT_TRUE(m.ok()) << m.error().one_line();
  EXPECT_FALSE(m->is_response());
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(m->questions[0].name.text(), "_kelvara._tcp.local.");
  EXPECT_EQ(m->questions[0].type, rrtype::PTR);
  // On the wire the unicast bit is the top bit of the class field. The parser has to split it off,
  // or the class would read 0x8001 instead of kClassIn.
  EXPECT_EQ(m->questions[0].klass, kClassIn);
  EXPECT_TRUE(m->questions[0].unicast_response);
  EXPECT_EQ(m->questions[1].type, rrtype::ANY);
  EXPECT_FALSE(m->questions[1].unicast_response);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(std::get<PtrData>(m->answers[0].data).target.text(), "Other._kelvara._tcp.local.");
  EXPECT_EQ(m->answers[0].ttl, 4500u);
}

TEST(MdnsCodec, NamesCompareWithoutAsciiCaseAndKeepDotsInsideLabels) {
  EXPECT_TRUE(same_name(name("_KELVARA._TCP.Local."), name("_kelvara._tcp.local")));
  // The two accented letters differ only in their second byte, 0x89 against 0xA9, which is the
  // same 0x20 that separates ASCII cases. Folding that bit in arbitrary bytes would wrongly make
  // these names equal.
  EXPECT_FALSE(same_name(name("\xC3\x89t\xC3\xA9.local."), name("\xC3\xA9t\xC3\xA9.local.")));  // only ASCII folds
  // After the C++ escapes the text is my\.host\\x, where the backslash keeps the dot and the
  // second backslash as part of the label. The first label is therefore my.host\x, and the name
  // has 4 labels rather than 5.
  auto dotted = DnsName::parse("my\\.host\\\\x._kelvara._tcp.local.");
  ASSERT_TRUE(dotted.ok());
  ASSERT_EQ(dotted->labels.size(), 4u);
  EXPECT_EQ(dotted->labels[0], "my.host\\x");
  EXPECT_EQ(dotted->text(), "my\\.host\\\\x._kelvara._tcp.local.");
  // In turn: no text at all, an empty label in the middle, a label of 64 bytes where 63 is the
  // limit, and a backslash with nothing after it to escape.
  for (const std::string& bad : {std::string(), std::string("a..local."), std::string(64, 'a') + ".local.", std::string("x\\")})
    EXPECT_FALSE(DnsName::parse(bad).ok()) << bad;
}

// A name of exactly 255 bytes in wire form is read; one more byte is refused, whether the
// labels stand in line or are reached through a compression pointer.
TEST(MdnsCodec, NamesUpTo255BytesAreReadAndLongerOnesRefused) {
  for (size_t total : {size_t{255}, size_t{256}}) {
    // 63-byte labels: 4 * 64 = 256 > limits, so build 3 * 64 = 192 and one filler label.
    std::vector<std::string> labels(3, std::string(63, 'a'));
    // For 255 the filler is 61 bytes: 3 * 64 + (1 + 61) + 1 = 255. For 256 it is 62, still a valid
    // label, so the total length is the only thing that can be refused.
    const size_t filler = total - 1 - 3 * 64 - 1;  // the root byte and the filler's length byte
    labels.push_back(std::string(filler, 'b'));

    Bytes direct = header(1);
    for (const auto& l : labels) append_label(direct, l);
    append(direct, {0, 0, 12, 0, 1});
    auto d = parse_dns_message(direct);
    EXPECT_EQ(d.ok(), total == 255) << total;

    // The first two labels behind a pointer: question 1 is "x.local", question 2 is
    // labels[0..1] followed by a pointer to a tail placed in question 1's stead.
    Bytes pointed = header(2);
    // The tail, which is the third label and the filler, is itself the name of question 1 and
    // starts at offset 12. Alone it takes at most 128 bytes and parses, so a refusal can only come
    // from question 2, which adds 2 * 64 bytes in front of it.
    const size_t tail_at = pointed.size();
    for (size_t i = 2; i < labels.size(); ++i) append_label(pointed, labels[i]);
    append(pointed, {0, 0, 1, 0, 1});
    append_label(pointed, labels[0]);
    append_label(pointed, labels[1]);
    // A pointer is two bytes: the top bits 11, then a 14-bit offset. With tail_at 12 this gives C0
    // 0C.
    append(pointed, {static_cast<uint8_t>(0xC0 | (tail_at >> 8)), static_cast<uint8_t>(tail_at), 0, 12, 0, 1});
    auto p = parse_dns_message(pointed);
    EXPECT_EQ(p.ok(), total == 255) << total;
    if (!p.ok()) {
      EXPECT_NE(p.error().one_line().find("longer than 255"), std::string::npos) << p.error().one_line();
    }
  }
}

TEST(MdnsCodec, RefusesHostileOrBrokenMessages) {
  struct Case {
    const char* what;
    Bytes packet;
    const char* reason;
  };
  std::vector<Case> cases;
  {  // a pointer to itself
    Bytes b = header(1);
    append(b, {0xC0, 12, 0, 12, 0, 1});
    cases.push_back({"self pointer", b, "does not point backwards"});
  }
  {  // a pointer forwards to a label that points back at it
    Bytes b = header(1);
    // The pointer at 12 leads to 14, where the label \"a\" is followed by a pointer back to 12.
    // The first jump already goes forwards, so the ring is never entered.
    append(b, {0xC0, 14, 1, 'a', 0xC0, 12, 0, 12, 0, 1});
    cases.push_back({"two pointers in a ring", b, "does not point backwards"});
  }
  {  // a label followed by a pointer back into the same name
    Bytes b = header(1);
    // The pointer stands at 14 and names 12, which is lower than its own position and still
    // refused: a target has to lie before the start of the name being read, or the name would
    // repeat without end.
    append(b, {1, 'a', 0xC0, 12, 0, 12, 0, 1});
    cases.push_back({"pointer into its own name", b, "does not point backwards"});
  }
  {  // two questions, the second pointing into the first which points into the second
    Bytes b = header(2);
    // This question fills offsets 12 to 19, so the second one starts at 20. The forward jump in
    // the first name is enough for the refusal.
    append(b, {1, 'a', 0xC0, 18, 0, 1, 0, 1});  // 12: "a" then pointer to 18 (forward)
    append(b, {1, 'b', 0xC0, 12, 0, 1, 0, 1});
    cases.push_back({"mutual pointers across names", b, "does not point backwards"});
  }
  {
    Bytes b = header(1);
    // 0x40 has the top bits 01, which is neither a plain label (00) nor a pointer (11).
    append(b, {0x40, 'a', 0, 0, 1, 0, 1});
    cases.push_back({"extended label type", b, "unsupported label type"});
  }
  {
    Bytes b = header(1);
    append(b, {5, 'l', 'o'});
    cases.push_back({"label past the end", b, "label runs past the end"});
  }
  {
    Bytes b = header(1);
    append(b, {0xC0});
    cases.push_back({"half a pointer", b, "name runs past the end"});
  }
  {
    Bytes b = header(1);
    append(b, {1, 'a', 0, 0, 1});
    cases.push_back({"question without a class", b, "ends inside a field"});
  }
  {
    Bytes b = header(3);
    append(b, {0, 0, 1, 0, 1});
    cases.push_back({"fewer questions than declared", b, "runs past the end"});
  }
  {
    Bytes b = header(0, 1, 0, 0, 0x8400);
    // The bytes after the header are the root as owner, type 1, class 1, a TTL of 120, the data
    // length and the data. The next cases keep this layout and vary type, length and data.
    append(b, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 5, 192, 0, 2, 20, 1});
    cases.push_back({"A record of 5 bytes", b, "A record data is not 4 bytes"});
  }
  {
    Bytes b = header(0, 1, 0, 0, 0x8400);
    append(b, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 9, 192, 0, 2, 20});
    cases.push_back({"record data past the end", b, "record data runs past the end"});
  }
  {
    Bytes b = header(0, 1, 0, 0, 0x8400);
    // The record holds 3 bytes, of which 2 remain after the string's length byte, while that byte
    // claims 5.
    append(b, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 3, 5, 'v', '=', 0});
    cases.push_back({"TXT string past its record", b, "TXT string runs past its record"});
  }
  {
    Bytes b = header(0, 1, 0, 0, 0x8400);
    // The name takes 3 bytes (1, 'a', 0) of the 4 declared, and the byte left over must not be
    // passed over silently.
    append(b, {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 4, 1, 'a', 0, 0});
    cases.push_back({"PTR data longer than its name", b, "does not fill its declared length"});
  }
  {
    Bytes b = header(0, 1, 0, 0, 0x8400);
    // Priority, weight and port use up the 6 bytes, leaving nothing for the target name.
    append(b, {0, 0, 33, 0, 1, 0, 0, 0, 120, 0, 6, 0, 0, 0, 0, 0x13, 0x88});
    cases.push_back({"SRV without a target", b, "SRV record data too short"});
  }
  cases.push_back({"shorter than a header", Bytes(11, 0), "shorter than its header"});
  {
    Bytes b = header(1);
    append(b, {0, 0, 1, 0, 1});
    // The question in front is complete, so only the size can cause the refusal; the same packet
    // at 9000 bytes is read at the end of the test.
    b.resize(kMaxPacketBytes + 1, 0);
    cases.push_back({"9001 bytes", b, "exceeds 9000"});
  }
  for (const auto& c : cases) {
    auto m = parse_dns_message(c.packet);
    ASSERT_FALSE(m.ok()) << c.what;
    // Matching the reason shows that a packet fails at the intended check and not by accident at
    // an earlier one.
    EXPECT_NE(m.error().one_line().find(c.reason), std::string::npos) << c.what << ": " << m.error().one_line();
  }

  // 9000 bytes (trailing bytes ignored) is still read.
  Bytes largest = header(1);
  append(largest, {0, 0, 1, 0, 1});
  largest.resize(kMaxPacketBytes, 0);
  EXPECT_TRUE(parse_dns_message(largest).ok());
}

// Pointers may chain, as long as every jump goes further back.
TEST(MdnsCodec, FollowsChainsOfBackwardPointers) {
  Bytes b = header(3);
  append(b, {5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0, 1});                   // 12: local.
  append(b, {4, '_', 't', 'c', 'p', 0xC0, 12, 0, 1, 0, 1});                  // 23: _tcp.local.
  // Each of the first two questions takes 11 bytes, which puts them at 12 and 23 and this one at
  // 34. Its name jumps to 23 and from there to 12, each target lower than the last.
  append(b, {8, '_', 'k', 'e', 'l', 'v', 'a', 'r', 'a', 0xC0, 23, 0, 12, 0, 1});  // _kelvara._tcp.local.
  auto m = parse_dns_message(b);
  ASSERT_TRUE(m.ok()) << m.error().one_line();
  EXPECT_EQ(m->questions[2].name.text(), "_kelvara._tcp.local.");
  EXPECT_EQ(m->questions[2].type, rrtype::PTR);
}

// A name follows at most 127 pointers, and a message at most 127 beyond two per name it
// has read: the chains that are cheap to write cost the parser little, and counting shows
// it.
TEST(MdnsCodec, PointerJumpsAreCappedPerNameAndPerMessage) {
  struct Row {
    const char* name;
    Bytes packet;
    const char* refusal;  // empty: parsed
  };
  const Row rows[] = {
      {"127 jumps in one name", chains::long_chain(126), ""},
      {"128 jumps in one name", chains::long_chain(127), "too many compression pointers in one name"},
      {"the longest chain that fits", chains::long_chain(chains::longest_chain_links()),
       "too many compression pointers in one name"},
      {"every name pointing at the one before", chains::quadratic_chain(),
       "too many compression pointers in the message"},
      {"a few chained names", chains::quadratic_chain(12 + 7 + 6 * 15), ""},
  };
  ParseWork plain;
  ASSERT_TRUE(parse_dns_message(chains::plain_query(), &plain).ok());
  const uint64_t plain_steps = plain.name_steps;
  // With 9000 and 12 bytes this is 2 * (8987 / 7) = 2 * 1283 = 2566 steps, the yardstick for the
  // rows below.
  EXPECT_EQ(plain_steps, 2u * ((kMaxPacketBytes - 1 - kHeaderBytes) / 7));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A packet over the size limit would be refused for its size, and the jump caps would go
    // untested.
    ASSERT_LE(row.packet.size(), kMaxPacketBytes);
    ParseWork work;
    auto m = parse_dns_message(row.packet, &work);
    if (*row.refusal == 0) {
      ASSERT_TRUE(m.ok()) << m.error().one_line();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.error().one_line().find(row.refusal), std::string::npos) << m.error().one_line();
    }
    // Never more work than reading the largest plain query.
    EXPECT_LE(work.name_steps, plain_steps);
  }
  ParseWork one;
  ASSERT_TRUE(parse_dns_message(chains::long_chain(126), &one).ok());
  // That is 131 steps in total. long_chain(126) holds 127 jumps, as the first row of the table
  // says, so the cap is reached here but not passed.
  EXPECT_EQ(one.name_steps, 2u + 127u + 2u) << "the answer's name, then 127 jumps and the name they lead to";
}

TEST(MdnsCodec, EncodingRefusesWhatCannotBeWritten) {
  DnsMessage m;
  // A TXT string has a one-byte length, so 255 is the most it can hold.
  m.answers.push_back(record("a.local.", rrtype::TXT, 1, TxtData{{std::string(256, 'x')}}));
  EXPECT_FALSE(encode_dns_message(m).ok());
  m.answers[0] = record("a.local.", rrtype::A, 1, PtrData{name("b.local.")});
  EXPECT_FALSE(encode_dns_message(m).ok());
  m.answers[0] = record("a.local.", rrtype::A, 1, ARecordData{{1, 2, 3, 4}});
  // The long label is put in after the record is made, because DnsName::parse would refuse it.
  // This way the encoder's own check is reached.
  m.answers[0].name.labels[0] = std::string(64, 'a');
  EXPECT_FALSE(encode_dns_message(m).ok());
  // Too large for one packet.
  DnsMessage big;
  // Each string takes 256 bytes with its length byte, so the data alone comes to 10240 bytes and
  // no name compression can bring the message under the limit.
  for (int i = 0; i < 40; ++i)
    big.answers.push_back(record("a.local.", rrtype::TXT, 1, TxtData{{std::string(255, 'x')}}));
  auto wire = encode_dns_message(big);
  ASSERT_FALSE(wire.ok());
  EXPECT_NE(wire.error().one_line().find("exceed 9000"), std::string::npos);
  // An empty TXT record is one empty string.
  DnsMessage empty;
  // This does not round-trip exactly: an empty list of strings goes in and a list with one empty
  // string comes back.
  empty.answers.push_back(record("a.local.", rrtype::TXT, 1, TxtData{}));
  auto e = encode_dns_message(empty);
  ASSERT_TRUE(e.ok());
  auto back = parse_dns_message(*e);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<TxtData>(back->answers[0].data).strings, std::vector<std::string>{""});
}

}  // namespace
