// A BlobSender and a BlobReceiver talking through a simulated channel, on an injected
// millisecond clock, with every message encoded and decoded on the way. A table of loss,
// reordering, duplication and corruption patterns drives the channel: each transfer ends
// verified (the reassembled payload's SHA-256, taken by sha256sum from a file, equals the
// source's) or times out exactly 30,000 ms after the last progress of that side.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"
#include "proto/blob_receiver.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::proto {
namespace {

// One-way delay of an undisturbed message: an offer sent at 0 arrives at 5, the response to it at
// 10, and a chunk sent on that response at 15.
constexpr uint64_t kLatencyMs = 5;
// Bound on the simulated clock, so that a transfer that never ends fails the test instead of
// looping. It must stay well above the idle time-out, which can start late in a transfer.
constexpr uint64_t kGiveUpMs = 200000;
constexpr uint32_t kChunkBytes = 16000;
// 18 full chunks make 288,000 bytes, which leaves 12,007 for chunk 18.
constexpr size_t kPayloadBytes = 300007;  // 19 chunks, the last one short

enum class Dir { ToReceiver, ToSender };

// What the channel does with one message.
struct Fate {
  // The patterns fill these fields by position, as in Fate{true} for a loss or Fate{false, 1, 0,
  // true} for a corruption, so their order must not change.
  bool drop = false;
  // Copy k arrives k ms after the first one, so copies never share a millisecond.
  int copies = 1;
  uint64_t extra_delay_ms = 0;
  bool corrupt = false;  // flip one data byte of a chunk (same length)
};

// The message as the channel's rule sees it: its direction and opcode, how many messages
// of that opcode went that way before it, the chunk index for chunks, and the time.
struct Sent {
  Dir dir;
  uint8_t opcode;
  // Counts from 0 and includes messages the channel dropped, so for chunks it numbers the sends,
  // resends among them, and not the chunk indexes.
  uint64_t nth;
  // Stays 0 for messages that are not chunks, so a rule that looks at it has to check the opcode
  // as well.
  uint32_t chunk_index;
  uint64_t now;
};

using Rule = std::function<Fate(const Sent&, std::mt19937&)>;

enum class SenderEnd { Verified, TimedOut, Rejected };
enum class ReceiverEnd { Completed, TimedOut, CancelledBySender, DigestMismatch };

struct Pattern {
  const char* name;
  Rule rule;
  SenderEnd sender_end;
  ReceiverEnd receiver_end;
  // Left empty where the moment depends on how the transfer went; the time-out is then checked
  // just against the last progress that the run recorded.
  std::optional<uint64_t> sender_timeout_at;    // absolute, when the pattern fixes it
  std::optional<uint64_t> receiver_timeout_at;
};

struct InFlight {
  uint64_t deliver_at;
  // Breaks ties between messages due in the same millisecond: the one queued first is delivered
  // first.
  uint64_t order;
  Dir dir;
  uint8_t opcode;
  std::vector<uint8_t> payload;
};

struct Outcome {
  // Also the value left behind if the sender never ends, which is why the test checks finished_at
  // before it trusts this field. The receiver's end is an optional for the same purpose: empty
  // means it never ended.
  SenderEnd sender_end = SenderEnd::Rejected;
  std::optional<ReceiverEnd> receiver_end;
  std::optional<uint64_t> sender_timeout_at, receiver_timeout_at;
  uint64_t sender_last_progress = 0, receiver_last_progress = 0;
  std::vector<uint8_t> received;
  uint64_t finished_at = 0;
  uint64_t chunks_sent = 0, acks_sent = 0;
};

// Runs one transfer between a real sender and receiver. Everything either side says goes through
// send(), which asks the rule for its fate, and comes back out of deliver_due() once its time has
// come. An object is good for one run, since counters, clock and outcome are not reset.
class Loopback {
 public:
  Loopback(const std::vector<uint8_t>& payload, Rule rule) : payload_(payload), rule_(std::move(rule)) {}

