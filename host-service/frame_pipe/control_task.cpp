/*
 * Turns the host's live media settings into a sparse series of control records for one worker. On
 * each pass serve_control_pipe has next_control_record compare the current values with a
 * ControlLastSent, then encodes and writes the result if there is one. That memory lives in the
 * coroutine, so each new worker starts with nothing marked as sent. It is updated before the
 * write, which holds together only because a failed write ends the task.
 */
#include "host-service/frame_pipe/control_task.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/time.hpp"
#include "platform/base/log.hpp"

namespace kv::service {

namespace {

namespace asio = boost::asio;

// An absent value is logged as None, which keeps "not in this record" apart from a value of false.
log::Field opt(std::string_view name, const std::optional<bool>& v) {
  return v ? log::field(name, *v) : log::display(name, "None");
}
log::Field opt(std::string_view name, const std::optional<std::string>& v) {
  return v ? log::field(name, *v) : log::display(name, "None");
}
log::Field opt(std::string_view name, const std::optional<uint8_t>& v) {
  return v ? log::field(name, static_cast<unsigned>(*v)) : log::display(name, "None");
}

// Zero stands for "nothing to send": with 30 sent last, 60 gives 60, while 30 and 0 both give 0.
// An unset source value therefore never overwrites the remembered one.
uint32_t changed_number(uint32_t now, uint32_t last) { return now != 0 && now != last ? now : 0; }

}  // namespace

// Has effects even when it returns nothing: the gate inputs and the pick generation are
// remembered.
std::optional<ControlRecord> next_control_record(ControlLastSent& last, runtime::MediaCtl& media, bool active,
                                                 const DisplayPickSource& pick) {
  // The capture gate's inputs.
  const bool running = media.running.load();
  const bool want_capture = active && running;
  // Both remembered inputs start empty, so the first pass always logs. They serve this log line
  // only; what is sent depends on `last.capture`.
  if (!last.gate_active || *last.gate_active != active || *last.gate_running != running) {
    KV_INFO(kFramePipeTarget, "capture gate inputs changed", log::field("active", active),
            log::field("running", running),
            log::field("running_reason", runtime::media_run_reason_text(media.running_reason.load())),
            log::field("want_capture", want_capture));
    last.gate_active = active;
    last.gate_running = running;
  }

  ControlRecord r;
  // The display pick, once a generation.
  const uint64_t generation = pick.generation();
  // Read after the generation, so that a pick changed between the two reads shows up as a new
  // generation on the next pass. In the other order, the old text could be filed under the new
  // generation.
  const std::string text = pick.text();
  r.pick_generation = generation;
  if (!last.pick_generation || *last.pick_generation != generation) {
    // Remembered before the size check, so a pick that is too long is logged once per generation
    // and not on every pass.
    last.pick_generation = generation;
    if (text.size() > kRecordNameField) {
      KV_ERROR(kFramePipeTarget,
               "display pick does not fit the control record - the worker will NOT switch monitors (dropped rather "
               "than truncated: a shortened name is another display)",
               log::field("pick", text), log::field("limit", kRecordNameField));
    } else {
      r.display_pick = text;
    }
  }
  // The keyframe requests belong to whichever process produces the video.
  if (active) {
    // The exchange reads and clears a request in one step, so one raised just afterwards is kept
    // for the next pass.
    r.reset_config = media.resync_keyframe().exchange(false);
    r.force_keyframe = media.force_keyframe().exchange(false);
  }
  r.target_fps = changed_number(media.fps.load(), last.target_fps);
  r.target_bitrate = changed_number(media.bitrate.load(), last.target_bitrate);
  r.gop_frames = changed_number(media.gop_frames.load(), last.gop_frames);
  // An empty `last.capture` differs from both true and false, so the first pass always produces a
  // record that states the gate.
  if (last.capture != want_capture) {
    r.capture = want_capture;
    // Capture resuming (a new session, an unlock) starts a fresh stream: its first picture
    // must decode on its own, so it is a keyframe with parameter sets, whatever order the
    // session's own requests arrive in.
    if (want_capture && active) r.reset_config = r.force_keyframe = true;
  }
  const bool hide = media.local_cursor.load();
  if (last.hide_cursor != hide) r.hide_cursor = hide;
  const uint8_t codec = media.codec.load();
  if (codec != 0 && last.codec != codec) r.codec = codec;

  // The pick generation is not tested, because it is set on every pass and is no reason to send by
  // itself.
  if (!r.reset_config && !r.force_keyframe && r.target_fps == 0 && r.target_bitrate == 0 && r.gop_frames == 0 &&
      !r.capture && !r.display_pick && !r.hide_cursor && !r.codec)
    return std::nullopt;
  if (r.target_fps) last.target_fps = r.target_fps;
  if (r.target_bitrate) last.target_bitrate = r.target_bitrate;
  if (r.gop_frames) last.gop_frames = r.gop_frames;
  if (r.capture) last.capture = r.capture;
  if (r.hide_cursor) last.hide_cursor = r.hide_cursor;
  if (r.codec) last.codec = r.codec;
  return r;
}

asio::awaitable<void> serve_control_pipe(ControlTaskParts p) {
  Clock& clock = p.clock ? *p.clock : process_clock();
  auto accepted = co_await accept_worker_client(*p.control, p.pipe_name, p.worker_pid);
  if (!accepted) {
    KV_WARN(kFramePipeTarget, "control pipe accept failed for this worker");
    co_return;
  }
  asio::local::stream_protocol::socket stream = std::move(*accepted);
  KV_INFO(kFramePipeTarget, "worker connected to the control pipe");
  ControlLastSent last;
  for (;;) {
    // The wait comes before the pass, so the first record leaves one period after the accept.
    co_await async::sleep_for(kControlPassPeriod, clock);
    auto record = next_control_record(last, *p.media, p.active->load(), p.pick);
    if (!record) continue;
    const ControlRecord& r = *record;
    KV_INFO(kFramePipeTarget, "sending encoder control to the worker", log::field("reset_config", r.reset_config),
            log::field("force_keyframe", r.force_keyframe), log::field("target_fps", r.target_fps),
            log::field("target_bitrate", r.target_bitrate), log::field("gop_frames", r.gop_frames),
            opt("capture", r.capture), opt("display_pick", r.display_pick), opt("hide_cursor", r.hide_cursor),
            opt("codec", r.codec));
    // Held in a named local because asio::buffer only refers to the bytes, which must last until
    // the write completes.
    const auto bytes = encode_control_record(r);
    boost::system::error_code ec;
    const size_t n = co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    // redirect_error turns cancellation into an error code too. Throwing it again lets a stopped
    // task end as stopped, not as a failed write.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // the task was stopped
    // `last` already counts this record as sent, so carrying on after a failure would leave its
    // changes undelivered.
    if (ec || n != bytes.size()) {
      const Error error = ec ? Error(ec.message()) : Error("the pipe accepted no bytes of the write");
      KV_WARN(kFramePipeTarget, "control write failed - this worker's control leg is finished", log::field("error", error));
      KV_INFO(kFramePipeTarget, "control writer finished - this worker gets no further encoder control");
      co_return;  // the stream and the pipe close with this frame
    }
  }
}

}  // namespace kv::service
