/*
 * Runs the capture thread's loop: takes desktop pictures from a backend, paces them, scales or
 * rotates them where needed, and publishes the newest one to a mailbox. CaptureLoop::run starts
 * up, repeats iteration until it returns End, then frees the GPU objects. A picture goes through
 * frame_path into gpu_frame, or cpu_frame when no shared texture can be used, and from there to
 * publish. The shared ring needs the most care: frames in the mailbox name its handles, so a slot
 * must be claimed before it is written and the ring's frame withdrawn before its handles are
 * closed.
 */
#include "host-windows/capture/capture_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <tuple>

#include "host-windows/capture/capture_loop_state.hpp"
#include "host-windows/qpc.hpp"
#include "host-windows/win_call.hpp"
#include "media-policy/candidates.hpp"
#include "platform/base/log.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/psapi.hpp"
#include "proto/clock_sync.hpp"

namespace kv::capture {

using host_windows::call_failed;
using win::ComPtr;

namespace {

// Shared by every ring in the process. Handle values can be reused after closing, so the
// generation is what tells one ring's frames from another's. A failed build uses up a number too,
// so generations rise but may skip.
std::atomic<uint64_t> g_ring_generation{1};

// Rounds towards zero, so 1.9 ms gives 1, and a negative duration gives 0 instead of a huge
// unsigned value.
uint64_t whole_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

// Tells whether a picture arriving now may go out, and moves the due time on when the answer is
// yes. A refusal leaves next_due alone, so pictures that are turned away do not push the next one
// back.
bool capture_pacer_due(std::optional<Clock::MonoTime>& next_due, Clock::MonoTime now, uint32_t fps) {
  // Zero means no ceiling. The due time still follows the clock, so a ceiling set later starts
  // from the latest picture.
  if (fps == 0) {
    next_due = now;
    return true;
  }
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::min(fps, kPacerMaxFps));
  if (!next_due) {
    next_due = now + period;
    return true;
  }
  // A picture may arrive up to kPacerEarly ahead of its time; without that slack, small jitter in
  // the arrivals would cost whole frames.
  if (now + kPacerEarly < *next_due) return false;
  const auto old = *next_due;
  // Stepping from the old due time keeps the average rate steady when pictures run slightly late.
  // After a longer pause it restarts from now, so no burst follows. With a 10 ms period and a due
  // time of 100, a picture at 103 sets 110, while one at 125 sets 135.
  next_due = old + 2 * period < now ? now + period : old + period;
  return true;
}

// The shared handles are plain kernel handles that no ComPtr owns, so they have to be closed by
// hand here.
SharedRingTexture::~SharedRingTexture() {
  for (auto& slot : slots_) {
    if (slot.handle) win::CloseHandle(slot.handle);
    slot.handle = nullptr;
    slot.mutex.reset();
    slot.texture.reset();
  }
}

// Alternates between the slots on each call, whether or not the caller goes on to write the slot
// it was given.
RingSlot& SharedRingTexture::next_slot() {
  RingSlot& slot = slots_[next_];
  next_ = (next_ + 1) % slots_.size();
  return slot;
}

// Gives a complete ring or an error: each failure path closes the handles made so far before it
// returns.
Result<std::unique_ptr<SharedRingTexture>> build_shared_ring(win::ID3D11Device* device, uint32_t width,
                                                             uint32_t height) {
  const uint64_t generation = g_ring_generation.fetch_add(1);
  std::array<RingSlot, 2> slots;
  auto close_all = [&] {
    // The exchange clears each handle as it is closed, so none can be closed twice.
    for (auto& s : slots)
      if (s.handle) win::CloseHandle(std::exchange(s.handle, nullptr));
  };
  for (auto& slot : slots) {
    const win::D3D11_TEXTURE2D_DESC desc{width, height, 1, 1, win::DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                                         win::D3D11_USAGE_DEFAULT, win::D3D11_BIND_SHADER_RESOURCE, 0, kRingMiscFlags};
    win::HRESULT hr = device->CreateTexture2D(&desc, nullptr, slot.texture.put());
    if (win::FAILED(hr)) {
      close_all();
      return call_failed("CreateTexture2D (shared BGRA ring)", hr);
    }
    if (!slot.texture) {
      close_all();
      return Error("shared ring CreateTexture2D null");
    }
    hr = slot.texture.as(&slot.mutex);
    // A success code with a null interface is also an error; E_POINTER stands in for it so that
    // the message does not report a success code. The resource query below does the same.
    if (win::FAILED(hr) || !slot.mutex) {
      close_all();
      return call_failed("shared ring texture has no IDXGIKeyedMutex", win::FAILED(hr) ? hr : win::E_POINTER);
    }
    ComPtr<win::IDXGIResource1> resource;
    hr = slot.texture.as(&resource);
    if (win::FAILED(hr) || !resource) {
      close_all();
      return call_failed("shared ring texture not IDXGIResource1", win::FAILED(hr) ? hr : win::E_POINTER);
    }
    hr = resource->CreateSharedHandle(nullptr, kRingHandleAccess, nullptr, &slot.handle);
    if (win::FAILED(hr)) {
      // Cleared so that close_all does not try to close whatever a failed call may have left
      // there.
      slot.handle = nullptr;
      close_all();
      return call_failed("CreateSharedHandle (shared BGRA ring)", hr);
    }
  }
  // The handles go to the ring with the array, and close_all is not run on this path, so the
  // ring's destructor becomes the one to close them.
  return std::make_unique<SharedRingTexture>(std::move(slots), width, height, generation);
}

// The hook runs synchronously on the calling thread, so it has finished before the step named by
// label begins. An empty hook does nothing, not even log.
void run_reattach_hook(const ReattachHook& hook, std::string_view label) {
  if (!hook) return;
  KV_INFO(kCaptureLoopTarget, "[KL-HOST-CAPTURE] re-attaching the capture thread before " + std::string(label));
  hook();
  KV_DEBUG(kCaptureLoopTarget, "[KL-WEDGE] capture_loop: re-attach hook returned");
}

// Blocks until the loop ends. A stop request and a closed mailbox are ordinary ends, so the status
// is ok for both.
Status capture_loop(CaptureBackend& backend, MailboxProducer& producer, const std::atomic<bool>& stop_requested,
                    const CaptureCells& cells, const ReattachHook& hook, CaptureOutputs& outputs,
                    CaptureLoopStats& stats) {
  detail::CaptureLoop loop(backend, producer, stop_requested, cells, hook, outputs, stats);
  loop.run();
  return ok();
}

namespace detail {

std::string optional_name_text(const std::optional<std::string>& name) {
  return name ? "Some(" + debug_quote(*name) + ")" : std::string("None");
}

CaptureLoop::CaptureLoop(CaptureBackend& backend, MailboxProducer& producer, const std::atomic<bool>& stop,
                         const CaptureCells& cells, const ReattachHook& hook, CaptureOutputs& outputs,
                         CaptureLoopStats& stats)
    : backend_(backend),
      producer_(producer),
      stop_(stop),
      cells_(cells),
      hook_(hook),
      outputs_(outputs),
      stats_(stats),
      clock_(process_clock()) {}

void CaptureLoop::run() {
  start_up();
  while (iteration() == Next::Continue) {
  }
  release_gpu_state();
}

void CaptureLoop::start_up() {
  start_ = clock_.mono_now();
  std::tie(extent_w_, extent_h_) = backend_.extent();
  win::LARGE_INTEGER f{};
  const win::BOOL read = win::QueryPerformanceFrequency(&f);
  // On failure frequency_ stays empty, and clock_micros and stamp then count from start_ instead
  // of reading the performance counter.
  if (!read || f.QuadPart <= 0) {
    const std::string why =
        read ? std::string("the counter frequency is 0") : Error::os(win::GetLastError()).one_line();
    KV_WARN(kCaptureLoopTarget, "[KL-HOST-CAPTURE] QueryPerformanceFrequency failed (" + why +
                                    ") — falling back to elapsed()-based capture PTS stamping for this run (video "
                                    "will not share the shared QPC timebase with audio)");
  } else {
    frequency_ = f.QuadPart;
  }
  // Read before the target is recorded, so a pick made in between differs from this value and the
  // first iteration notices it.
  applied_pick_generation_ = outputs_.display_pick_generation();
  record_target(applied_pick_generation_);
  last_real_frame_ = start_;
  health_at_ = start_;
  trace_window_.began = start_;
  trace_ = proto::media_trace_enabled();
  KV_DEBUG(kCaptureLoopTarget, "[KL-WEDGE] capture_loop: entering the acquire loop");
}

// The name is read first and the generation compared afterwards. If a new pick has come in
// meanwhile, the name may belong to the previous display, so nothing is recorded. A request tag of
// zero means the generation itself serves as the tag.
void CaptureLoop::record_target(uint64_t generation_read) {
  std::optional<std::string> name = backend_.target_name();
  if (outputs_.display_pick_generation() != generation_read) return;
  const uint64_t tag = outputs_.display_pick_request_tag();
  outputs_.set_capture_target(std::move(name), tag != 0 ? tag : generation_read);
}

CaptureLoop::Next CaptureLoop::iteration() {
  // The stop flag is read before each acquisition; one already under way is not cut short.
  if (stop_.load()) return Next::End;
  const uint64_t generation = outputs_.display_pick_generation();
  // Compared before acquiring, so a newly picked display is dealt with before another picture is
  // taken.
  if (generation != applied_pick_generation_) display_switch(generation);
  health_and_trace();

  const auto asked = clock_.mono_now();
  AcquireOutcome outcome = backend_.acquire(kAcquireTimeout);
  const auto took = clock_.mono_now() - asked;
  // An overrun is only logged; the outcome is still handled as usual below.
  if (took > kAcquireOverrun)
    KV_WARN(kCaptureLoopTarget, "[KL-WEDGE] backend.acquire grossly overran its timeout",
            log::field("took_ms", whole_ms(took)), log::field("asked_ms", uint64_t{200}));

  switch (outcome.kind) {
    case AcquireOutcome::Kind::Idle: return on_idle();
    case AcquireOutcome::Kind::Failed: return on_error(outcome.failure);
    case AcquireOutcome::Kind::Frame: return frame_path(outcome);
  }
  return Next::Continue;
}

uint64_t CaptureLoop::clock_micros() {
  if (!frequency_) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_.mono_now() - start_).count();
    return us < 0 ? 0 : static_cast<uint64_t>(us);
  }
  return host_windows::qpc::qpc_ticks_to_micros(*frequency_);
}

