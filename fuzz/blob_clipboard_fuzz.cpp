// Fuzz target: one session's clipboard images over the blob channel
// (`BlobClipboardTransfers`), driven by a run of steps: the host's own images offered, the
// passes of the runtime loop, time moving (backwards too), and a viewer that offers its
// images, sends their chunks (in order, out of order, again, damaged, too long, past the
// end), answers the host's offers, acknowledges, judges and cancels, with any session id
// and transfer number; the policy turned off and on; both transfers dropped by the
// runtime; and blob messages decoded from the input's bytes as they come.
//
// Input: a header (flags: images accepted; how many transfer numbers a file transfer holds
// and which; the first transfer number), then steps back to back, each an operation byte
// and its fields (see `Run::step`).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - every message the host queues fits one sealed session message and decodes as the blob
//     message its opcode names;
//   - the host's offers take transfer numbers 1, 2, ... (0xFFFFFFFF followed by 1), never
//     0 and never one a file transfer holds, and describe the image offered;
//   - a chunk goes out only for the running outbound image, while it is sending, at most
//     one a pass, and carries exactly that image's bytes at its index; the sender keeps
//     its bookkeeping (an index in flight or queued, never both nor queued twice; no more
//     in flight than the window of at most 4);
//   - an inbound image: a chunk of the right session, index and length is never refused;
//     every ack names the first chunk the viewer has not had stored and only missing
//     chunks above it; when the last chunk is stored a verdict goes out at once, ok exactly
//     when the stored bytes match the offered digest, and only then is an image handed
//     back: byte for byte the chunks stored, with the offer's sensitive flag;
//   - the host receives while, and only while, the viewer's image is admitted and not yet
//     ended (a verdict, a refused chunk, a cancel either way, idleness, the policy).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/blob_viewer.hpp"
#include "fuzz/fuzz_input.hpp"
#include "host-windows/clipboard/blob_clipboard.hpp"
#include "proto/blob_engine.hpp"
#include "proto/blob_messages.hpp"

