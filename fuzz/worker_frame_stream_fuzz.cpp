// Fuzz target: the frame pump's read loop over a capture worker's frame stream
// (`WorkerFrameStream`: the records' headers and payloads read off the stream, their use,
// the pictures relayed to the media thread, the silence watch), on a stream socket whose
// other end writes what the input gives, a record at a time: records built from fields
// (any flags, lengths that announce more than follows, up to and past the payload limit,
// payloads that span the reader's 1 MiB steps), header bytes as they come, and streams
// that end inside a record. Between records the runtime's side changes: the worker becomes
// the video source or stops being it, media stops or runs, the helper's own last picture
// moves, the media thread stops draining (the pump then discards after its one-second
// wait, on a clock the target moves), goes away, or the worker falls silent.
//
// Input: a flags byte, then steps back to back, each an operation byte and its fields (see
// `Run::step`).
//
// Beyond "no crash, no sanitizer report" it checks what must hold for any input:
//   - the pump reads the records back to back and stops at the first that does not read
//     (a header refused, a stream that ends first): the count of headers it read is the
//     count a reference reading of the same bytes gives;
//   - it never trusts a record's length past what it read: its payload buffer never holds
//     more than twice the bytes a record really brought, or those bytes and one 1 MiB step;
//   - every picture relayed is a whole record's, byte for byte (configuration and data,
//     time, keyframe flag), in stream order, never a cursor-only one; it is relayed only
//     while the worker is the source, never when captured before the worker became the
//     source or no later than the helper's own last picture, and the first after each
//     switch and after each discarded picture is a keyframe; a keyframe that may be relayed
//     is relayed unless it was discarded for a stalled media thread;
//   - a stream that ends leaves the worker disconnected and the helper capturing.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/async/channel.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_machine.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-runtime/worker_pipes.hpp"
#include "host-service/frame_pipe/frame_pump.hpp"
#include "host-service/frame_pipe/records.hpp"
#include "host-service/frame_pipe/worker_stream.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/display_pick.hpp"
#include "platform/base/clock.hpp"
#include "proto/media_frames.hpp"

namespace {

namespace asio = boost::asio;
namespace svc = kv::service;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kStep = size_t{1} << 20;  // the reader's payload step
constexpr size_t kFillMax = 2 * kStep + 17;

// The bytes of every payload: a window of one pattern, `seed` choosing where.
std::span<const uint8_t> pattern(uint8_t seed, size_t n) {
  static const std::vector<uint8_t> base = [] {
    std::vector<uint8_t> v(kFillMax + 256 * 3);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return v;
  }();
  return std::span<const uint8_t>(base).subspan(size_t{seed} * 3, std::min(n, kFillMax));
}

// One record as it was written.
struct Written {
  std::optional<svc::FrameRecordHeader> header;  // none: its header does not read
  size_t sent = 0;                               // payload bytes that follow it on the stream
  uint8_t seed = 0;
  bool complete = false;  // the whole payload follows
  // The runtime's side while it was handled.
  bool active = false;
  uint64_t active_since = 0;
  uint64_t last_local_pts = 0;
  bool relayable() const {
    if (!header || !complete || header->cursor_only() || !active) return false;
    const uint64_t ts = header->timestamp_us;
    return ts == 0 || (ts >= active_since && ts > last_local_pts);
  }
};

class Run {
 public:
  explicit Run(kv::fuzzing::FuzzInput& in, std::shared_ptr<kv::displays::DisplayWorld> world)
      : in_(in), reader_(io_), writer_(io_) {
    asio::local::connect_pair(reader_, writer_);
    writer_.non_blocking(true);
    const uint8_t flags = in.byte();
    media_->running.store((flags & 1) != 0);
    set_active((flags & 2) != 0);
    auto channel = kv::async::Channel<kv::proto::EncodedVideoPacket>::bounded(2);
    rx_.emplace(std::move(channel.rx));
    parts_.session = 1;
    parts_.media = media_;
    parts_.frames = std::move(channel.tx);
    parts_.source = source_;
    parts_.world = std::move(world);
    parts_.clock = &clock_;
    stream_.emplace(parts_, clock_);
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> { end_ = co_await stream_->pump(reader_, nullptr, [this] { ended_cb_ = true; }); },
        asio::detached);
    quiesce();
  }