  Outcome run() {
    auto s = blob_sender_new(0x01, "viewer-7", 77, BlobKind::ClipboardPng, "clipboard.png", "image/png", payload_,
                             blob_sha256(payload_), kChunkBytes, 0);
    EXPECT_TRUE(s.ok());
    sender_ = std::move(s).value();
    sender_alive_ = true;
    out_.sender_last_progress = 0;
    send(Dir::ToReceiver, blob_opcode::kOffer, *encode_blob_offer(blob_sender_offer(*sender_)));

    // The clock moves 1 ms at a time, so a time-out is noticed in the very millisecond it falls
    // due. Deliveries come before the ticks: a message arriving in that millisecond still counts,
    // and a response can be followed by a chunk without waiting a tick.
    for (now_ = 0; now_ <= kGiveUpMs; ++now_) {
      deliver_due();
      tick_sender();
      tick_receiver();
      // Waiting for the queue to drain delivers late duplicates and cancels to sides that have
      // already ended, which must ignore them. Before the offer arrives there is no receiver
      // either, but the sender is still alive then and keeps the loop going.
      if (!sender_alive_ && !receiver_ && queue_.empty()) break;
    }
    out_.finished_at = now_;
    return out_;
  }

 private:
  void send(Dir dir, uint8_t opcode, std::vector<uint8_t> payload, uint32_t chunk_index = 0) {
    // The rule is asked once per message, not per copy, and the count goes up whatever the fate.
    const Sent sent{dir, opcode, counts_[{dir, opcode}]++, chunk_index, now_};
    const Fate fate = rule_(sent, rng_);
    if (opcode == blob_opcode::kChunk) ++out_.chunks_sent;
    if (opcode == blob_opcode::kAck) ++out_.acks_sent;
    if (fate.drop) return;
    // The length is unchanged, so the chunk still decodes and is accepted, and the damage shows
    // when the whole payload's digest is checked. The message must be at least 100 bytes long, or
    // the index wraps around; a rule should therefore set this for chunks alone.
    if (fate.corrupt) payload[payload.size() - 100] ^= 0x40;
    for (int k = 0; k < fate.copies; ++k)
      queue_.push_back({now_ + kLatencyMs + fate.extra_delay_ms + static_cast<uint64_t>(k), order_++, dir, opcode, payload});
  }

