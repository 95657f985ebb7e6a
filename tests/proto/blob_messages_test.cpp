// The six blob messages: what decodes and what does not, the encoders' forms and
// refusals, and messages written by an independent MessagePack implementation.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"
#include "tests/proto/fs_test_wire.hpp"
#include "tests/proto/proto_test_util.hpp"

namespace kv::proto {
namespace {

using namespace test::wire;

// Reduces a decoder's result to accepted or refused, so that one table can cover all six messages;
// field values are checked separately. A letter outside B to G gives false, the same answer as a
// refusal, so a new row must use one of these letters.
bool decodes(char message, std::span<const uint8_t> p) {
  switch (message) {
    case 'B': return decode_blob_offer(p).has_value();
    case 'C': return decode_blob_offer_response(p).has_value();
    case 'D': return decode_blob_chunk(p).has_value();
    case 'E': return decode_blob_ack(p).has_value();
    case 'F': return decode_blob_verdict(p).has_value();
    case 'G': return decode_blob_cancel(p).has_value();
  }
  return false;
}

// Ready-encoded elements shared by both decode tables. A row swaps one of them for another form to
// test that element alone.
const Bytes SID = s("sess");
const Bytes XFER = u(7);
// 32 bytes is the one digest length the decoder takes; the table puts 31 and 33 beside it.
const Bytes DIGEST = bin(32, 0x5A);

// Builds an offer from elements that are already encoded, so a row can put a wrong type or an
// out-of-range value in one place and keep the rest valid. The eight required elements come first,
// in wire order; tail supplies the ninth onwards: root_id, rel_path, sensitive, then extras.
Bytes offer(Bytes kind = u(1), Bytes size = u(1000), Bytes digest = DIGEST, Bytes chunk = u(64000),
            std::vector<Bytes> tail = {}) {
  std::vector<Bytes> e = {SID, XFER, kind, s("clipboard.png"), s("image/png"), size, digest, chunk};
  e.insert(e.end(), tail.begin(), tail.end());
  return arr(e);
}

TEST(BlobDecode, WhatDecodesAndWhatDoesNot) {
  struct Case {
    const char* name;
    // Selects the decoder, as the argument of decodes.
    char message;
    Bytes payload;
    bool ok;
  };
  // Limits are tried on both sides: size 2^45 passes and 2^45+1 fails, chunk 64,000 passes and 0
  // or 64,001 fails. An integer's width or signedness on the wire does not matter if its value
  // fits, so int 8 holding 5 is a good xfer, while 1.0 is refused for being a float. Bytes after
  // the array are ignored, but an extra element inside it is still walked: nested(1022) passes as
  // the twelfth element and nested(1023) refuses the whole offer.
  const std::vector<Case> cases = {
      {"offer of 8", 'B', offer(), true},
      {"offer size 0", 'B', offer(u(1), u(0)), true},
      {"offer size 2^45", 'B', offer(u(2), u(1ull << 45)), true},
      {"offer size 2^45+1", 'B', offer(u(2), u((1ull << 45) + 1)), false},
      {"offer chunk 1", 'B', offer(u(1), u(10), DIGEST, u(1)), true},
      {"offer chunk 0", 'B', offer(u(1), u(10), DIGEST, u(0)), false},
      {"offer chunk 64,001", 'B', offer(u(1), u(10), DIGEST, u(64001)), false},
      {"offer kind 0", 'B', offer(u(0)), false},
      {"offer kind 3", 'B', offer(u(3)), false},
      {"offer digest 31", 'B', offer(u(1), u(10), bin(31)), false},
      {"offer digest 33", 'B', offer(u(1), u(10), bin(33)), false},
      {"offer digest as str", 'B', offer(u(1), u(10), s(std::string(32, 'd'))), false},
      {"offer name bin", 'B', arr({SID, XFER, u(1), bin(3), s("image/png"), u(1), DIGEST, u(1)}), false},
      {"offer of 7", 'B', arr({SID, XFER, u(1), s("n"), s("m"), u(1), DIGEST}), false},
      {"offer 9th a number", 'B', offer(u(1), u(10), DIGEST, u(10), {u(5)}), true},
      {"offer 11th the integer 1", 'B', offer(u(1), u(10), DIGEST, u(10), {s("r"), s("p"), u(1)}), true},
      {"offer session invalid UTF-8", 'B',
       arr({bad_utf8(), XFER, u(1), s("n"), s("m"), u(1), DIGEST, u(1)}), false},
      {"offer xfer int 8", 'B', arr({SID, int8(5), u(1), s("n"), s("m"), u(1), DIGEST, u(1)}), true},
      {"offer xfer 1.0", 'B', arr({SID, f64(1.0), u(1), s("n"), s("m"), u(1), DIGEST, u(1)}), false},
      {"offer xfer 2^32", 'B', arr({SID, u(1ull << 32), u(1), s("n"), s("m"), u(1), DIGEST, u(1)}), false},
      {"offer trailing bytes", 'B', cat(offer(), {0xC1, 0x00}), true},
      {"offer extra nested to the budget", 'B', offer(u(1), u(10), DIGEST, u(10), {s(""), s(""), b(true), nested(1022)}),
       true},
      {"offer extra nested past the budget", 'B',
       offer(u(1), u(10), DIGEST, u(10), {s(""), s(""), b(true), nested(1023)}), false},
      {"not an array", 'B', s("offer"), false},
      {"empty", 'B', {}, false},

      {"response of 5", 'C', arr({SID, XFER, b(true), u(0), u(4)}), true},
      {"response window 0", 'C', arr({SID, XFER, b(true), u(0), u(0)}), true},
      {"response window 65,535", 'C', arr({SID, XFER, b(true), u(0), u(65535)}), true},
      {"response window 65,536", 'C', arr({SID, XFER, b(true), u(0), u(65536)}), false},
      {"response accepted 1", 'C', arr({SID, XFER, u(1), u(0), u(4)}), false},
      {"response resume -1", 'C', arr({SID, XFER, b(true), i(-1), u(4)}), false},
      {"response of 4", 'C', arr({SID, XFER, b(true), u(0)}), false},

      {"chunk 64,000", 'D', arr({SID, XFER, u(0), bin(64000)}), true},
      {"chunk 1", 'D', arr({SID, XFER, u(0xFFFFFFFF), bin(1)}), true},
      {"chunk empty", 'D', arr({SID, XFER, u(0), bin(0)}), false},
      {"chunk 64,001", 'D', arr({SID, XFER, u(0), bin(64001)}), false},
      {"chunk as str", 'D', arr({SID, XFER, u(0), s("data")}), false},
      {"chunk index -1", 'D', arr({SID, XFER, i(-1), bin(1)}), false},

      {"ack", 'E', arr({SID, XFER, u(3), arr({u(5), u(0xFFFFFFFF)})}), true},
      {"ack empty missing", 'E', arr({SID, XFER, u(3), arr({})}), true},
      {"ack missing -1", 'E', arr({SID, XFER, u(3), arr({i(-1)})}), false},
      {"ack missing 2^32", 'E', arr({SID, XFER, u(3), arr({u(1ull << 32)})}), false},
      {"ack missing not a list", 'E', arr({SID, XFER, u(3), u(4)}), false},
      {"ack missing nil", 'E', arr({SID, XFER, u(3), nil()}), false},

      {"verdict of 3", 'F', arr({SID, XFER, b(true)}), true},
      {"verdict reason nil", 'F', arr({SID, XFER, b(false), nil()}), true},
      {"verdict ok 1", 'F', arr({SID, XFER, u(1)}), false},

      {"cancel of 3", 'G', arr({SID, XFER, u(1)}), true},
      {"cancel code 3", 'G', arr({SID, XFER, u(3), s("policy")}), true},
      {"cancel code 0", 'G', arr({SID, XFER, u(0)}), false},
      {"cancel code 4", 'G', arr({SID, XFER, u(4)}), false},
      {"cancel reason nil", 'G', arr({SID, XFER, u(2), nil()}), true},
      {"cancel of 2", 'G', arr({SID, XFER}), false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the comparison below prints only two booleans.
    SCOPED_TRACE(std::string(1, c.message) + ": " + c.name);
    EXPECT_EQ(decodes(c.message, c.payload), c.ok);
  }

  // Defaults of the optional elements.
  const auto nine = decode_blob_offer(offer(u(1), u(10), DIGEST, u(10), {u(5)}));
  // Stops the test here on a refusal, because the lines below dereference the result.
  ASSERT_TRUE(nine);
  // The ninth element is a number where text belongs. An optional element of the wrong type takes
  // its default instead of refusing the offer, unlike the required eight.
  EXPECT_EQ(nine->root_id, "");
  EXPECT_EQ(nine->rel_path, "");
  EXPECT_FALSE(nine->sensitive);
  const auto eleven = decode_blob_offer(offer(u(1), u(10), DIGEST, u(10), {s("r"), s("p"), u(1)}));
  ASSERT_TRUE(eleven);
  // Only a MessagePack boolean sets sensitive; the integer 1 leaves it false. In the response,
  // accepted is a required element, so the integer 1 there refuses the message.
  EXPECT_FALSE(eleven->sensitive);
  EXPECT_EQ(eleven->root_id, "r");
  // Five elements carry no reason at all, and the cancel below carries nil in its place; both read
  // as empty text.
  EXPECT_EQ(decode_blob_offer_response(arr({SID, XFER, b(true), u(0), u(4)}))->reason, "");
  EXPECT_EQ(decode_blob_cancel(arr({SID, XFER, u(2), nil()}))->reason, "");
  // The value of a signed int 8 arrives unchanged in the unsigned field.
  EXPECT_EQ(decode_blob_offer(arr({SID, int8(5), u(1), s("n"), s("m"), u(1), DIGEST, u(1)}))->xfer_id, 5u);
}

TEST(BlobEncode, FormsRoundTripsAndRefusals) {
  BlobOffer o;
  o.session_id = "sess";
  o.xfer_id = 9;
  o.kind = BlobKind::ClipboardPng;
  o.name = "clipboard.png";
  o.mime = "image/png";
  o.size = 128001;
  o.sha256.fill(0x11);
  o.chunk_bytes = 64000;

  // Number of elements in the outer array. It dereferences without a check, so it is meant for
  // bytes that an encoder has just produced.
  auto count = [](const std::vector<uint8_t>& bytes) { return read_blob_array(bytes)->size(); };
  // With root_id and rel_path empty and sensitive false, the optional tail is left out.
  EXPECT_EQ(count(*encode_blob_offer(o)), 8u);
  BlobOffer sensitive = o;
  sensitive.sensitive = true;
  // Elements are known by position, and sensitive is the eleventh, so root_id and rel_path must be
  // written before it even when empty: 8 + 2 + 1 = 11.
  EXPECT_EQ(count(*encode_blob_offer(sensitive)), 11u);
  EXPECT_EQ(*decode_blob_offer(*encode_blob_offer(sensitive)), sensitive);
  BlobOffer pushed = o;
  pushed.kind = BlobKind::File;
  pushed.root_id = "home";
  // A root_id brings rel_path with it, here empty, but not the false sensitive flag: 8 + 2 = 10.
  EXPECT_EQ(count(*encode_blob_offer(pushed)), 10u);
  EXPECT_EQ(*decode_blob_offer(*encode_blob_offer(pushed)), pushed);
  BlobOffer empty = o;
  empty.size = 0;
  // Size 0 is valid on the wire in both directions. It is blob_chunk_count_checked in the engine
  // that refuses it, as an empty payload.
  EXPECT_TRUE(encode_blob_offer(empty).has_value());
  BlobOffer big = o;
  // One byte above the ceiling, which is the limit the decoder applies too.
  big.size = (1ull << 45) + 1;
  EXPECT_FALSE(encode_blob_offer(big).has_value());
  for (uint32_t bad : {0u, 64001u}) {
    BlobOffer c = o;
    c.chunk_bytes = bad;
    EXPECT_FALSE(encode_blob_offer(c).has_value()) << bad;
  }

  // The largest chunk allowed; the two refusals after it lie just outside the range, at 0 and
  // 64,001 bytes.
  const BlobChunk chunk{"sess", 9, 1, std::vector<uint8_t>(64000, 0x33)};
  EXPECT_EQ(*decode_blob_chunk(*encode_blob_chunk(chunk)), chunk);
  EXPECT_FALSE(encode_blob_chunk({"sess", 9, 1, {}}).has_value());
  EXPECT_FALSE(encode_blob_chunk({"sess", 9, 1, std::vector<uint8_t>(64001)}).has_value());

  const BlobOfferResponse response{"sess", 9, true, 0, 4, ""};
  // 70000 does not fit in 16 bits and 0xFFFFFFFF is the largest index, so the round trip covers
  // the wide integer forms.
  const BlobAck ack{"sess", 9, 70000, {70001, 70005, 0xFFFFFFFFu}};
  const BlobVerdict verdict{"sess", 9, false, "verification failed"};
  const BlobCancel cancel{"sess", 9, BlobCancelCode::Receiver, "bad chunk"};
  // These four encoders return plain bytes, where those for offers and chunks return an optional
  // because they can refuse; hence only the decoder's result is dereferenced.
  EXPECT_EQ(*decode_blob_offer_response(encode_blob_offer_response(response)), response);
  EXPECT_EQ(*decode_blob_ack(encode_blob_ack(ack)), ack);
  EXPECT_EQ(*decode_blob_verdict(encode_blob_verdict(verdict)), verdict);
  EXPECT_EQ(*decode_blob_cancel(encode_blob_cancel(cancel)), cancel);
  // The reason is written even when empty, giving six elements here and four in the verdict below,
  // although the decoder also takes the shorter forms without it.
  EXPECT_EQ(count(encode_blob_offer_response(response)), 6u);
  EXPECT_EQ(count(encode_blob_verdict({"s", 1, true, ""})), 4u);
  // The cancel code goes out unchanged, even one the decoder refuses.
  EXPECT_EQ(test::hex(encode_blob_cancel({"", 1, static_cast<BlobCancelCode>(9), ""})), "94a0010" "9a0");
  // The straight writers give the same bytes as the list-of-values helper.
  using msgpack::Value;
  EXPECT_EQ(encode_blob_ack(ack),
            write_blob_array({Value::str("sess"), Value::uint(9), Value::uint(70000),
                              Value::array({Value::uint(70001), Value::uint(70005), Value::uint(0xFFFFFFFFu)})}));

  // The round trips above would still pass if encoder and decoder shared the same mistake, so the
  // bytes also go to a separate check.
  auto peer = test::run_peer_check(
      "peer-blob",
      {{"raw", "offer", *encode_blob_offer(o)}, {"raw", "offer-11", *encode_blob_offer(sensitive)},
       {"raw", "response", encode_blob_offer_response(response)}, {"raw", "chunk", *encode_blob_chunk(chunk)},
       {"raw", "ack", encode_blob_ack(ack)}, {"raw", "verdict", encode_blob_verdict(verdict)},
       {"raw", "cancel", encode_blob_cancel(cancel)}});
  EXPECT_EQ(peer.status, 0) << peer.out;
}

// Runs a Python script that prints one message a line, as a name and its bytes in hex, and
// compares each decoded message with values written out here. Both sides must change together.
TEST(BlobDecode, MessagesWrittenByAnIndependentPeer) {
  const auto script = kv::test::source_dir() / "tests" / "proto" / "blob_messages_peer.py";
  const auto out = kv::test::run_command("/usr/bin/python3 '" + script.string() + "'");
  ASSERT_EQ(out.status, 0) << out.err;
  std::map<std::string, std::vector<uint8_t>> msgs;
  std::istringstream lines(out.out);
  std::string name, hexed;
  while (lines >> name >> hexed) msgs[name] = test::unhex(hexed);
  // All nine names are looked up below. Without this check, a missing name would make operator[]
  // insert an empty message, and the dereferences below would act on a refused decode.
  ASSERT_EQ(msgs.size(), 9u);
  // Computed here rather than taken from the script, so the comparison also shows that both sides
  // hash the same text to the same digest.
  const BlobDigest digest = blob_sha256(test::bytes("kelvara"));

  const auto o8 = decode_blob_offer(msgs["offer-8"]);
  ASSERT_TRUE(o8);
  EXPECT_EQ(o8->size, 128001u);
  EXPECT_EQ(o8->sha256, digest);
  EXPECT_EQ(o8->chunk_bytes, 64000u);
  EXPECT_EQ(o8->kind, BlobKind::ClipboardPng);
  const auto o11 = decode_blob_offer(msgs["offer-11"]);
  ASSERT_TRUE(o11);
  // Each accented letter is two bytes of UTF-8. A hex escape runs on for as long as hex digits
  // follow, so a letter from a to f straight after A9 would be absorbed into it; here an s and a
  // point end it.
  EXPECT_EQ(o11->name, "r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_EQ(o11->size, 1ull << 45);
  EXPECT_EQ(o11->root_id, "home");
  EXPECT_EQ(o11->rel_path, "docs/in");
  EXPECT_TRUE(o11->sensitive);
  EXPECT_EQ(*decode_blob_offer_response(msgs["response-5"]), (BlobOfferResponse{"sess", 7, true, 0, 4, ""}));
  EXPECT_EQ(*decode_blob_offer_response(msgs["response-6"]), (BlobOfferResponse{"sess", 7, false, 0, 0, "over cap"}));
  const auto chunk = decode_blob_chunk(msgs["chunk"]);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data.size(), 64000u);
  EXPECT_EQ(chunk->data[257], 1);
  EXPECT_EQ(*decode_blob_ack(msgs["ack"]), (BlobAck{"sess", 7, 3, {5, 9, 0xFFFFFFFFu}}));
  EXPECT_EQ(*decode_blob_verdict(msgs["verdict-3"]), (BlobVerdict{"sess", 7, true, ""}));
  EXPECT_EQ(*decode_blob_verdict(msgs["verdict-4"]), (BlobVerdict{"sess", 7, false, "verification failed"}));
  EXPECT_EQ(*decode_blob_cancel(msgs["cancel"]), (BlobCancel{"sess", 7, BlobCancelCode::Policy, "policy"}));
}

// A chunk as the general MessagePack reader sees it: what a chunk decodes to whatever form
// it was written in.
std::optional<BlobChunk> chunk_by_general_reader(std::span<const uint8_t> p) {
  const auto a = read_blob_array(p);
  // More than four elements are allowed, and the extra ones are not looked at.
  if (!a || a->size() < 4) return std::nullopt;
  const auto sid = (*a)[0].as_text();
  const auto xfer = (*a)[1].as_u64();
  const auto index = (*a)[2].as_u64();
  const msgpack::Bin* data = (*a)[3].as_bin();
  // Presence is tested before each dereference, and the 32-bit limit before the casts below, which
  // would otherwise turn 2^32 into 0 and accept it.
  if (!sid || !xfer || *xfer > 0xFFFFFFFFu || !index || *index > 0xFFFFFFFFu || !data || data->bytes.empty() ||
      data->bytes.size() > MAX_BLOB_CHUNK_BYTES)
    return std::nullopt;
  return BlobChunk{std::string(*sid), static_cast<uint32_t>(*xfer), static_cast<uint32_t>(*index), data->bytes};
}

// Chunks are read straight from the encoder's form and by the general reader otherwise:
// both give what the general reader gives, for every form, and for every cut of a message.
TEST(BlobDecode, ChunkInEveryFormAsTheGeneralReaderReadsIt) {
  // 0xC1 and 0x94 have meanings of their own as MessagePack type bytes (never used, and array of
  // four). Within the data they must pass through as plain bytes.
  const std::vector<uint8_t> data = {1, 2, 3, 0xC1, 0x94};
  // The same four letters under the longer string headers, whose length fields take one, two and
  // four bytes. MessagePack lets a writer choose a wider form than the value needs.
  const Bytes str8_sid = {0xD9, 0x04, 's', 'e', 's', 's'};
  const Bytes str16_sid = {0xDA, 0x00, 0x04, 's', 'e', 's', 's'};
  const Bytes str32_sid = {0xDB, 0x00, 0x00, 0x00, 0x04, 's', 'e', 's', 's'};
  // The value 7 in each unsigned width. It would fit in a single byte, so a reader that knows only
  // the shortest form fails on these.
  const Bytes uint8_7 = {0xCC, 0x07};
  const Bytes uint16_7 = {0xCD, 0x00, 0x07};
  const Bytes uint32_7 = {0xCE, 0x00, 0x00, 0x00, 0x07};
  const Bytes uint64_7 = {0xCF, 0, 0, 0, 0, 0, 0, 0, 0x07};
  // The smallest value that does not fit in a u32; its low four bytes are all zero, so a reader
  // that dropped the high half would see 0.
  const Bytes uint64_2p32 = {0xCF, 0, 0, 0, 1, 0, 0, 0, 0};
  // The length 5 is written by hand here and in bin32 and must follow the size of data if that
  // changes.
  const Bytes bin16 = cat({0xC5, 0x00, 0x05}, data);
  const Bytes bin32 = cat({0xC6, 0x00, 0x00, 0x00, 0x05}, data);
  // Put together by hand to get the 16-bit array header, DC with a count of 4, in front of four
  // ordinary elements.
  const Bytes array16_of_4 = cat(cat(cat(cat({0xDC, 0x00, 0x04}, SID), XFER), u(1)), bin(data));
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
  };
  // A session of 31 bytes is the longest that fits the one-byte string header, and 32 needs a
  // longer one. A fifth element is ignored if it can be read, but one nested too deep refuses the
  // chunk although the first four are good.
  const std::vector<Case> cases = {
      {"encoder's form", *encode_blob_chunk(BlobChunk{"sess", 7, 3, data}), true},
      {"31-byte session", arr({s(std::string(31, 'x')), XFER, u(0), bin(data)}), true},
      {"32-byte session", arr({s(std::string(32, 'x')), XFER, u(0), bin(data)}), true},
      {"empty session", arr({s(""), XFER, u(0), bin(data)}), true},
      {"session str8", arr({str8_sid, XFER, u(0), bin(data)}), true},
      {"session str16", arr({str16_sid, XFER, u(0), bin(data)}), true},
      {"session str32", arr({str32_sid, XFER, u(0), bin(data)}), true},
      {"session invalid UTF-8", arr({bad_utf8(), XFER, u(0), bin(data)}), false},
      {"session bin", arr({bin(4), XFER, u(0), bin(data)}), false},
      {"xfer uint8", arr({SID, uint8_7, u(0), bin(data)}), true},
      {"xfer uint16", arr({SID, uint16_7, u(0), bin(data)}), true},
      {"xfer uint32", arr({SID, uint32_7, u(0), bin(data)}), true},
      {"xfer uint64", arr({SID, uint64_7, u(0), bin(data)}), true},
      {"xfer int8", arr({SID, int8(7), u(0), bin(data)}), true},
      {"xfer 2^32", arr({SID, uint64_2p32, u(0), bin(data)}), false},
      {"index u32 max", arr({SID, XFER, u(0xFFFFFFFF), bin(data)}), true},
      {"index 2^32", arr({SID, XFER, uint64_2p32, bin(data)}), false},
      {"index -1", arr({SID, XFER, i(-1), bin(data)}), false},
      {"index nil", arr({SID, XFER, nil(), bin(data)}), false},
      {"data bin16", arr({SID, XFER, u(0), bin16}), true},
      {"data bin32", arr({SID, XFER, u(0), bin32}), true},
      {"data 64,000 bytes", arr({SID, XFER, u(0), bin(64000)}), true},
      {"data 64,001 bytes", arr({SID, XFER, u(0), bin(64001)}), false},
      {"data empty", arr({SID, XFER, u(0), bin(0)}), false},
      {"data str", arr({SID, XFER, u(0), s("data")}), false},
      {"a fifth element", arr({SID, XFER, u(0), bin(data), u(1)}), true},
      {"a fifth element nested past the budget", arr({SID, XFER, u(0), bin(data), nested(1023)}), false},
      {"three elements", arr({SID, XFER, u(0)}), false},
      {"array16 of four", array16_of_4, true},
      {"trailing bytes", cat(arr({SID, XFER, u(0), bin(data)}), {0xC1, 0xFF}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto general = chunk_by_general_reader(c.payload);
    const auto decoded = decode_blob_chunk(c.payload);
    // The expected column catches a mistake that both readers share; the comparison after it
    // catches any difference between them, in the fields as well.
    EXPECT_EQ(decoded.has_value(), c.ok);
    EXPECT_EQ(decoded, general);
    // Every cut of the message short of its end decodes as the general reader reads it
    // (a cut inside the data or before it leaves no chunk).
    std::vector<size_t> cuts = {c.payload.size() - 1};
    // Adds the lengths 0 to 63, or up to the message's end if that is shorter, to the cut that
    // drops just the last byte. Headers lie near the front, so this reaches them without trying
    // all 64,000 lengths of a large chunk. The last-byte cut takes size minus 1, so no row may
    // have an empty payload.
    for (size_t n = 0; n < std::min<size_t>(c.payload.size(), 64); ++n) cuts.push_back(n);
    for (size_t n : cuts) {
      // The span only shortens the view, and the bytes after the cut stay in memory. A decoder
      // that read past the given length would find them and return a chunk where the general
      // reader returns none.
      const std::span<const uint8_t> cut(c.payload.data(), n);
      EXPECT_EQ(decode_blob_chunk(cut), chunk_by_general_reader(cut)) << "cut to " << n << " bytes";
    }
  }
  // The chunk's fields themselves.
  const auto d = decode_blob_chunk(arr({str16_sid, uint64_7, u(0xFFFFFFFF), bin32}));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (BlobChunk{"sess", 7, 0xFFFFFFFF, data}));
}

}  // namespace
}  // namespace kv::proto