  void step() {
    if (end_) return;
    switch (in_.byte() % 12) {
      case 0: case 1: case 2: case 3: built_record(); break;
      case 4: raw_bytes(); break;
      case 5: case 6: runtime_side(); break;
      case 7: drain(); break;
      case 8: stalled_ = !stalled_; break;
      case 9: stall(); break;
      case 10: silence(); break;
      default: if (in_.byte() % 8 == 0) runtime_gone(); break;
    }
    quiesce();
    take_frames();
    check_memory();
  }

  void finish() {
    closed_ = true;    // the worker's end closes once what is pending is written
    stalled_ = false;  // the media thread drains what is left
    for (int i = 0; i < 2000 && !end_; ++i) {
      take_frames();
      quiesce();
    }
    check(end_.has_value());
    take_frames();
    check_memory();
    for (int i = 0; i < 16; ++i) io_.poll();
    check(records_matched_ <= written_.size());
    // The pump read the headers a reference reading of the bytes gives, up to the first
    // record that does not read; a runtime that went away stops it earlier.
    size_t expected = 0;
    for (const auto& w : written_) {
      if (!w.header) break;
      ++expected;
      if (!w.complete) break;
    }
    if (*end_ == svc::WorkerFrameStream::End::stream_ended) {
      check(silenced_ ? stream_->records_read() <= expected : stream_->records_read() == expected);
      check(ended_cb_ && !source_->worker_connected.load() && !source_->active->load());
    } else {
      check(gone_ && stream_->records_read() <= expected);
    }
    // A keyframe that could be relayed was, unless it was discarded or the runtime was gone.
    if (!gone_) {
      for (size_t i = 0; i < written_.size() && i < stream_->records_read(); ++i) {
        const Written& w = written_[i];
        if (w.relayable() && w.header->keyframe() && !discarded_.count(i)) check(relayed_.count(i) == 1);
      }
    }
  }

 private:
  void set_active(bool on) {
    if (on && !source_->active->load()) source_->active_since_us.store(++switches_ * 1'000'000);
    source_->active->store(on);
  }