namespace {

namespace proto = kv::proto;
namespace op = kv::proto::blob_opcode;
using kv::files::QueuedMessage;
using kv::files::QueuedMessages;
using kv::fuzzing::copy_of;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr const char* kSid = "sess-1";
constexpr uint64_t kCap = 4'194'304;

uint32_t successor(uint32_t n) { return n == 0xFFFFFFFFu ? 1 : n + 1; }

// The images' bytes: a window of one pattern made once, `seed` choosing where it starts
// (images of up to 4 MiB are copied with memcpy, never computed byte by byte per step).
std::span<const uint8_t> pattern(size_t n, uint8_t seed) {
  static const std::vector<uint8_t> base = [] {
    std::vector<uint8_t> v(kCap + 1 + 256 * 7);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    return v;
  }();
  return std::span<const uint8_t>(base).subspan(size_t{seed} * 7, std::min<size_t>(n, kCap + 1));
}

// The digest of a pattern, computed once for each size and seed.
proto::BlobDigest pattern_digest(size_t n, uint8_t seed) {
  static std::map<std::pair<size_t, uint8_t>, proto::BlobDigest> known;
  if (known.size() > 4096) known.clear();
  auto [it, fresh] = known.try_emplace({n, seed});
  if (fresh) it->second = proto::blob_sha256(pattern(n, seed));
  return it->second;
}

// A size: none, a few bytes, a few chunks, the cap, one byte over it. An image above
// 128 KiB is memory the process maps afresh: an input has at most one at the cap or over it.
size_t image_size(kv::fuzzing::FuzzInput& in, int& large_left) {
  switch (in.byte() % 16) {
    case 0: return 0;
    case 1: case 2: return 1 + in.byte();
    case 3: case 4: case 5: return 1 + in.raw<uint16_t>() % 4000;
    case 6: case 7: return 64'000 * (1 + in.byte() % 3) + in.byte() % 3 - 1;
    case 8: return large_left-- > 0 ? kCap : 1;
    case 9: return large_left-- > 0 ? kCap + 1 : 2;
    default: return 1 + in.raw<uint16_t>();
  }
}

struct DecodedOut {
  uint8_t opcode;
  proto::BlobMessage message;
};

// A queued message decoded; each fits one sealed session message.
DecodedOut decode(const QueuedMessage& m) {
  check(m.body.size() <= proto::kBlobSealedMessageMaxBytes);
  std::optional<proto::BlobMessage> msg;
  switch (m.opcode) {
    case op::kOffer: if (auto v = proto::decode_blob_offer(m.body)) msg = *v; break;
    case op::kOfferResponse: if (auto v = proto::decode_blob_offer_response(m.body)) msg = *v; break;
    case op::kChunk: if (auto v = proto::decode_blob_chunk(m.body)) msg = *v; break;
    case op::kAck: if (auto v = proto::decode_blob_ack(m.body)) msg = *v; break;
    case op::kVerdict: if (auto v = proto::decode_blob_verdict(m.body)) msg = *v; break;
    case op::kCancel: if (auto v = proto::decode_blob_cancel(m.body)) msg = *v; break;
    default: break;
  }
  check(msg.has_value());
  return {m.opcode, std::move(*msg)};
}

void sender_invariants(const proto::BlobSender& s) {
  std::set<uint32_t> queued;
  for (uint32_t q : s.resend) {
    check(queued.insert(q).second);
    check(s.in_flight.count(q) == 0);
    check(q < s.chunk_count);
  }
  for (const auto& [index, at] : s.in_flight) check(index < s.chunk_count);
  check(s.window >= 1 && s.window <= proto::kBlobMaxClipboardWindow);
  check(s.in_flight.size() <= s.window);
  check(s.acked <= s.chunk_count && s.next_index <= s.chunk_count);
}

// The host's outbound image as it was offered.
struct HostImage {
  uint32_t xfer = 0;
  std::span<const uint8_t> png;
  uint32_t chunk_bytes = 0;
  bool sensitive = false;
};

// The viewer's image going to the host, and what the host has stored of it: the first
// chunk of each index it took.
struct ViewerImage {
  std::string sid;
  uint32_t xfer = 0;
  std::span<const uint8_t> payload;
  uint32_t chunk_bytes = 0;
  uint32_t count = 0;
  proto::BlobDigest digest{};
  bool sensitive = false;
  std::map<uint32_t, std::vector<uint8_t>> stored;
};

class Run {
 public:
  explicit Run(kv::fuzzing::FuzzInput& in) : in_(in), t_(kSid, true) {
    const uint8_t flags = in.byte();
    t_.set_images_accepted((flags & 1) != 0);
    accepted_ = (flags & 1) != 0;
    for (int i = 0; i < (flags >> 1) % 4; ++i) in_use_.insert(in.raw<uint32_t>());
    if (flags & 0x08) t_.set_next_transfer_number(in.raw<uint32_t>());
    if (!in_use_.empty()) t_.set_numbers_in_use([this](uint32_t n) { return in_use_.count(n) != 0; });
  }

  void step() {
    switch (in_.byte() % 16) {
      case 0: host_offers(); break;
      case 1: case 14: case 15: tick(); break;
      case 2: advance(); break;
      case 3: viewer_responds(); break;
      case 4: viewer_acks(); break;
      case 5: viewer_judges(); break;
      case 6: viewer_cancels(); break;
      case 7: viewer_offers(); break;
      case 8: viewer_sends_run(); break;
      case 9: viewer_sends_one(); break;
      case 10:
        accepted_ = (in_.byte() & 1) != 0;
        t_.set_images_accepted(accepted_);
        break;
      case 11:
        t_.cancel_inbound();
        viewer_.reset();
        break;
      case 12:
        t_.cancel_outbound();
        host_.reset();
        break;
      default: raw_message(); break;
    }
    invariants();
  }

 private:
  uint32_t any_xfer() {
    switch (in_.byte() % 6) {
      case 0: return host_ ? host_->xfer : 1;
      case 1: return viewer_ ? viewer_->xfer : 2;
      case 2: return 0;
      case 3: return in_use_.empty() ? 7 : *in_use_.begin();
      case 4: return 0xFFFFFFFFu;
      default: return in_.raw<uint32_t>();
    }
  }
  std::string any_sid() { return (in_.byte() % 4) == 0 ? std::string("sess-2") : std::string(kSid); }