// Prefers the picture's own present time: microseconds as they stand, or counter ticks converted.
// An unknown time, or a conversion that gives 0, falls back to the counter now. Without a
// frequency even a known timestamp is ignored, so that one run does not mix two time bases.
uint64_t CaptureLoop::stamp(const AcquireOutcome* frame) {
  if (!frequency_) return clock_micros();
  if (frame && frame->timestamp > 0) {
    if (frame->timestamp_us) return static_cast<uint64_t>(frame->timestamp);
    const uint64_t us = host_windows::qpc::qpc_counter_to_micros(frame->timestamp, *frequency_);
    if (us != 0) return us;
  }
  return host_windows::qpc::qpc_ticks_to_micros(*frequency_);
}

void CaptureLoop::health_and_trace() {
  const auto now = clock_.mono_now();
  if (now - health_at_ >= kHealthEvery) {
    health_at_ = now;
    win::PROCESS_MEMORY_COUNTERS pmc{};
    uint64_t rss_mb = 0;
    // A failed query leaves rss_mb at 0. The working set is in bytes, so 157,286,400 is logged as
    // 150.
    if (win::K32GetProcessMemoryInfo(win::GetCurrentProcess(), &pmc, sizeof pmc))
      rss_mb = static_cast<uint64_t>(pmc.WorkingSetSize) / (1024 * 1024);
    KV_INFO(kCaptureLoopTarget, "[KL-HOST-CAPTURE] health", log::field("sent", sent_), log::field("dropped", dropped_),
            log::field("paced", paced_), log::field("rss_mb", rss_mb));
  }
  if (trace_ && now - trace_window_.began >= kTraceWindow) {
    const TraceWindow& w = trace_window_;
    KV_INFO(kCaptureLoopTarget, "[KL-TRACE-WGC] capture stages",
            log::field("t_qpc_us", frequency_ ? host_windows::qpc::qpc_ticks_to_micros(*frequency_) : uint64_t{0}),
            log::field("acquired", w.acquired), log::field("wgc_pts_gap_max_us", w.gap_max),
            log::field("wgc_pts_gap_pts_us", w.gap_pts), log::field("wgc_pts_gap_event_qpc_us", w.gap_event),
            log::field("acquire_age_max_us", w.age_max), log::field("acquire_age_pts_us", w.age_pts),
            log::field("copy_max_us", w.copy_max), log::field("copy_pts_us", w.copy_pts),
            log::field("channel_sent", w.sent), log::field("channel_dropped_full", w.dropped),
            log::field("channel_disconnected", uint64_t{0}));
    // A fresh window also forgets the last timestamp, so a gap that spans two windows is not
    // measured.
    trace_window_ = TraceWindow{};
    trace_window_.began = now;
  }
}