  // Hands over every message that is due, earliest first. What the handlers send in reply is due
  // at least 5 ms later, so the loop comes to an end within this millisecond.
  void deliver_due() {
    while (true) {
      auto next = queue_.end();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->deliver_at > now_) continue;
        if (next == queue_.end() || it->deliver_at < next->deliver_at ||
            (it->deliver_at == next->deliver_at && it->order < next->order))
          next = it;
      }
      if (next == queue_.end()) return;
      // Taken out of the queue before it is handled, because the handlers call send(), and a
      // push_back there may invalidate iterators and references into the vector.
      InFlight m = std::move(*next);
      queue_.erase(next);
      if (m.dir == Dir::ToReceiver) at_receiver(m);
      else at_sender(m);
    }
  }

  // The receiving side, driven as the clipboard image service drives it.
  void at_receiver(const InFlight& m) {
    switch (m.opcode) {
      case blob_opcode::kOffer: {
        const auto offer = decode_blob_offer(m.payload);
        ASSERT_TRUE(offer);
        if (receiver_ || receiver_done_) return;  // one transfer per direction
        auto admission = blob_receiver_admit_offer(*offer, {4u << 20, 0, 4, false, true}, now_);
        auto* accepted = std::get_if<BlobAccepted>(&admission);
        ASSERT_NE(accepted, nullptr);
        receiver_ = std::move(accepted->receiver);
        out_.receiver_last_progress = now_;
        send(Dir::ToSender, blob_opcode::kOfferResponse, encode_blob_offer_response(accepted->response));
        return;
      }
      case blob_opcode::kChunk: {
        const auto chunk = decode_blob_chunk(m.payload);
        ASSERT_TRUE(chunk);
        // Duplicates and resends may still arrive after the transfer has ended; they are dropped
        // without an answer.
        if (!receiver_) return;
        const size_t held = receiver_->held;
        auto r = blob_receiver_on_chunk(*receiver_, *chunk, now_);
        if (!r.ok()) {
          ADD_FAILURE() << "receiver refused a chunk: " << to_string(r.error());
          send(Dir::ToSender, blob_opcode::kCancel,
               encode_blob_cancel(blob_transfer_abort(*receiver_, BlobCancelCode::Receiver, "bad chunk")));
          receiver_.reset();
          return;
        }
        // A chunk the receiver already holds leaves the count as it was, so duplicates do not move
        // the expected time-out.
        if (receiver_->held > held) out_.receiver_last_progress = now_;
        // The acknowledgement goes out before any verdict; with equal delays the queue order keeps
        // it first, while the sender is still alive to take it.
        if (*r) send(Dir::ToSender, blob_opcode::kAck, encode_blob_ack(**r));
        if (receiver_->held == receiver_->chunk_count) {
          auto payload = finish_clipboard_receive(*receiver_);
          if (payload.ok()) {
            out_.received = std::move(payload).value();
            out_.receiver_end = ReceiverEnd::Completed;
            send(Dir::ToSender, blob_opcode::kVerdict, encode_blob_verdict(blob_transfer_verdict(*receiver_, true, "")));
          } else {
            EXPECT_EQ(payload.error(), BlobError::digest_mismatch());
            out_.receiver_end = ReceiverEnd::DigestMismatch;
            send(Dir::ToSender, blob_opcode::kVerdict,
                 encode_blob_verdict(blob_transfer_verdict(*receiver_, false, "verification failed")));
          }
          // Dropped after the verdict is built, which needs the transfer's state. The done flag
          // then keeps a late offer from opening a second transfer.
          receiver_.reset();
          receiver_done_ = true;
        }
        return;
      }
      case blob_opcode::kCancel: {
        const auto cancel = decode_blob_cancel(m.payload);
        ASSERT_TRUE(cancel);
        // A receiver that has already finished keeps its result. With the verdict lost, the sender
        // times out and cancels, yet the receiver's end stays Completed.
        if (receiver_ && cancel->xfer_id == receiver_->xfer_id) {
          EXPECT_EQ(cancel->code, BlobCancelCode::Sender);
          EXPECT_EQ(cancel->reason, "timed out");
          out_.receiver_end = ReceiverEnd::CancelledBySender;
          receiver_.reset();
          receiver_done_ = true;
        }
        return;
      }
    }
    // Each expected opcode returns from its case, so just an unlisted one gets here.
    ADD_FAILURE() << "unexpected opcode at the receiver: " << int(m.opcode);
  }

  void at_sender(const InFlight& m) {
    if (!sender_alive_) return;
    BlobSender& s = *sender_;
    switch (m.opcode) {
      case blob_opcode::kOfferResponse: {
        const auto r = decode_blob_offer_response(m.payload);
        ASSERT_TRUE(r);
        const auto st = blob_sender_on_response(s, *r, now_);
        if (st.ok()) out_.sender_last_progress = now_;
        return;
      }
      case blob_opcode::kAck: {
        const auto ack = decode_blob_ack(m.payload);
        ASSERT_TRUE(ack);
        // The call below changes the sender in place, so its state is copied first. A gap that was
        // already queued for resending is no new progress when a further acknowledgement reports
        // it again.
        const uint32_t acked_before = s.acked;
        const uint32_t next_before = s.next_index;
        const std::set<uint32_t> queued_before(s.resend.begin(), s.resend.end());
        const auto st = blob_sender_on_ack(s, *ack, now_);
        ASSERT_TRUE(st.ok()) << to_string(st.error());
        // Progress, judged from the outside: acked rose, or a chunk already sent was
        // reported missing and queued again.
        bool progress = s.acked > acked_before;
        for (uint32_t q : s.resend) progress |= q < next_before && queued_before.count(q) == 0;
        if (progress) out_.sender_last_progress = now_;
        return;
      }
      case blob_opcode::kVerdict: {
        const auto v = decode_blob_verdict(m.payload);
        ASSERT_TRUE(v);
        blob_sender_on_verdict(s, *v);
        out_.sender_end = s.state == BlobSendState::Verified ? SenderEnd::Verified : SenderEnd::Rejected;
        if (!v->ok) {
          EXPECT_EQ(v->reason, "verification failed");
        }
        sender_alive_ = false;
        return;
      }
    }
    // A cancel from the receiver lands here too if the sender is still alive: none of the patterns
    // should lead to one.
    ADD_FAILURE() << "unexpected opcode at the sender: " << int(m.opcode);
  }

  void tick_sender() {
    if (!sender_alive_) return;
    BlobSender& s = *sender_;
    // Checked before a chunk is taken, so a sender whose time is up sends its cancel and nothing
    // more.
    const auto deadline = check_clipboard_send_deadline(s, now_);
    if (!deadline.ok()) {
      EXPECT_EQ(deadline.error(), BlobError::timed_out());
      out_.sender_end = SenderEnd::TimedOut;
      out_.sender_timeout_at = now_;
      send(Dir::ToReceiver, blob_opcode::kCancel,
           encode_blob_cancel({s.session_id, s.xfer_id, BlobCancelCode::Sender, "timed out"}));
      sender_alive_ = false;
      return;
    }
    // One chunk per tick, as the clipboard service sends.
    if (auto c = blob_sender_next_chunk(s, now_)) {
      const uint32_t index = c->index;
      send(Dir::ToReceiver, blob_opcode::kChunk, *encode_blob_chunk(*c), index);
    }
  }

  void tick_receiver() {
    if (!receiver_) return;
    const auto idle = blob_transfer_idle_timeout(*receiver_, now_);
    if (!idle.ok()) {
      EXPECT_EQ(idle.error(), BlobError::timed_out());
      // By the time the time-out is reported, the receiver must have let go of the partial
      // payload.
      EXPECT_TRUE(receiver_->data.empty() && receiver_->held == 0);
      out_.receiver_end = ReceiverEnd::TimedOut;
      out_.receiver_timeout_at = now_;
      send(Dir::ToSender, blob_opcode::kCancel,
           encode_blob_cancel(blob_transfer_abort(*receiver_, BlobCancelCode::Receiver, "timed out")));
      receiver_.reset();
      receiver_done_ = true;
    }
  }

  // Held by reference: the caller's bytes must outlive this object.
  const std::vector<uint8_t>& payload_;
  Rule rule_;
  // Seeded anew for each Loopback, so a pattern's random draws repeat from run to run and do not
  // depend on the patterns before it.
  std::mt19937 rng_{20240611};
  std::optional<BlobSender> sender_;
  bool sender_alive_ = false;
  std::optional<BlobReceiver> receiver_;
  bool receiver_done_ = false;
  std::vector<InFlight> queue_;
  std::map<std::pair<Dir, uint8_t>, uint64_t> counts_;
  uint64_t order_ = 0;
  uint64_t now_ = 0;
  Outcome out_;
};