  // The host's queued messages after an event: each decodes; an outbound chunk is checked
  // against the image; an inbound ack, verdict or cancel updates the viewer's side.
  std::vector<DecodedOut> take(const QueuedMessages& out, std::optional<uint32_t> sending_xfer) {
    std::vector<DecodedOut> decoded;
    for (const auto& m : out) decoded.push_back(decode(m));
    for (const auto& d : decoded) {
      if (const auto* c = std::get_if<proto::BlobChunk>(&d.message)) {
        check(sending_xfer && host_ && c->xfer_id == *sending_xfer && c->session_id == kSid);
        const uint64_t start = uint64_t{c->index} * host_->chunk_bytes;
        check(start < host_->png.size());
        const uint64_t len = std::min<uint64_t>(host_->chunk_bytes, host_->png.size() - start);
        check(c->data.size() == len);
        check(std::memcmp(c->data.data(), host_->png.data() + start, c->data.size()) == 0);
      }
    }
    return decoded;
  }

  void host_offers() {
    const uint8_t caps = in_.byte();
    const size_t size = image_size(in_, large_left_);
    const uint8_t seed = in_.byte();
    const std::span<const uint8_t> image = pattern(size, seed);
    std::vector<uint8_t> png = copy_of(image);
    const bool sensitive = (in_.byte() & 1) != 0;
    const uint32_t cb = kv::fuzzing::blob_chunk_bytes(in_);
    const bool busy = t_.outbound().has_value();
    uint32_t expected = t_.next_transfer_number();
    for (int i = 0; i < 64 && in_use_.count(expected); ++i) expected = successor(expected);
    const uint32_t before = t_.next_transfer_number();
    auto offer = t_.offer_image(caps, std::move(png), sensitive, cb, now_);
    if (!offer) {
      // Nothing offered: the number is not used up, and a running transfer goes on.
      if (!busy) check(t_.next_transfer_number() == before && !t_.outbound());
      if (!t_.outbound()) host_.reset();
      return;
    }
    check(!busy && !image.empty() && image.size() <= kCap && (caps & 0x01) != 0);
    check(cb >= 1 && cb <= proto::MAX_BLOB_CHUNK_BYTES);
    check(offer->opcode == op::kOffer);
    const auto decoded = proto::decode_blob_offer(offer->body);
    check(decoded.has_value());
    check(decoded->xfer_id == expected && decoded->xfer_id != 0 && in_use_.count(decoded->xfer_id) == 0);
    check(t_.next_transfer_number() == successor(expected));
    check(decoded->session_id == kSid && decoded->kind == proto::BlobKind::ClipboardPng);
    check(decoded->size == image.size() && decoded->sha256 == pattern_digest(size, seed));
    check(decoded->chunk_bytes == cb && decoded->sensitive == sensitive);
    host_ = HostImage{decoded->xfer_id, image, cb, sensitive};
  }

  void tick() {
    const std::optional<uint32_t> sending =
        t_.outbound() && t_.outbound()->state == proto::BlobSendState::Sending
            ? std::optional<uint32_t>(t_.outbound()->xfer_id)
            : std::nullopt;
    const bool receiving = t_.receiving();
    const std::optional<uint32_t> inbound = viewer_ ? std::optional<uint32_t>(viewer_->xfer) : std::nullopt;
    const auto decoded = take(t_.tick(now_), sending);
    size_t chunks = 0;
    for (const auto& d : decoded) {
      chunks += d.opcode == op::kChunk;
      if (const auto* c = std::get_if<proto::BlobCancel>(&d.message)) {
        // An idle inbound image times out with the receiver's cancel.
        if (c->code == proto::BlobCancelCode::Receiver) {
          check(receiving && c->reason == "timed out" && (!inbound || c->xfer_id == *inbound));
          viewer_.reset();
        } else {
          check(host_ && c->xfer_id == host_->xfer && c->reason == "timed out");
        }
      }
    }
    check(chunks <= 1);
  }

