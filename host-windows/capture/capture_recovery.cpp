// What the capture loop does when an acquire brings no frame (idle), fails (the recovery
// ladder), and when the display pick changes (the in-loop switch).
#include <algorithm>
#include <new>
#include <tuple>
#include <vector>

#include "host-windows/capture/capture_loop_state.hpp"
#include "platform/base/log.hpp"

namespace kv::capture::detail {

namespace {

// Log fields get whole milliseconds: the cast truncates, so 1.9 ms reads 1, and a negative span
// becomes 0 instead of wrapping to a huge unsigned value.
uint64_t ms_of(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// base x 2^min(exponent, 16), at most cap.
std::chrono::milliseconds backoff(uint32_t base_ms, uint32_t exponent, uint32_t cap_ms) {
  // Widening to 64 bits before the shift prevents overflow, since a 32-bit base shifted by at most
  // 16 needs 48 bits. With base 100, exponent 3 and cap 500 the shift gives 800 and the result is
  // 500 ms.
  const uint64_t v = uint64_t{base_ms} << std::min<uint32_t>(exponent, 16);
  return std::chrono::milliseconds(std::min<uint64_t>(v, cap_ms));
}

}  // namespace

// Sleeps in slices of at most kBackoffSlice, so a stop request is noticed between slices rather
// than after the whole pause. Returns true if a stop is requested, also when it arrives during the
// last slice; a zero total only reads the flag.
bool CaptureLoop::backoff_sleep(std::chrono::milliseconds total) {
  std::chrono::nanoseconds left = total;
  while (left > std::chrono::nanoseconds::zero()) {
    if (stop_.load()) return true;
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(left, kBackoffSlice);
    clock_.sleep_for(step);
    left -= step;
  }
  return stop_.load();
}

CaptureLoop::Next CaptureLoop::publish_black(uint32_t width, uint32_t height) {
  // Without both dimensions there is no picture to build, so nothing is published and the loop
  // goes on.
  if (width == 0 || height == 0) return Next::Continue;
  CapturedFrame f;
  try {
    // Four zero bytes per pixel: 1920 x 1080 takes 8,294,400 bytes. Converting width first forms
    // the product in size_t instead of 32 bits.
    f.pixels.assign(size_t(width) * height * 4, 0);
  } catch (const std::bad_alloc&) {
    return Next::Continue;  // skipped this time
  }
  f.kind = FrameKind::Cpu;
  f.width = width;
  f.height = height;
  f.captured_at_us = stamp(nullptr);
  // Replaced means the black frame did enter the mailbox but pushed out one that nobody had taken.
  // That case raises only the dropped counter, so sent_ grows here only when the slot was empty.
  switch (publish_latest_frame(producer_, std::move(f))) {
    case PublishOutcome::Published:
      sent_ = sat_inc(sent_);
      stats_.sent.store(sent_);
      break;
    case PublishOutcome::Replaced:
      dropped_ = sat_inc(dropped_);
      stats_.dropped.store(dropped_);
      break;
    case PublishOutcome::Closed:
      release_gpu_state();
      return Next::End;
  }
  return Next::Continue;
}

// Runs for an acquire without a frame. It makes the diagnosis first, at most once while diagnosed_
// stays set, then counts idles towards a placeholder. Black goes out only while had_real_frame_ is
// false, because otherwise it would wipe the picture the viewer still holds.
CaptureLoop::Next CaptureLoop::on_idle() {
  const auto now = clock_.mono_now();
  const auto since_real = now - last_real_frame_;
  if (!diagnosed_ && since_real >= kIdleDiagnosisAfter) {
    diagnosed_ = true;
    if (had_real_frame_) {
      // Compares the age of the last recovery with the length of the silence. After 12 s without a
      // frame, a recovery 5 s ago came later than the last real frame and points to a stall, while
      // one 60 s ago does not.
      if (last_recovery_ && now - *last_recovery_ <= since_real) {
        KV_WARN(kCaptureLoopTarget,
                "[KL-HOST-CAPTURE] STALL: no real frame since the last capture recovery — acquire keeps returning "
                "Idle, so no error ladder can fire and the viewer is holding a still with nothing arriving",
                log::field("idle_ms", ms_of(since_real)), log::field("since_recovery_ms", ms_of(now - *last_recovery_)));
      } else {
        KV_INFO(kCaptureLoopTarget,
                "[KL-HOST-CAPTURE] idle after real frames with no recent recovery (screen most likely just static; "
                "the viewer holds the last real frame)",
                log::field("idle_ms", ms_of(since_real)));
      }
    } else {
      std::vector<log::Field> fields{log::field("idle_ms", ms_of(since_real))};
      if (last_recovery_) fields.push_back(log::field("since_recovery_ms", ms_of(now - *last_recovery_)));
      fields.push_back(log::field("placeholders_sent", sent_));
      if (log::enabled(log::Level::Warn))
        log::event(
            log::Level::Warn, kCaptureLoopTarget,
            "[KL-HOST-CAPTURE] NO REAL FRAME: capture has delivered no real frame for this output since it started "
            "(or last re-created) — acquire keeps returning Idle and the viewer is being sent a synthesized BLACK "
            "placeholder ~1/s. This is NOT a static screen: the display is most likely powered off (Windows display "
            "idle timeout / monitor power), which DXGI reports as endless Idle, not ACCESS_LOST. Session keep-awake "
            "holds the display on but cannot wake one that was already off — check GUID_CONSOLE_DISPLAY_STATE / "
            "Kernel-Power 566 on the host",
            std::move(fields));
    }
  }

  idle_streak_ = sat_inc(idle_streak_);
  if (idle_streak_ < kPlaceholderEveryIdle) return Next::Continue;
  // Restarting the count in both cases below spaces the placeholders: one per
  // kPlaceholderEveryIdle idles, not one on every idle past the threshold.
  idle_streak_ = 0;
  if (had_real_frame_) {
    if (!hold_still_logged_) {
      hold_still_logged_ = true;
      KV_INFO(kCaptureLoopTarget,
              "[KL-HOST] capture idle — holding the viewer's last frame as a still (no synthesized black)");
    }
    return Next::Continue;
  }
  return publish_black(extent_w_, extent_h_);
}

// The recovery ladder, with the heaviest step tested first. Below kImmediateRebuilds re-lost
// cycles it rebuilds at once; from there on it publishes black and pauses before rebuilding; at
// either limit it resolves the whole backend again. A successful rebuild still raises
// relost_cycles_, so an output that is lost again after each rebuild climbs the ladder too.
CaptureLoop::Next CaptureLoop::on_error(const std::string& e) {
  if (rebuild_failures_ >= kRebuildFailureLimit || relost_cycles_ >= kRecreateAfterCycles) {
    // The first attempt uses exponent 0 and each failed re-create doubles the pause, up to
    // kRecreateCapMs.
    if (backoff_sleep(backoff(kRecreateBaseMs, recreate_failures_, kRecreateCapMs))) {
      release_gpu_state();
      return Next::End;
    }
    KV_WARN(kCaptureLoopTarget, "[KL-HOST] capture acquire error " + e +
                                    ": escalating to full-stack re-create (re-lost cycles=" +
                                    std::to_string(relost_cycles_) + ", rebuild failures=" +
                                    std::to_string(rebuild_failures_) + ", prior re-create failures=" +
                                    std::to_string(recreate_failures_) + ")");
    // The hook runs before the backend is touched. The recovery time is stored even if the attempt
    // then fails, and on_idle later measures the silence against it.
    run_reattach_hook(hook_, "a full-stack re-create");
    last_recovery_ = clock_.mono_now();
    // Read before resolve() selects an output. Read afterwards, it could already count a pick made
    // during the call that resolve() had not seen.
    const uint64_t generation = outputs_.display_pick_generation();
    // The old target is withdrawn and its tag kept. If resolve() fails, the target stays
    // withdrawn, because record_target is reached only on success.
    outputs_.set_capture_target(std::nullopt, outputs_.current_capture_target().tag);
    if (auto st = backend_.resolve(); !st) {
      recreate_failures_ = sat_inc(recreate_failures_);
      KV_WARN(kCaptureLoopTarget, "[KL-HOST] capture full-stack re-create failed (attempt " +
                                      std::to_string(recreate_failures_) + "): " + st.error().one_line() +
                                      " — will retry");
      // The two counters that led here are left alone, so while they stand the next error returns
      // to this step with a longer pause, up to the cap.
      return Next::Continue;
    }
    release_gpu_state();
    std::tie(extent_w_, extent_h_) = backend_.extent();
    record_target(generation);
    relost_cycles_ = rebuild_failures_ = recreate_failures_ = 0;
    // The new stack has delivered nothing yet, so on_idle may send black again until its first
    // real frame.
    had_real_frame_ = false;
    KV_INFO(kCaptureLoopTarget,
            "[KL-HOST] capture full-stack re-create succeeded (extent=" + pair_text(extent_w_, extent_h_) + ")");
    return Next::Continue;
  }

  if (relost_cycles_ < kImmediateRebuilds) {
    run_reattach_hook(hook_, "an in-place rebuild");
    last_recovery_ = clock_.mono_now();
    if (auto st = backend_.rebuild(); !st) {
      rebuild_failures_ = sat_inc(rebuild_failures_);
      KV_WARN(kCaptureLoopTarget, "[KL-HOST] capture acquire error " + e + ": rebuild failed (" +
                                      std::to_string(rebuild_failures_) + "/" + std::to_string(kRebuildFailureLimit) +
                                      "): " + st.error().one_line());
      backoff_sleep(kRebuildFailedPause);  // a stop is honoured at the top of the next iteration
      return Next::Continue;
    }
    release_gpu_state();
    relost_cycles_ = sat_inc(relost_cycles_);
    KV_INFO(kCaptureLoopTarget, "[KL-HOST] capture acquire error " + e +
                                    ": rebuilt capture (consecutive re-lost cycles=" + std::to_string(relost_cycles_) +
                                    ")");
    return Next::Continue;
  }

  // relost_cycles_ is at least kImmediateRebuilds here, so the subtraction cannot wrap. The first
  // delayed rebuild gets exponent 0, the next cycle 1, and so on.
  const auto pause = backoff(kBackoffRebuildBaseMs, relost_cycles_ - kImmediateRebuilds, kBackoffRebuildCapMs);
  const bool last_ok = had_real_frame_ && last_w_ != 0 && last_h_ != 0;
  // Black goes out before the pause, so the viewer is not left without a frame for its whole
  // length. It takes the last real frame's size if there is one, else the extent. On End,
  // publish_black has already released the GPU state.
  if (publish_black(last_ok ? last_w_ : extent_w_, last_ok ? last_h_ : extent_h_) == Next::End) return Next::End;
  if (backoff_sleep(pause)) {
    release_gpu_state();
    return Next::End;
  }
  run_reattach_hook(hook_, "an in-place rebuild");
  last_recovery_ = clock_.mono_now();
  if (auto st = backend_.rebuild(); !st) {
    rebuild_failures_ = sat_inc(rebuild_failures_);
    KV_WARN(kCaptureLoopTarget, "[KL-HOST] capture backoff rebuild failed: " + st.error().one_line());
    // relost_cycles_ is unchanged, so the next error waits the same pause again, or escalates once
    // rebuild_failures_ has reached its limit.
    return Next::Continue;
  }
  release_gpu_state();
  relost_cycles_ = sat_inc(relost_cycles_);
  return Next::Continue;
}

// Applies a changed display pick inside the running loop by resolving again. Unlike the re-create
// step it also stores the new extent in outputs_, and it leaves the ladder's counters as they are.
void CaptureLoop::display_switch(uint64_t generation) {
  outputs_.set_capture_target(std::nullopt, outputs_.current_capture_target().tag);
  if (auto st = backend_.resolve(); !st) {
    // A failed resolve() can leave the backend without a duplication, as DxgiCapture does; the
    // next acquire then fails and on_error takes over.
    KV_WARN(kCaptureTarget, "display switch to " + optional_name_text(outputs_.pinned_display()) +
                                " failed to resolve: " + st.error().one_line() +
                                " — leaving the recovery ladder to escalate");
  } else {
    release_gpu_state();
    std::tie(extent_w_, extent_h_) = backend_.extent();
    outputs_.set_capture_extent(extent_w_, extent_h_);
    record_target(generation);
    had_real_frame_ = false;
    const auto [left, top] = outputs_.selected_output_origin();
    KV_INFO(kCaptureTarget, "display switch applied in-loop (target=" + optional_name_text(outputs_.pinned_display()) +
                                " extent=" + pair_text(extent_w_, extent_h_) + " origin=" + pair_text(left, top) +
                                ")");
  }
  // Set in both branches: a failed switch counts as handled too, and what follows is up to
  // on_error.
  applied_pick_generation_ = generation;
}

}  // namespace kv::capture::detail