bool is(const Sent& m, Dir d, uint8_t op) { return m.dir == d && m.opcode == op; }
bool chunk(const Sent& m) { return is(m, Dir::ToReceiver, blob_opcode::kChunk); }
bool ack(const Sent& m) { return is(m, Dir::ToSender, blob_opcode::kAck); }

std::vector<Pattern> patterns() {
  // Index of the last chunk: 300,006 / 16,000 rounds down to 18.
  const uint32_t last = static_cast<uint32_t>((kPayloadBytes - 1) / kChunkBytes);
  return {
      {"clean", [](const Sent&, std::mt19937&) { return Fate{}; }, SenderEnd::Verified, ReceiverEnd::Completed, {}, {}},
      {"first send of chunk 2 lost",
       [](const Sent& m, std::mt19937&) { return Fate{chunk(m) && m.nth == 2}; }, SenderEnd::Verified,
       ReceiverEnd::Completed, {}, {}},
      {"every third chunk message lost",
       [](const Sent& m, std::mt19937&) { return Fate{chunk(m) && m.nth % 3 == 2}; }, SenderEnd::Verified,
       ReceiverEnd::Completed, {}, {}},
      {"last chunk lost once (no gap shows; the 1,500 ms resend brings it)",
       [last, seen = std::make_shared<int>(0)](const Sent& m, std::mt19937&) {
         // The counter moves just for the last chunk, thanks to the short-circuit: its first send
         // sees 0 and is lost, later ones pass. It sits behind a shared_ptr because the lambda is
         // const; copies of the rule share it, so the rule serves one run.
         return Fate{chunk(m) && m.chunk_index == last && (*seen)++ == 0};
       },
       SenderEnd::Verified, ReceiverEnd::Completed, {}, {}},
      {"every chunk duplicated",
       [](const Sent& m, std::mt19937&) {
         Fate f;
         if (chunk(m)) f.copies = 2;
         return f;
       },
       SenderEnd::Verified, ReceiverEnd::Completed, {}, {}},
      {"chunks reordered",
       [](const Sent& m, std::mt19937&) {
         Fate f;
         // A delayed chunk takes 17 ms instead of 5, so undelayed chunks sent up to 11 ms after it
         // arrive first.
         if (chunk(m) && m.nth % 4 == 0) f.extra_delay_ms = 12;
         return f;
       },
       SenderEnd::Verified, ReceiverEnd::Completed, {}, {}},
      {"acks lost for three seconds",
       [](const Sent& m, std::mt19937&) { return Fate{ack(m) && m.now >= 20 && m.now < 3020}; }, SenderEnd::Verified,
       ReceiverEnd::Completed, {}, {}},
      {"acks duplicated and late",
       [](const Sent& m, std::mt19937&) {
         Fate f;
         if (ack(m)) {
           f.copies = 3;
           // An acknowledgement sent at t arrives at t+45, t+46 and t+47, by which time newer
           // state may have overtaken it.
           f.extra_delay_ms = 40;
         }
         return f;
       },
       SenderEnd::Verified, ReceiverEnd::Completed, {}, {}},
      {"random: a quarter of chunks and acks lost, duplicates and jitter",
       [](const Sent& m, std::mt19937& rng) {
         Fate f;
         // The offer, its response and the verdict pass untouched. A lost verdict, for one, would
         // end in a time-out and not in Verified, as the last pattern shows.
         if (!chunk(m) && !ack(m)) return f;
         std::uniform_int_distribution<int> pct(0, 99);
         f.drop = pct(rng) < 25;
         f.copies = pct(rng) < 15 ? 2 : 1;
         f.extra_delay_ms = static_cast<uint64_t>(pct(rng) % 30);
         return f;
       },
       SenderEnd::Verified, ReceiverEnd::Completed, {}, {}},
      {"one chunk corrupted in flight",
       [](const Sent& m, std::mt19937&) { return Fate{false, 1, 0, chunk(m) && m.nth == 3}; }, SenderEnd::Rejected,
       ReceiverEnd::DigestMismatch, {}, {}},
      // Time-outs. Nothing but the offer gets through: the sender never hears back (30,000
      // ms after its creation at 0), the receiver never gets a chunk (30,000 ms after it
      // admitted the offer at 5).
      {"link dead after the offer",
       [](const Sent& m, std::mt19937&) { return Fate{m.opcode != blob_opcode::kOffer}; }, SenderEnd::TimedOut,
       ReceiverEnd::TimedOut, 30000, 30000 + kLatencyMs},
      {"link dead after five chunks",
       [cut_at = std::make_shared<std::optional<uint64_t>>()](const Sent& m, std::mt19937&) {
         // From the sixth chunk message on, everything sent either way is lost. Messages already
         // in the queue still arrive, so the last progress on each side comes later than the cut
         // and is taken from the run.
         if (chunk(m) && m.nth == 5) *cut_at = m.now;
         return Fate{cut_at->has_value() && m.now >= **cut_at};
       },
       SenderEnd::TimedOut, ReceiverEnd::TimedOut, {}, {}},
      {"no ack ever arrives",
       [](const Sent& m, std::mt19937&) { return Fate{ack(m)}; }, SenderEnd::TimedOut, ReceiverEnd::CancelledBySender,
       {}, {}},
      {"verdict lost",
       [](const Sent& m, std::mt19937&) { return Fate{is(m, Dir::ToSender, blob_opcode::kVerdict)}; },
       SenderEnd::TimedOut, ReceiverEnd::Completed, {}, {}},
  };
}