  void advance() { now_ = kv::fuzzing::advanced(in_, now_); }

  void feed(const proto::BlobMessage& m) {
    const std::optional<uint32_t> sending =
        t_.outbound() && t_.outbound()->state == proto::BlobSendState::Sending
            ? std::optional<uint32_t>(t_.outbound()->xfer_id)
            : std::nullopt;
    if (!accepted_) viewer_.reset();  // the policy drops an inbound image at the next event
    const bool followed = !untracked_;
    auto outcome = t_.handle_blob_event(m, now_);
    const auto decoded = take(outcome.messages, sending);
    for (const auto& d : decoded) check(d.opcode != op::kChunk && d.opcode != op::kOffer);
    // Anything handed back must be the viewer's image, completed just now.
    if (outcome.received && followed) check(completed_now_);
    if (!t_.outbound()) host_.reset();
    last_ = decoded;
    last_received_ = std::move(outcome.received);
  }

  void viewer_responds() {
    proto::BlobOfferResponse r;
    r.session_id = any_sid();
    r.xfer_id = any_xfer();
    r.accepted = (in_.byte() % 4) != 0;
    const uint32_t count = t_.outbound() ? t_.outbound()->chunk_count : 3;
    switch (in_.byte() % 4) {
      case 0: r.resume_from = 0; break;
      case 1: r.resume_from = count; break;
      case 2: r.resume_from = count + 1; break;
      default: r.resume_from = in_.raw<uint16_t>() % (count + 2); break;
    }
    r.window = in_.byte() % 10;
    feed(r);
  }

  void viewer_acks() {
    proto::BlobAck a;
    a.session_id = any_sid();
    a.xfer_id = any_xfer();
    const uint32_t count = t_.outbound() ? t_.outbound()->chunk_count : 3;
    a.next_expected = (in_.byte() % 4) == 0 ? in_.raw<uint32_t>() : in_.byte() % (count + 2);
    for (int n = in_.byte() % 6; n > 0; --n) a.missing.push_back(in_.byte() % (count + 2));
    feed(a);
  }

  void viewer_judges() {
    proto::BlobVerdict v;
    v.session_id = any_sid();
    v.xfer_id = any_xfer();
    v.ok = (in_.byte() & 1) != 0;
    feed(v);
  }

  void viewer_cancels() {
    proto::BlobCancel c;
    c.session_id = any_sid();
    c.xfer_id = any_xfer();
    c.code = static_cast<proto::BlobCancelCode>(1 + in_.byte() % 3);
    c.reason = "viewer";
    const bool hits_inbound = viewer_ && viewer_->xfer == c.xfer_id;
    feed(c);
    for (const auto& d : last_) check(d.opcode != op::kCancel);
    if (hits_inbound) viewer_.reset();
  }