void CaptureLoop::reset_idle() {
  idle_streak_ = 0;
  diagnosed_ = false;
  hold_still_logged_ = false;
}

void CaptureLoop::release_ring() {
  if (!ring_) return;
  // No frame naming these handles may stay takeable once they are closed.
  drop_ring_frame(producer_, ring_->generation());
  ring_.reset();
}

// Every part may already be absent, so this can run twice, as it does when publish finds the
// mailbox closed and run then finishes.
void CaptureLoop::release_gpu_state() {
  staging_.reset();
  staging_w_ = staging_h_ = 0;
  scaler_.reset();
  release_ring();
}

CaptureLoop::Next CaptureLoop::frame_path(AcquireOutcome& frame) {
  const auto now = clock_.mono_now();
  last_real_frame_ = now;
  if (trace_ && frequency_ && frame.timestamp > 0) {
    const uint64_t pts = frame.timestamp_us ? static_cast<uint64_t>(frame.timestamp)
                                            : host_windows::qpc::qpc_counter_to_micros(frame.timestamp, *frequency_);
    if (pts != 0) {
      auto& w = trace_window_;
      w.acquired = sat_inc(w.acquired);
      const uint64_t clock_now = host_windows::qpc::qpc_ticks_to_micros(*frequency_);
      // A gap is taken only when time moves forward; a repeated or earlier timestamp would make
      // the unsigned subtraction wrap.
      if (w.last_pts && pts > *w.last_pts && pts - *w.last_pts > w.gap_max) {
        w.gap_max = pts - *w.last_pts;
        w.gap_pts = pts;
        w.gap_event = clock_now;
      }
      w.last_pts = pts;
      // A timestamp slightly ahead of the clock counts as age 0 for the same reason. In the test
      // below, age_pts at 0 means nothing is recorded yet, so the first picture is kept even with
      // age 0.
      const uint64_t age = clock_now > pts ? clock_now - pts : 0;
      if (w.age_pts == 0 || age > w.age_max) {
        w.age_max = age;
        w.age_pts = pts;
      }
    }
  }
  // An acquired picture shows that the backend works, so the runs of failures start again from
  // zero.
  relost_cycles_ = rebuild_failures_ = recreate_failures_ = 0;

  // The first picture since the start, a display switch or a re-create is never paced out:
  // a new duplication hands out the picture on screen at once, and on a still screen it is
  // the only one to come (paced out, it would leave the viewer the black placeholders meant
  // for a display that shows nothing). It does not move the pacer on.
  if (!capture_pacer_due(pacer_next_due_, now, cells_.fps_ceiling->load()) && had_real_frame_) {
    // A paced-out picture still has to go back to the backend. It is counted as paced, not
    // dropped, and it ends an idle run just as a published one does.
    backend_.release_frame();
    paced_ = sat_inc(paced_);
    stats_.paced.store(paced_);
    frame.texture.reset();
    reset_idle();
    return Next::Continue;
  }
  copy_started_ = trace_ ? std::optional<Clock::MonoTime>(clock_.mono_now()) : std::nullopt;
  reset_idle();

  auto [device, context] = backend_.device_and_context();
  const CaptureRotation rotation = backend_.rotation();
  win::D3D11_TEXTURE2D_DESC desc{};
  frame.texture->GetDesc(&desc);
  const uint32_t W = desc.Width, H = desc.Height;
  if (W == 0 || H == 0) {
    backend_.release_frame();
    return Next::Continue;
  }
  // W and H describe the texture as captured, w and h the upright picture: a 1920x1080 texture
  // with a quarter turn is 1080x1920 upright. Scaling is worked out from the upright size.
  const bool quarter = rotation == CaptureRotation::Rotate90 || rotation == CaptureRotation::Rotate270;
  const uint32_t w = quarter ? H : W, h = quarter ? W : H;
  cells_.source_extent->store(pack_extent(w, h));

  const media::Extent scaled = media::scaled_extent(w, h, cells_.scale_target_height->load());
  // A zero in either scaled dimension counts as no scaling, so no scaler is built for an empty
  // target.
  const bool scaling = (scaled.width != w || scaled.height != h) && scaled.width != 0 && scaled.height != 0;
  // Output starts as the captured texture at its own size, so if the scaler cannot be built or
  // fails, the native picture goes out instead of none.
  win::ID3D11Texture2D* output = frame.texture.get();
  uint32_t ow = W, oh = H;
  if (!scaling && rotation == CaptureRotation::Identity) {
    scaler_.reset();
  } else if (ladder_inert_) {
    scaler_.reset();
  } else {
    const uint32_t tw = scaling ? scaled.width : w, th = scaling ? scaled.height : h;
    // A scaler fits one combination of input size, target size and rotation; when any of them
    // changes it is released before the new one is built.
    if (!scaler_ || !scaler_->built_for(W, H, tw, th, rotation)) {
      scaler_.reset();
      auto built = build_gpu_scaler(device.get(), context.get(), W, H, tw, th, rotation);
      if (built) {
        scaler_ = std::move(*built);
      } else {
        // Build and blit failures share this count, and a successful blit clears it. At five,
        // ladder_inert_ is set and later pictures skip the scaler, which avoids a doomed attempt
        // on each of them.
        scaler_failures_ = sat_inc(scaler_failures_);
        if (scaler_failures_ >= 5 && !ladder_inert_) {
          ladder_inert_ = true;
          KV_WARN(kCaptureTarget, "scaler unavailable on this device (" + built.error().one_line() +
                                      ") — the resolution ladder is now INERT for this run; streaming native " +
                                      std::to_string(W) + "x" + std::to_string(H) + " (rotation " +
                                      std::string(rotation_name(rotation)) + " NOT applied)");
        }
      }
    }
    if (scaler_) {
      auto blitted = scale_frame_blt(*scaler_, frame.texture.get());
      if (blitted) {
        scaler_failures_ = 0;
        output = *blitted;
        ow = tw;
        oh = th;
      } else {
        scaler_failures_ = sat_inc(scaler_failures_);
        if (scaler_failures_ >= 5 && !ladder_inert_) {
          ladder_inert_ = true;
          KV_WARN(kCaptureTarget, "scale blt failed repeatedly (" + blitted.error().one_line() +
                                      ") — the resolution ladder is now INERT for this run; streaming native");
        }
        // Dropped so that the next picture builds a new one, and so that the test below sees that
        // no rotation was applied.
        scaler_.reset();
      }
    }
  }
  // Without a scaler the picture goes out unrotated, so the extent stored earlier would be
  // sideways. For a quarter-turned 1920x1080 texture this puts 1080x1920 back to 1920x1080.
  if (rotation != CaptureRotation::Identity && !scaler_) cells_.source_extent->store(pack_extent(W, H));
  last_w_ = ow;
  last_h_ = oh;

  std::optional<CapturedFrame> out;
  if (cells_.gpu_handoff->load()) out = gpu_frame(context.get(), output, ow, oh, device.get());
  // Any reason gpu_frame had for returning nothing ends up here, so the switch to pixel readback
  // is made picture by picture.
  if (!out) out = cpu_frame(device.get(), context.get(), output, ow, oh);
  if (!out) {
    // The waiting frame was withdrawn for its slot and nothing took its place, so its loss is
    // counted here; otherwise publish does the counting.
    if (std::exchange(withdrawn_, false)) count_dropped();
    return Next::Continue;  // dropped and logged
  }
  out->captured_at_us = stamp(&frame);
  return publish(std::move(*out), true);
}

