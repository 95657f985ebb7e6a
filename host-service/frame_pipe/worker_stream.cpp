#include "host-service/frame_pipe/worker_stream.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdio>

#include "core/async/channel_await.hpp"
#include "core/async/task.hpp"
#include "core/async/time.hpp"
#include "host-runtime/media_control.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "host-service/frame_pipe/video_source.hpp"
#include "platform/base/log.hpp"
#include "platform/win/processthreads.hpp"

namespace kv::service {

namespace {

namespace asio = boost::asio;
using stream_socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

constexpr auto kReportEvery = 5s;
constexpr size_t kPayloadStep = size_t{1} << 20;

std::string decimals(double v, int places) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// The worker's CPU time so far (kernel and user, in 100-ns units), when it can be read.
std::optional<uint64_t> worker_cpu_time(win::HANDLE process) {
  win::FILETIME creation{}, exit{}, kernel{}, user{};
  if (!win::GetProcessTimes(process, &creation, &exit, &kernel, &user)) return std::nullopt;
  const auto total = [](const win::FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  return total(kernel) + total(user);
}

}  // namespace

WorkerFrameStream::WorkerFrameStream(FramePumpParts& parts, Clock& clock)
    : p_(parts), clock_(clock), record_use_(parts.world) {}

asio::awaitable<WorkerFrameStream::End> WorkerFrameStream::pump(stream_socket& stream, win::HANDLE process,
                                                                const std::function<void()>& on_stream_end) {
  const auto ex = co_await asio::this_coro::executor;
  start_ = last_report_ = clock_.mono_now();
  async::Task silence = async::spawn(ex, "capture-worker-silence-watch", watch_silence(stream, process));
  // However the reading ends (a stop of the pump throws), the watch goes with it.
  struct AbortOnExit {
    async::Task& task;
    ~AbortOnExit() { task.abort(); }
  } silence_guard{silence};

  for (;;) {
    auto header = co_await read_frame_record(stream);
    if (!header) {
      silence.abort();
      KV_INFO(kFramePipeTarget, "worker stream ended", log::field("error", header.error()),
              log::field("frames", c_.frames), log::field("bytes", c_.bytes));
      p_.source->worker_connected.store(false);
      switch_video_source(*p_.source, p_.media.get());
      if (on_stream_end) on_stream_end();
      const double seconds = std::chrono::duration<double>(clock_.mono_now() - start_).count();
      KV_INFO(kFramePipeTarget, "frame pipe connection closed", log::field("frames", c_.frames),
              log::field("bytes", c_.bytes), log::field("keyframes", c_.keyframes),
              log::display("seconds", decimals(seconds, 1)));
      co_return End::stream_ended;
    }
    if (!co_await handle(*header)) {
      silence.abort();
      KV_INFO(kFramePipeTarget, "runtime stopped consuming packets - pump exiting", log::field("frames", c_.frames),
              log::field("bytes", c_.bytes));
      co_return End::runtime_gone;  // the control task runs on until its next write fails
    }
  }
}

// While capture is on the worker sends a record at least every 100 ms (a cursor-only one
// on a still screen). A worker that has sent none for the silence limit (for the longer
// first-record limit while it has sent nothing at all) while the pump waited for it, and
// that did not run meanwhile either (its CPU time stayed the same), is hung or stopped; one
// that runs but has sent nothing for the running limit is stuck in a loop of its own. Its
// stream is closed, so that the read ends, the helper captures by itself and the worker is
// released and replaced. Not silence: time the pump spends on a record of its own (a send
// to a slow runtime), time with capture off, bytes that came but are not read yet, and the
// part of a check's wait that the helper itself was held up for (a busy machine delays
// the helper's checks as it delays the worker's records).
asio::awaitable<void> WorkerFrameStream::watch_silence(stream_socket& stream, win::HANDLE process) {
  std::chrono::nanoseconds still{0};    // no record, and the worker did not run
  std::chrono::nanoseconds unheard{0};  // no record
  auto last_check = clock_.mono_now();
  uint64_t records_seen = records_;
  std::optional<uint64_t> cpu = worker_cpu_time(process);
  for (;;) {
    co_await async::sleep_for(kWorkerSilenceCheck, clock_);
    const auto now = clock_.mono_now();
    const auto step = std::min<std::chrono::nanoseconds>(now - last_check, kWorkerSilenceStepCap);
    last_check = now;
    const std::optional<uint64_t> ran = worker_cpu_time(process);
    const bool progressed = ran && cpu && *ran > *cpu;
    if (ran) cpu = ran;
    const bool capture_on = p_.source->active->load() && p_.media->running.load();
    boost::system::error_code unread_error;
    const bool unread = stream.available(unread_error) > 0 && !unread_error;
    if (!capture_on || !waiting_since_ || unread || records_ != records_seen) {
      records_seen = records_;
      still = unheard = std::chrono::nanoseconds{0};
      continue;
    }
    unheard += step;
    still = progressed ? std::chrono::nanoseconds{0} : still + step;
    const bool hung = still >= silence_limit();
    const bool stuck = unheard >= p_.running_silence_limit;
    if (!hung && !stuck) continue;
    silent_ = true;
    cut_by_ = hung ? silence_limit() : p_.running_silence_limit;
    KV_WARN(kFramePipeTarget, "capture worker silent while capture is on - releasing it; the helper captures meanwhile",
            log::display("silent", decimals(std::chrono::duration<double>(hung ? still : unheard).count(), 1) + "s"),
            log::field("worker_ran", !hung), log::field("frames", c_.frames), log::field("bytes", c_.bytes));
    boost::system::error_code ignored;
    stream.close(ignored);
    co_return;
  }
}


// The ends of a read that the silence watch cut short, and of one the pump's stop cut
// short (thrown on).
Error WorkerFrameStream::read_cut_short(const boost::system::error_code& ec) {
  if (!silent_) throw boost::system::system_error(ec);
  waiting_since_.reset();
  return Error("no record within " + backoff_text(cut_by_) + " while capture was on");
}


asio::awaitable<Result<FrameRecordHeader>> WorkerFrameStream::read_frame_record(stream_socket& stream) {
  waiting_since_ = clock_.mono_now();
  std::array<uint8_t, kFrameRecordHeaderSize> head{};
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return read_cut_short(ec);
  if (ec) co_return Error("read the frame header: " + ec.message());
  auto header = parse_frame_record_header(head);
  if (!header) co_return std::move(header).error();
  heard_ = true;
  ++records_;
  // The payload grows with the bytes that came: a header announcing more than follows
  // holds no more memory than what was sent.
  const size_t total = size_t{header->config_len} + header->data_len;
  buffer_.clear();
  if (buffer_.capacity() > kPayloadStep && total <= kPayloadStep) buffer_.shrink_to_fit();
  while (buffer_.size() < total) {
    const size_t have = buffer_.size();
    const size_t step = std::min(total - have, kPayloadStep);
    buffer_.resize(have + step);
    co_await asio::async_read(stream, asio::buffer(buffer_.data() + have, step),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return read_cut_short(ec);
    if (ec) co_return Error("read the frame payload: " + ec.message());
  }
  waiting_since_.reset();
  co_return header;
}

// One record; false when the runtime no longer takes frames.
asio::awaitable<bool> WorkerFrameStream::handle(const FrameRecordHeader& h) {
  runtime::MediaCtl& media = *p_.media;
  record_use_.apply(h, media, clock_.mono_now());
  if (h.cursor_only()) co_return true;

  // Frames that arrive while the helper captures by itself would later be relayed as
  // stale video: they are dropped here. So are frames captured before the worker became
  // the source (its first ones, or ones it wrote before a lock) and frames no newer than
  // the helper's own last picture: they would repeat a picture or step it back. Such a frame may be
  // the keyframe the switch asked for, so the worker is asked again.
  const bool active = p_.source->active->load();
  // Also a picture no newer than the last one the helper encoded itself: the switch can
  // come between the helper's last check and its send, and both then show one present.
  const uint64_t active_since = p_.source->active_since_us.load();
  const bool captured_before =
      h.timestamp_us != 0 && (h.timestamp_us < active_since || h.timestamp_us <= media.last_local_pts.load());
  // Each time the worker becomes the source the viewer holds none of its pictures: the
  // first one relayed must be a keyframe. So after a dropped picture, which may be the
  // keyframe that opened the stream: the pictures predicted from it wait for the next.
  if (active && (!relayed_since_ || *relayed_since_ != active_since)) {
    relayed_since_ = active_since;
    awaiting_keyframe_ = true;
  }
  if (active && captured_before) {
    awaiting_keyframe_ = true;
    media.resync_keyframe().store(true);
    media.force_keyframe().store(true);
  } else if (active && awaiting_keyframe_ && !h.keyframe()) {
    // Predicted from a picture the viewer never got: it would decode damaged.
    ++c_.skipped;
  } else if (active) {
    awaiting_keyframe_ = false;
    proto::EncodedVideoPacket frame;
    frame.data.assign(buffer_.begin() + h.config_len, buffer_.end());
    if (h.config_len > 0) frame.codec_config.emplace(buffer_.begin(), buffer_.begin() + h.config_len);
    frame.pts = h.timestamp_us;
    frame.keyframe = h.keyframe();
    relaying_ = true;
    auto sent = co_await async::with_deadline(clock_.mono_now() + kFrameSendWait,
                                              async::send(p_.frames, std::move(frame)), clock_);
    relaying_ = false;
    if (sent && *sent == async::SendResult::closed) co_return false;
    if (!sent) {
      ++c_.stalled;
      if (c_.stalled == 1 || c_.stalled % 100 == 0)
        KV_WARN(kFramePipeTarget,
                "the runtime is not draining packets - discarding this frame to stay responsive (expected briefly "
                "with no viewer; persistent means a stall)",
                log::field("stalled", c_.stalled), log::field("skipped_until_keyframe", c_.skipped));
      // The worker's next pictures are predicted from this one: none is relayed until a
      // keyframe, which the worker is asked for (with its parameter sets when these
      // went with the discarded picture).
      awaiting_keyframe_ = true;
      if (h.config_len > 0) media.resync_keyframe().store(true);
      media.force_keyframe().store(true);
    }
  }

  const uint64_t size = uint64_t{h.config_len} + h.data_len;
  ++c_.frames;
  c_.bytes += size;
  if (h.keyframe()) ++c_.keyframes;
  ++c_.window_frames;
  c_.window_bytes += size;
  const auto now = clock_.mono_now();
  if (now - last_report_ >= kReportEvery) {
    const double secs = std::chrono::duration<double>(now - last_report_).count();
    KV_INFO(kFramePipeTarget, "frame pipe running", log::field("frames", c_.frames), log::field("bytes", c_.bytes),
            log::field("keyframes", c_.keyframes), log::display("fps", decimals(c_.window_frames / secs, 1)),
            log::display("mbps", decimals(c_.window_bytes * 8.0 / secs / 1'000'000.0, 2)));
    c_.window_frames = c_.window_bytes = 0;
    last_report_ = now;
  }
  co_return true;
}

}  // namespace kv::service