  void viewer_offers() {
    proto::BlobOffer o;
    o.session_id = any_sid();
    o.xfer_id = any_xfer();
    if (in_.byte() % 4 == 0) o.xfer_id = fresh_++;
    o.kind = (in_.byte() % 6) == 0 ? proto::BlobKind::File : proto::BlobKind::ClipboardPng;
    o.name = "clipboard.png";
    o.mime = "image/png";
    const size_t size = image_size(in_, large_left_);
    const uint8_t seed = in_.byte();
    o.size = pattern(size, seed).size();
    o.sha256 = pattern_digest(size, seed);
    if (in_.byte() % 8 == 0) o.size = in_.raw<uint64_t>();  // a size that is not the payload's
    if (in_.byte() % 6 == 0) o.sha256[in_.byte() % 32] ^= 0x5A;  // a digest the bytes do not match
    o.chunk_bytes = kv::fuzzing::blob_chunk_bytes(in_);
    o.sensitive = (in_.byte() & 1) != 0;
    const bool running = t_.receiving() && accepted_;
    feed(o);
    std::optional<proto::BlobOfferResponse> answer;
    size_t cancels = 0;
    for (const auto& d : last_) {
      if (const auto* r = std::get_if<proto::BlobOfferResponse>(&d.message)) answer = *r;
      cancels += d.opcode == op::kCancel;
    }
    if (running) {
      // The running image goes on; the new offer is cancelled by the receiver.
      check(!answer && cancels == 1);
      const auto& c = std::get<proto::BlobCancel>(last_.back().message);
      check(c.xfer_id == o.xfer_id && c.code == proto::BlobCancelCode::Receiver);
      return;
    }
    check(answer.has_value() && cancels == 0 && answer->xfer_id == o.xfer_id);
    if (!answer->accepted) {
      check(!t_.receiving());
      return;
    }
    // Admitted: a clipboard image within the cap and the engine's limits, while accepted.
    check(accepted_ && o.kind == proto::BlobKind::ClipboardPng && o.size <= kCap && o.size > 0);
    check(answer->window >= 1 && answer->window <= proto::kBlobMaxClipboardWindow && answer->resume_from == 0);
    ViewerImage v;
    v.sid = o.session_id;
    v.xfer = o.xfer_id;
    v.payload = pattern(static_cast<size_t>(o.size), seed);  // what it offered, whatever it hashed
    v.chunk_bytes = o.chunk_bytes;
    v.count = proto::blob_chunk_count_saturating(o.size, o.chunk_bytes);
    v.digest = o.sha256;
    v.sensitive = o.sensitive;
    viewer_ = std::move(v);
  }