std::optional<CapturedFrame> CaptureLoop::gpu_frame(win::ID3D11DeviceContext* context, win::ID3D11Texture2D* output,
                                                    uint32_t ow, uint32_t oh, win::ID3D11Device* device) {
  // The slots must match the output exactly, because CopyResource works only between textures of
  // equal size.
  if (!ring_ || ring_->width() != ow || ring_->height() != oh) {
    auto built = build_shared_ring(device, ow, oh);
    if (!built) {
      // The build is tried again for later pictures, but the warning is given once, so a device
      // without support does not fill the log.
      if (!ring_warned_) {
        ring_warned_ = true;
        KV_WARN(kCaptureTarget, "GPU-resident ring unavailable (" + built.error().one_line() +
                                    ") — using the CPU readback path");
      }
      return std::nullopt;
    }
    KV_INFO(kCaptureTarget, "GPU-resident shared ring built " + std::to_string(ow) + "x" + std::to_string(oh) +
                                " gen=" + std::to_string((*built)->generation()));
    // The old ring is released once its successor exists, so a failed build leaves it in place.
    release_ring();
    ring_ = std::move(*built);
  }
  // A frame's stamp and pixels must stay one present's: never write the slot whose frame
  // the consumer still reads, and take an untaken frame of the slot back out first.
  RingSlot* chosen = &ring_->next_slot();
  RingSlotClaim claim = claim_ring_slot(producer_, ring_->generation(), reinterpret_cast<uint64_t>(chosen->handle));
  // The consumer is still reading this slot, so the other one is tried. If both are held, waiting
  // would stall the capture, and the picture goes by readback.
  if (claim == RingSlotClaim::Held) {
    chosen = &ring_->next_slot();
    claim = claim_ring_slot(producer_, ring_->generation(), reinterpret_cast<uint64_t>(chosen->handle));
    if (claim == RingSlotClaim::Held) return std::nullopt;  // CPU readback this frame
  }
  // Remembered until the fate of the new frame is known, so that publish or frame_path can count
  // the withdrawn one.
  if (claim == RingSlotClaim::Withdrawn) withdrawn_ = true;
  RingSlot& slot = *chosen;
  // Acquire and release both use key 0, so the slot is free again for the next holder that asks
  // for key 0. The wait is bounded by kRingAcquireMs, and running out of time leads to readback.
  const win::HRESULT hr = slot.mutex->AcquireSync(0, kRingAcquireMs);
  // WAIT_TIMEOUT is a success code, but the slot was not acquired.
  if (win::FAILED(hr) || hr == win::WAIT_TIMEOUT_HR) {
    const Error e = Error::hresult(static_cast<uint32_t>(hr)).context("shared ring AcquireSync timed out/failed");
    KV_DEBUG(kCaptureTarget, "GPU-resident produce failed (" + e.one_line() + ") — CPU readback this frame");
    return std::nullopt;
  }
  context->CopyResource(slot.texture.get(), output);
  (void)slot.mutex->ReleaseSync(0);
  // The copy is merely queued until the flush, so it must be submitted before the backend gets its
  // surface back. publish calls release_frame again, so a backend has to accept a second release.
  if (backend_.release_after_copy()) {
    context->Flush();
    backend_.release_frame();
  }
  CapturedFrame f;
  f.kind = FrameKind::Gpu;
  // The frame carries no pixels, just the handle and the generation of the ring that owns it. It
  // is therefore valid no longer than that ring.
  f.shared_handle = reinterpret_cast<uint64_t>(slot.handle);
  f.ring_generation = ring_->generation();
  f.width = ow;
  f.height = oh;
  return f;
}