std::string sha256sum_of(const std::filesystem::path& file) {
  const auto r = kv::test::run_command("sha256sum '" + file.string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  // The output starts with the digest, 64 hex digits for 32 bytes, followed by the file name.
  return r.out.substr(0, 64);
}

void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  // The stream is flushed and closed on return, before sha256sum opens the file.
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(BlobLoopback, EveryPatternEndsVerifiedOrTimesOutOnTime) {
  std::vector<uint8_t> source(kPayloadBytes);
  std::mt19937 gen(7);
  for (auto& b : source) b = static_cast<uint8_t>(gen());
  const kv::test::ScratchDir scratch("blob-loopback");
  const auto& dir = scratch.path();
  write_file(dir / "source.bin", source);
  const std::string source_sum = sha256sum_of(dir / "source.bin");
  // Ties the engine's own hash to the outside tool once; the received files are then compared with
  // the tool's digest alone.
  ASSERT_EQ(source_sum, kv::test::to_hex(blob_sha256(source)));

  int index = 0;
  for (const auto& p : patterns()) {
    SCOPED_TRACE(p.name);
    Loopback link(source, p.rule);
    const Outcome out = link.run();
    ASSERT_LT(out.finished_at, kGiveUpMs) << "the transfer never ended";
    EXPECT_EQ(out.sender_end, p.sender_end);
    ASSERT_TRUE(out.receiver_end.has_value());
    EXPECT_EQ(*out.receiver_end, p.receiver_end);

    if (p.receiver_end == ReceiverEnd::Completed) {
      const auto file = dir / ("received-" + std::to_string(index) + ".bin");
      write_file(file, out.received);
      EXPECT_EQ(sha256sum_of(file), source_sum);
    }
    if (p.sender_end == SenderEnd::TimedOut) {
      ASSERT_TRUE(out.sender_timeout_at.has_value());
      // Exact equality, not a range. For the link that dies after the offer this gives 0 + 30,000
      // for the sender and, below, 5 + 30,000 for the receiver.
      EXPECT_EQ(*out.sender_timeout_at, out.sender_last_progress + kBlobIdleTimeoutMs);
      if (p.sender_timeout_at) {
        EXPECT_EQ(*out.sender_timeout_at, *p.sender_timeout_at);
      }
    } else {
      EXPECT_FALSE(out.sender_timeout_at.has_value());
    }
    if (p.receiver_end == ReceiverEnd::TimedOut) {
      ASSERT_TRUE(out.receiver_timeout_at.has_value());
      EXPECT_EQ(*out.receiver_timeout_at, out.receiver_last_progress + kBlobIdleTimeoutMs);
      if (p.receiver_timeout_at) {
        EXPECT_EQ(*out.receiver_timeout_at, *p.receiver_timeout_at);
      }
    }
    ++index;
  }
}

}  // namespace
}  // namespace kv::proto