  // One chunk of the viewer's image: its true bytes, or damaged, cut or overlong; under the
  // image's session or another.
  void send_chunk(uint32_t index, uint8_t damage) {
    // At most 2,048 chunks an input, and none more once the acks have listed 200,000
    // missing chunks: after a gap every ack lists every chunk missing up to the highest held
    // (some 20,000 for an image of tiny chunks), which costs reading.
    if (!viewer_ || chunks_left_ == 0) return;
    --chunks_left_;
    ViewerImage& v = *viewer_;
    proto::BlobChunk c;
    c.session_id = (damage & 0x10) ? "sess-2" : v.sid;
    c.xfer_id = v.xfer;
    c.index = index;
    const uint64_t start = uint64_t{index} * v.chunk_bytes;
    const uint64_t len = start < v.payload.size() ? std::min<uint64_t>(v.chunk_bytes, v.payload.size() - start) : 1;
    c.data = start < v.payload.size() ? copy_of(v.payload.subspan(static_cast<size_t>(start), static_cast<size_t>(len)))
                                      : std::vector<uint8_t>(1, 0x77);
    kv::fuzzing::damage_chunk(c.data, damage);
    const bool good = c.session_id == v.sid && index < v.count && c.data.size() == len;
    const bool duplicate = v.stored.count(index) != 0;
    completed_now_ = good && !duplicate && v.stored.size() + 1 == v.count;
    feed(c);
    completed_now_ = false;
    if (!viewer_) return;  // the policy dropped it first
    std::optional<proto::BlobCancel> cancel;
    std::optional<proto::BlobAck> ack;
    std::optional<proto::BlobVerdict> verdict;
    for (const auto& d : last_) {
      if (const auto* x = std::get_if<proto::BlobCancel>(&d.message)) cancel = *x;
      if (const auto* x = std::get_if<proto::BlobAck>(&d.message)) ack = *x;
      if (const auto* x = std::get_if<proto::BlobVerdict>(&d.message)) verdict = *x;
    }
    if (ack) missing_listed_ += ack->missing.size();
    if (missing_listed_ > 200'000) chunks_left_ = 0;
    if (!good) {
      // Refused: the receiver's cancel, and the image ends.
      check(cancel && cancel->xfer_id == v.xfer && cancel->code == proto::BlobCancelCode::Receiver);
      check(!verdict && !last_received_);
      viewer_.reset();
      return;
    }
    check(!cancel);  // a good chunk never ends the transfer
    if (!duplicate) v.stored.emplace(index, c.data);
    if (duplicate) check(ack.has_value());  // a duplicate is acknowledged at once
    if (!duplicate && v.stored.rbegin()->first > [&] {
          uint32_t k = 0;
          while (v.stored.count(k)) ++k;
          return k;
        }())
      check(ack.has_value());  // a gap is acknowledged at once
    if (ack) {
      uint32_t first_missing = 0;
      while (v.stored.count(first_missing)) ++first_missing;
      check(ack->xfer_id == v.xfer && ack->next_expected == first_missing);
      uint32_t prev = first_missing;
      for (size_t i = 0; i < ack->missing.size(); ++i) {
        const uint32_t m = ack->missing[i];
        check(m >= first_missing && v.stored.count(m) == 0 && (i == 0 || m > prev));
        check(!v.stored.empty() && m < v.stored.rbegin()->first);
        prev = m;
      }
    }
    if (v.stored.size() < v.count) {
      check(!verdict && !last_received_ && t_.receiving());
      return;
    }
    // Every chunk stored: the verdict at once, and the image only when it verifies.
    std::vector<uint8_t> joined;
    for (const auto& [i, data] : v.stored) {
      joined.resize(joined.size() + data.size());
      std::memcpy(joined.data() + joined.size() - data.size(), data.data(), data.size());
    }
    const bool verifies = proto::blob_sha256(joined) == v.digest;
    check(verdict && verdict->xfer_id == v.xfer && verdict->ok == verifies);
    check(last_received_.has_value() == verifies);
    if (verifies) {
      const auto* image = std::get_if<kv::clipboard::ClipboardImage>(&last_received_->content);
      check(image && image->png == joined && last_received_->sensitive == v.sensitive);
      check(t_.received_sensitive() == v.sensitive);
    }
    viewer_.reset();
  }

  void viewer_sends_run() {
    if (!viewer_) return;
    uint8_t damage = 0;
    const auto indices = kv::fuzzing::chunk_run(in_, viewer_->count, viewer_->stored, damage);
    for (size_t k = 0; k < indices.size() && viewer_; ++k) send_chunk(indices[k], k + 1 == indices.size() ? damage : 0);
  }

  void viewer_sends_one() {
    if (!viewer_) return;
    const uint32_t index = kv::fuzzing::chunk_index(in_, viewer_->count);
    send_chunk(index, in_.byte());
  }

  // Bytes from the input decoded as one blob message and handed over as the viewer sent it.
  void raw_message() {
    const std::optional<proto::BlobMessage> m = kv::fuzzing::decoded_blob_message(in_);
    if (!m) return;
    // An offer, chunk or cancel from here may start, feed or end an inbound image behind the
    // viewer's back: whatever the host then receives is no longer followed.
    const bool touches = std::holds_alternative<proto::BlobOffer>(*m) || std::holds_alternative<proto::BlobChunk>(*m) ||
                         std::holds_alternative<proto::BlobCancel>(*m);
    if (touches) untracked_ = true;
    feed(*m);
    if (touches) viewer_.reset();
  }

  void invariants() {
    if (t_.outbound()) sender_invariants(*t_.outbound());
    check(t_.sending() == t_.outbound().has_value());
    if (!t_.outbound()) host_.reset();
    if (host_) check(t_.outbound()->xfer_id == host_->xfer);
    if (!t_.receiving()) untracked_ = false;
    if (!untracked_) check(t_.receiving() == viewer_.has_value());
    if (auto p = t_.inbound_progress()) check(p->first <= p->second);
  }

  kv::fuzzing::FuzzInput& in_;
  kv::clipboard::BlobClipboardTransfers t_;
  std::set<uint32_t> in_use_;
  bool accepted_ = false;
  uint64_t now_ = 1'000;
  uint32_t fresh_ = 100;
  int large_left_ = 1;
  uint32_t chunks_left_ = 2'048;
  size_t missing_listed_ = 0;
  std::optional<HostImage> host_;
  std::optional<ViewerImage> viewer_;
  std::vector<DecodedOut> last_;
  std::optional<kv::clipboard::MarkedClipboardContent> last_received_;
  bool completed_now_ = false;
  // The host's inbound image came from a decoded message, not from the viewer's side.
  bool untracked_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::fuzzing::FuzzInput in(data, size);
  Run run(in);
  for (int n = 0; n < 256 && !in.empty(); ++n) run.step();
  return 0;
}