std::optional<CapturedFrame> CaptureLoop::cpu_frame(win::ID3D11Device* device, win::ID3D11DeviceContext* context,
                                                    win::ID3D11Texture2D* output, uint32_t ow, uint32_t oh) {
  // Besides logging, this hands the picture back and sets had_real_frame_, so a picture that
  // failed here uses up the exemption from pacing.
  auto fail = [&](const Error& e) -> std::optional<CapturedFrame> {
    backend_.release_frame();
    KV_WARN(kCaptureLoopTarget, "capture frame processing error (continuing): " + e.one_line());
    had_real_frame_ = true;
    return std::nullopt;
  };
  // The staging texture is kept from picture to picture while the size holds. The recorded size
  // changes only after a successful creation, so a failed one is tried again next time.
  if (!staging_ || staging_w_ != ow || staging_h_ != oh) {
    staging_.reset();
    const win::D3D11_TEXTURE2D_DESC desc{ow, oh, 1, 1, win::DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0},
                                         win::D3D11_USAGE_STAGING, 0, win::D3D11_CPU_ACCESS_READ, 0};
    ComPtr<win::ID3D11Texture2D> staging;
    const win::HRESULT hr = device->CreateTexture2D(&desc, nullptr, staging.put());
    if (win::FAILED(hr)) return fail(call_failed("CreateTexture2D (CPU staging)", hr));
    if (!staging) return fail(Error("CreateTexture2D returned a null staging texture"));
    staging_ = std::move(staging);
    staging_w_ = ow;
    staging_h_ = oh;
  }
  context->CopyResource(staging_.get(), output);
  if (backend_.release_after_copy()) {
    context->Flush();
    backend_.release_frame();
  }
  win::D3D11_MAPPED_SUBRESOURCE mapped{};
  // Map without the do-not-wait flag blocks until the GPU has finished the copy, so the pixels are
  // complete when it returns.
  const win::HRESULT hr = context->Map(staging_.get(), 0, win::D3D11_MAP_READ, 0, &mapped);
  if (win::FAILED(hr)) return fail(call_failed("Map (CPU staging)", hr));

  // Widened to size_t before multiplying, so large pictures do not overflow 32 bits. At 1920x1080
  // a row is 7680 bytes and the picture 8,294,400.
  const size_t row = size_t(ow) * 4;
  const size_t bytes = row * oh;
  CapturedFrame f;
  try {
    // Taken without filling: the rows below are copied straight in.
    f.pixels.reserve(bytes);
  } catch (const std::bad_alloc&) {
    // The texture has to be unmapped on this path too, since the next picture is copied into it
    // and a mapped texture cannot be a copy target.
    context->Unmap(staging_.get(), 0);
    KV_WARN(kCaptureLoopTarget, "[KL-HOST] capture frame allocation failed (low memory) — dropping frame",
            log::field("bytes", uint64_t{bytes}));
    had_real_frame_ = true;
    backend_.release_frame();
    return std::nullopt;
  }
  const auto* src = static_cast<const uint8_t*>(mapped.pData);
  // The driver may pad rows: 1366 pixels take 5464 bytes but might be spaced 5632 apart. Without
  // padding one copy does it; otherwise the rows are taken singly, so the frame's pixels are
  // always tightly packed.
  if (mapped.RowPitch == row) {
    f.pixels.insert(f.pixels.end(), src, src + bytes);
  } else {
    for (uint32_t y = 0; y < oh; ++y) {
      const uint8_t* line = src + size_t(y) * mapped.RowPitch;
      f.pixels.insert(f.pixels.end(), line, line + row);
    }
  }
  context->Unmap(staging_.get(), 0);
  f.kind = FrameKind::Cpu;
  f.width = ow;
  f.height = oh;
  return f;
}