  // Writes what is pending without waiting, runs what is ready, until nothing moves.
  void quiesce() {
    for (int idle = 0, round = 0; idle < 2 && round < 4096; ++round) {
      bool moved = false;
      while (!pending_.empty()) {
        const std::span<const uint8_t> front = pending_.front();
        const ssize_t n = ::send(writer_.native_handle(), front.data() + sent_, front.size() - sent_,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<size_t>(n);
        moved = true;
        if (sent_ == front.size()) {
          pending_.pop_front();
          sent_ = 0;
        }
      }
      if (closed_ && pending_.empty() && !shut_) {
        shut_ = true;
        boost::system::error_code ignored;
        writer_.shutdown(asio::socket_base::shutdown_send, ignored);
        moved = true;
      }
      moved = io_.poll() > 0 || moved;
      idle = moved ? 0 : idle + 1;
    }
  }

  // Bytes for the worker's end, written as the stream takes them: bytes of its own, or a
  // window of the pattern (which lives as long as the process).
  void write(std::vector<uint8_t> bytes) {
    heads_.push_back(std::move(bytes));
    write_view(heads_.back());
  }
  void write_view(std::span<const uint8_t> bytes) {
    if (closed_) return;
    if (!bytes.empty()) pending_.push_back(bytes);
    quiesce();
  }

  // The worker's end closes once what is pending is written.
  void close_stream() {
    closed_ = true;
    quiesce();
  }

  Written& new_record(std::optional<svc::FrameRecordHeader> header) {
    Written w;
    w.header = std::move(header);
    w.active = source_->active->load();
    w.active_since = source_->active_since_us.load();
    w.last_local_pts = media_->last_local_pts.load();
    written_.push_back(std::move(w));
    return written_.back();
  }

  uint32_t length() {
    switch (in_.byte() % 10) {
      case 0: case 1: return 0;
      case 2: case 3: return 1 + in_.byte();
      case 4: case 5: return in_.raw<uint16_t>();
      case 6:
        if (filler_left_-- > 0) {
          return static_cast<uint32_t>(kStep - 2 + in_.byte() % 5 + (in_.byte() % 2) * kStep);
        }
        return 3;
      case 7: return svc::kMaxFramePayload;
      case 8: return svc::kMaxFramePayload + 1;
      default: return in_.raw<uint32_t>();
    }
  }

  uint64_t timestamp() {
    const uint64_t since = source_->active_since_us.load();
    const uint64_t local = media_->last_local_pts.load();
    switch (in_.byte() % 8) {
      case 0: return 0;
      case 1: return since > 0 ? since - 1 : 0;
      case 2: return since;
      case 3: return local;
      case 4: return local + 1;
      case 5: return in_.raw<uint64_t>();
      default: return ts_ = std::max(ts_, since) + 1 + in_.byte() * 1000;
    }
  }

  void built_record() {
    if (closed_) return;
    svc::FrameRecordHeader h;
    const uint8_t f = in_.byte();
    h.flags = f % 16 == 15 ? in_.raw<uint32_t>() : f % 4;
    h.width = in_.byte() % 4 == 0 ? in_.raw<uint32_t>() : 1920;
    h.height = 1080;
    h.timestamp_us = timestamp();
    const uint32_t config_len = in_.byte() % 3 == 0 ? length() % 4096 : 0;
    const uint32_t data_len = length();
    h.config_len = config_len;
    h.data_len = data_len;
    const uint8_t extra = in_.byte();
    if (extra & 1) {
      h.extent_width = in_.raw<uint16_t>();
      h.extent_height = in_.raw<uint16_t>();
    }
    if (extra & 2) h.device_name = "\\\\.\\DISPLAY1";
    h.encoder_backend = in_.byte() % 5;
    h.cursor_present = (extra & 4) ? 1 : 0;
    h.cursor_x = (extra & 4) ? in_.raw<int16_t>() : 0;
    h.frame_age_us = extra & 8 ? in_.raw<uint32_t>() : 0;
    auto head = svc::encode_frame_record_header(h);
    if (extra & 0x10) head[in_.byte() % 4] ^= 0x20;  // the magic broken
    const auto parsed = svc::parse_frame_record_header(head);
    // The payload: all of it, or a part and then the end of the stream.
    const uint64_t total = uint64_t{config_len} + data_len;
    const bool cut = total > kFillMax || (in_.byte() % 16 == 0);
    size_t sent = static_cast<size_t>(std::min<uint64_t>(total, kFillMax));
    if (cut) sent = static_cast<size_t>(std::min<uint64_t>(sent, in_.raw<uint16_t>() % (std::min<uint64_t>(total, kFillMax) + 1)));
    Written& w = new_record(parsed.ok() ? std::optional(*parsed) : std::nullopt);
    w.seed = in_.byte();
    w.sent = sent;
    w.complete = parsed.ok() && sent == total;
    write(std::vector<uint8_t>(head.begin(), head.end()));
    if (!parsed.ok()) {
      close_stream();  // nothing after a header that does not read is ever read
      return;
    }
    write_view(pattern(w.seed, sent));
    if (!w.complete) close_stream();
  }

  void raw_bytes() {
    if (closed_) return;
    const auto bytes = in_.bytes(200);
    std::vector<uint8_t> head(bytes);
    const bool whole = head.size() >= svc::kFrameRecordHeaderSize;
    if (!whole || !svc::parse_frame_record_header(head).ok()) {
      new_record(std::nullopt);
      write(std::move(head));
      close_stream();
      return;
    }
    // A header that reads: its payload is the rest of the bytes, then the stream ends
    // unless the record is whole.
    auto h = *svc::parse_frame_record_header(head);
    Written& w = new_record(h);
    const uint64_t total = uint64_t{h.config_len} + h.data_len;
    const size_t sent = std::min<size_t>(static_cast<size_t>(std::min<uint64_t>(total, kFillMax)),
                                         head.size() - svc::kFrameRecordHeaderSize);
    w.seed = 0;
    w.sent = sent;
    w.complete = sent == total;
    // The payload bytes of a raw record are the input's: the reference is kept aside.
    raw_payloads_[written_.size() - 1] = std::vector<uint8_t>(head.begin() + svc::kFrameRecordHeaderSize,
                                                              head.begin() + svc::kFrameRecordHeaderSize + sent);
    head.resize(svc::kFrameRecordHeaderSize + sent);
    write(std::move(head));
    if (!w.complete) close_stream();
  }

  // The runtime's side changes only between records: every record written so far is
  // handled first (the media thread drains meanwhile).
  void settle() {
    for (int i = 0; i < 64; ++i) {
      take_frames(true);
      quiesce();
      if (pending_.empty() && (!rx_ || rx_->size() == 0)) break;
    }
  }

  void runtime_side() {
    settle();
    const uint8_t b = in_.byte();
    if (end_) return;  // the stream ended meanwhile: the pump has let the worker go
    switch (b % 4) {
      case 0: set_active(!source_->active->load()); break;
      case 1: media_->running.store(!media_->running.load()); break;
      case 2: media_->last_local_pts.store(timestamp()); break;
      default:
        // The worker stops being the source and becomes it again at once.
        set_active(false);
        set_active(true);
        break;
    }
  }

  void drain() {
    stalled_ = false;
    take_frames();
  }

  // The media thread took nothing for a second: the pump, waiting to hand over the picture
  // of the record it read last, discards it and reads on.
  void stall() {
    // What is ready runs first: a picture the media thread made room for (the frames taken
    // last step) is handed over, and the pump may have read on to the next one, whose send
    // it has started but not yet run. Once nothing is ready, a pump still relaying waits
    // only on a full queue.
    quiesce();
    // Each waits out a slice or two of real time for the clock's polling: three an input.
    if (!rx_ || !stream_->relaying() || stalls_left_-- <= 0) return;
    const size_t blocked = stream_->records_read() - 1;
    check(blocked < written_.size() && written_[blocked].relayable() && rx_->size() == 2);
    media_->force_keyframe().store(false);
    clock_.advance(1'001ms);
    // It gives up within a couple of slices of the clock's polling (and may read on and wait
    // again for the next record's picture).
    const uint64_t read = stream_->records_read();
    for (int i = 0; i < 500 && stream_->relaying() && stream_->records_read() == read; ++i) io_.run_for(2ms);
    check(media_->force_keyframe().load() && (!stream_->relaying() || stream_->records_read() > read));
    discarded_.insert(blocked);
  }

  // The worker sends nothing more while capture is on: the silence watch closes the stream.
  void silence() {
    settle();
    if (!pending_.empty() || !source_->active->load() || !media_->running.load() || silenced_ || closed_) return;
    silenced_ = true;
    for (int i = 0; i < 400 && !end_; ++i) {
      clock_.advance(600ms);
      io_.run_for(3ms);
    }
    check(end_.has_value());
  }

  void runtime_gone() {
    settle();
    if (end_) return;
    rx_.reset();
    gone_ = true;
  }

  // Takes what the pump relayed (all of it when `all`, else nothing while the media thread
  // is stalled) and checks each picture against the record it came from.
  void take_frames(bool all = false) {
    if (!rx_ || (stalled_ && !all)) return;
    for (;;) {
      auto got = rx_->try_recv();
      if (!got.has_item()) break;
      const kv::proto::EncodedVideoPacket frame = got.take();
      // The record it came from: the first relayable one after the last matched, and not
      // discarded, whose bytes, time and keyframe flag it carries (a predicted picture may
      // have been passed over; records may be alike).
      size_t i = next_match_;
      while (i < written_.size() && i < stream_->records_read() &&
             !(written_[i].relayable() && !discarded_.count(i) && carries(frame, i)))
        ++i;
      check(i < written_.size() && i < stream_->records_read());
      // Skipped on the way: a keyframe that could be relayed only when it was discarded (the
      // pump waited a second for the media thread); after any picture of the source dropped
      // or passed over, the next one relayed is a keyframe.
      bool dropped = false;
      for (size_t k = next_match_; k < i; ++k) {
        const Written& s = written_[k];
        if (s.relayable() && s.header->keyframe()) check(discarded_.count(k) == 1);
        if (s.relayable() || (s.header && s.complete && !s.header->cursor_only() && s.active))
          dropped = true;
      }
      const Written& w = written_[i];
      const auto& h = *w.header;
      // The first picture after a switch, and after a discarded one, is a keyframe.
      if (!last_relayed_ || written_[*last_relayed_].active_since != w.active_since) check(h.keyframe());
      if (dropped || discarded_.count(i)) check(h.keyframe() && !discarded_.count(i));
      last_relayed_ = i;
      relayed_.insert(i);
      next_match_ = i + 1;
      ++records_matched_;
    }
  }

  // Whether a picture is, byte for byte, what record `i` brought.
  bool carries(const kv::proto::EncodedVideoPacket& frame, size_t i) const {
    const Written& w = written_[i];
    const auto& h = *w.header;
    if (frame.pts != h.timestamp_us || frame.keyframe != h.keyframe() || frame.data.size() != h.data_len ||
        frame.codec_config.has_value() != (h.config_len > 0) ||
        (frame.codec_config && frame.codec_config->size() != h.config_len))
      return false;
    std::span<const uint8_t> payload;
    if (auto raw = raw_payloads_.find(i); raw != raw_payloads_.end()) {
      payload = raw->second;
    } else {
      payload = pattern(w.seed, w.sent);
    }
    if (payload.size() != uint64_t{h.config_len} + h.data_len) return false;
    if (frame.codec_config && !std::equal(frame.codec_config->begin(), frame.codec_config->end(), payload.begin()))
      return false;
    return std::equal(frame.data.begin(), frame.data.end(), payload.begin() + h.config_len);
  }

  // The payload buffer holds no more than twice what a record brought, or that and a step.
  void check_memory() {
    size_t bound = 0;
    for (size_t i = 0; i < written_.size() && i < stream_->records_read(); ++i) {
      const size_t got = written_[i].sent;
      bound = std::max({bound, 2 * got, got + kStep});
    }
    check(stream_->payload_capacity() <= bound);
  }

  kv::fuzzing::FuzzInput& in_;
  kv::ManualClock clock_;
  kv::runtime::SharedMediaCtl media_ = kv::runtime::new_media_ctl();
  std::shared_ptr<kv::runtime::VideoSource> source_ = std::make_shared<kv::runtime::VideoSource>();
  std::optional<kv::async::Receiver<kv::proto::EncodedVideoPacket>> rx_;
  svc::FramePumpParts parts_;
  std::optional<svc::WorkerFrameStream> stream_;
  asio::io_context io_;
  Socket reader_;
  Socket writer_;
  std::optional<svc::WorkerFrameStream::End> end_;
  bool ended_cb_ = false;
  // What the worker's end still has to write, and how much of the first piece went: the
  // pieces are the records' header bytes (kept in `heads_`) and windows of the pattern.
  std::deque<std::span<const uint8_t>> pending_;
  std::deque<std::vector<uint8_t>> heads_;
  size_t sent_ = 0;
  bool closed_ = false;  // nothing more is written
  bool shut_ = false;    // the worker's end is closed
  bool stalled_ = false;
  bool silenced_ = false;
  bool gone_ = false;
  int filler_left_ = 1;
  int stalls_left_ = 3;
  uint64_t switches_ = 0;
  uint64_t ts_ = 0;
  std::vector<Written> written_;
  std::map<size_t, std::vector<uint8_t>> raw_payloads_;
  size_t next_match_ = 0;
  size_t records_matched_ = 0;
  std::optional<size_t> last_relayed_;
  std::set<size_t> relayed_;
  std::set<size_t> discarded_;
};

std::shared_ptr<kv::displays::DisplayWorld> world() {
  static std::shared_ptr<kv::displays::DisplayWorld> w = [] {
    (void)kv::fuzzing::FuzzMachine::get();
    return kv::displays::desktop_output_world();
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto w = world();
  kv::displays::reset_display_state_for_tests();
  kv::fuzzing::FuzzInput in(data, size);
  Run run(in, w);
  for (int n = 0; n < 64 && !in.empty(); ++n) run.step();
  run.finish();
  return 0;
}
