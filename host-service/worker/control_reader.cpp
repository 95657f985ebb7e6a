#include "host-service/worker/control_reader.hpp"

#include <array>
#include <string>

#include "host-windows/displays.hpp"
#include "platform/base/log.hpp"
#include "platform/win/namedpipe.hpp"

namespace kv::service {

namespace {

log::Field optional_field(std::string_view name, const std::optional<std::string>& v) {
  return v ? log::field(name, *v) : log::display(name, "None");
}
log::Field optional_field(std::string_view name, const std::optional<bool>& v) {
  return v ? log::field(name, *v) : log::display(name, "None");
}
log::Field optional_field(std::string_view name, const std::optional<uint8_t>& v) {
  return v ? log::field(name, static_cast<unsigned>(*v)) : log::display(name, "None");
}

}  // namespace

void publish_control_record(WorkerControlState& s, const ControlRecord& r) {
  if (r.reset_config) s.reset_config.exchange(true);
  if (r.force_keyframe) s.force_keyframe.exchange(true);
  if (r.target_fps != 0) s.target_fps.store(r.target_fps);
  if (r.target_bitrate != 0) s.target_bitrate.store(r.target_bitrate);
  if (r.gop_frames != 0) s.gop_frames.store(r.gop_frames);
  if (r.capture) s.capture.exchange(*r.capture);
  if (r.hide_cursor) s.hide_cursor.exchange(*r.hide_cursor ? kCursorHide : kCursorShow);
  if (r.codec) s.codec.store(*r.codec);
}

Status read_exact(win::PipeHandle& pipe, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    KV_TRY_ASSIGN(size_t n, pipe.read(out.subspan(got)));
    if (n == 0)
      return Error("the control pipe ended after " + std::to_string(got) + " of " + std::to_string(out.size()) +
                   " bytes");
    got += n;
  }
  return ok();
}

void run_control_reader(WorkerControlState& state, const ReadExact& read, const ApplyPick& apply_pick) {
  std::array<uint8_t, kControlRecordSize> bytes{};
  for (;;) {
    if (auto st = read(bytes); !st) {
      KV_ERROR(kCaptureWorkerTarget,
               "control channel closed - the SYSTEM side is gone; shutting this worker down (if this is at STARTUP it "
               "means no codec config could ever be re-emitted, and the supervisor will respawn us)",
               log::field("error", st.error()));
      state.mark_control_gone();
      return;
    }
    auto parsed = parse_control_record(bytes);
    if (!parsed) {
      // Without its control the worker would stream on with no gate, no keyframe, no
      // bitrate and no configuration re-emission: it ends, and the helper starts a fresh one.
      KV_ERROR(kCaptureWorkerTarget, "malformed encoder control - stopping control reads",
               log::field("error", parsed.error()));
      state.mark_control_gone();
      return;
    }
    const ControlRecord& r = *parsed;
    KV_INFO(kCaptureWorkerTarget, "encoder control received", log::field("reset_config", r.reset_config),
            log::field("force_keyframe", r.force_keyframe), log::field("target_fps", r.target_fps),
            log::field("target_bitrate", r.target_bitrate), log::field("gop_frames", r.gop_frames),
            optional_field("display_pick", r.display_pick), optional_field("hide_cursor", r.hide_cursor),
            optional_field("codec", r.codec));
    // The record's requests and values go into the control block before its pick: the
    // capture thread acts on a pick at once, and the new duplication's first picture, the
    // one on screen, is dropped as a repeat unless a keyframe request is already waiting
    // for it. Published after the pick, the helper's opening reset and keyframe could miss
    // that picture whenever this thread was held up in between, and on a still screen no
    // other picture would come to carry them.
    publish_control_record(state, r);
    if (r.display_pick) {
      apply_pick(*r.display_pick, r.pick_generation);
      KV_INFO(kCaptureWorkerTarget, "display pick applied - the capture loop will re-resolve in-loop",
              log::field("monitor", *r.display_pick));
    }
  }
}

void read_control_records(SharedWorkerControl state, win::PipeHandle pipe,
                          std::shared_ptr<displays::DisplayWorld> world) {
  run_control_reader(
      *state, [&pipe](std::span<uint8_t> out) { return read_exact(pipe, out); },
      [&world](std::string_view pick, uint64_t tag) { world->apply_display_pick_string(pick, tag); });
  pipe.close();  // the helper sees a closed control pipe
  state.reset();
  world.reset();
}

}  // namespace kv::service