void CaptureLoop::count_dropped() {
  dropped_ = sat_inc(dropped_);
  stats_.dropped.store(dropped_);
  if (trace_) trace_window_.dropped = sat_inc(trace_window_.dropped);
}

CaptureLoop::Next CaptureLoop::publish(CapturedFrame frame, bool real) {
  backend_.release_frame();
  // Saved now because the frame is moved into the mailbox before the function ends.
  const uint64_t captured_at = frame.captured_at_us;
  if (trace_ && copy_started_) {
    const uint64_t copy_us = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(clock_.mono_now() - *copy_started_).count()));
    if (trace_window_.copy_pts == 0 || copy_us > trace_window_.copy_max) {
      trace_window_.copy_max = copy_us;
      trace_window_.copy_pts = captured_at;
    }
  }
  copy_started_.reset();
  const bool withdrawn = std::exchange(withdrawn_, false);
  switch (publish_latest_frame(producer_, std::move(frame))) {
    case PublishOutcome::Published:
      // The withdrawn frame was counted as sent when it was published. Counting its replacement as
      // a drop leaves the pair at one sent and one dropped, the same result as Replaced below.
      if (withdrawn) {
        count_dropped();  // it replaces the frame withdrawn for its slot
        break;
      }
      sent_ = sat_inc(sent_);
      stats_.sent.store(sent_);
      if (trace_) trace_window_.sent = sat_inc(trace_window_.sent);
      break;
    case PublishOutcome::Replaced:
      count_dropped();
      break;
    // A closed mailbox means no frame can be delivered any more, so the GPU objects are freed at
    // once and the loop ends.
    case PublishOutcome::Closed:
      release_gpu_state();
      return Next::End;
  }
  // Frames published with real false leave the flag alone, so the first true picture after them
  // still escapes pacing.
  if (real) had_real_frame_ = true;
  reset_idle();
  return Next::Continue;
}

}  // namespace detail

}  // namespace kv::capture
