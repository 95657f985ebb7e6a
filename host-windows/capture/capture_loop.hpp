// The capture loop: the body of the "kelvara-capture" thread once a backend is resolved.
// It acquires desktop frames, lets through as many as the frame-rate ceiling allows,
// scales and rotates them on the GPU for the resolution ladder, and publishes each into
// the latest-frame mailbox, either as a slot of the shared BGRA ring texture (for a
// hardware encoder in this process) or as BGRA bytes read back through a staging texture.
// It also rides out idle screens, acquire errors (a recovery ladder of rebuilds and
// full-stack re-creates) and display switches. It never fails: it returns when asked to
// stop or when the consumer has gone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host-windows/capture/capture_backend.hpp"
#include "host-windows/capture/capture_outputs.hpp"
#include "host-windows/capture/mailbox.hpp"
#include "host-windows/capture/shared_cells.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/dxgi.hpp"

namespace kv::capture {

// Log target of the loop's own lines (lines that name "KL-HOST-CAPTURE" use kCaptureTarget).
inline constexpr const char* kCaptureLoopTarget = "kelvara_host_windows::capture::win";

// Timing and limits of the loop.
inline constexpr std::chrono::milliseconds kAcquireTimeout{200};
inline constexpr std::chrono::milliseconds kAcquireOverrun{1000};
inline constexpr std::chrono::milliseconds kPacerEarly{3};
inline constexpr uint32_t kPacerMaxFps = 120;
inline constexpr uint32_t kImmediateRebuilds = 5;     // re-lost cycles rebuilt without a pause
inline constexpr uint32_t kRecreateAfterCycles = 30;  // re-lost cycles before a full-stack re-create
inline constexpr uint32_t kRebuildFailureLimit = 10;  // failed rebuilds before a full-stack re-create
inline constexpr std::chrono::milliseconds kRebuildFailedPause{200};
inline constexpr uint32_t kBackoffRebuildBaseMs = 200;
inline constexpr uint32_t kBackoffRebuildCapMs = 1000;
inline constexpr uint32_t kRecreateBaseMs = 1000;
inline constexpr uint32_t kRecreateCapMs = 5000;
// A back-off sleeps in slices of at most this, checking the stop flag between them.
inline constexpr std::chrono::milliseconds kBackoffSlice{50};
inline constexpr uint32_t kPlaceholderEveryIdle = 5;
inline constexpr std::chrono::seconds kIdleDiagnosisAfter{3};
inline constexpr std::chrono::seconds kHealthEvery{30};
inline constexpr std::chrono::seconds kTraceWindow{1};
// The producer's wait for a ring slot's keyed mutex.
inline constexpr uint32_t kRingAcquireMs = 8;
// Ring slot textures: shared through a keyed mutex and an NT handle.
inline constexpr uint32_t kRingMiscFlags =
    win::D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | win::D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
inline constexpr uint32_t kRingHandleAccess = win::DXGI_SHARED_RESOURCE_READ | win::DXGI_SHARED_RESOURCE_WRITE;

// Runs on the capture thread before a rebuild or a re-create; re-attaches the thread to
// the input desktop in the helper. Empty: none.
using ReattachHook = std::function<void()>;

// The shared cells a loop reads and writes (the consumer's side is the Capturer).
struct CaptureCells {
  ScaleTargetCell scale_target_height = new_scale_target_cell();
  ExtentCell source_extent = new_extent_cell();
  std::shared_ptr<std::atomic<uint32_t>> fps_ceiling = std::make_shared<std::atomic<uint32_t>>(60);
  std::shared_ptr<std::atomic<bool>> gpu_handoff = std::make_shared<std::atomic<bool>>(false);
};

// The loop's cumulative counters (what its health line logs), readable from any thread.
struct CaptureLoopStats {
  std::atomic<uint64_t> sent{0};     // publishes into an empty slot
  std::atomic<uint64_t> dropped{0};  // publishes that replaced an untaken frame
  std::atomic<uint64_t> paced{0};    // frames released unprocessed above the ceiling
};

// The pacing gate: whether a frame acquired at `now` goes out under a ceiling of `fps`
// (0: every frame; above 120: 120). Allows 3 ms of early arrival and resynchronises to
// now + period after falling more than one period behind.
bool capture_pacer_due(std::optional<Clock::MonoTime>& next_due, Clock::MonoTime now, uint32_t fps);

// With a hook: logs that the thread re-attaches before `label`, runs the hook. Without:
// nothing.
void run_reattach_hook(const ReattachHook& hook, std::string_view label);

// The loop. `outputs` is the display pick and capture-target seam; `stats` is updated as
// the loop runs.
Status capture_loop(CaptureBackend& backend, MailboxProducer& producer, const std::atomic<bool>& stop_requested,
                    const CaptureCells& cells, const ReattachHook& hook, CaptureOutputs& outputs,
                    CaptureLoopStats& stats);

// The shared BGRA ring: two slot textures with keyed mutexes and NT shared handles,
// through which GPU frames reach a hardware encoder's input path in this process (key 0
// on both sides). Dropping it closes every handle and releases every texture.
struct RingSlot {
  win::ComPtr<win::ID3D11Texture2D> texture;
  win::ComPtr<win::IDXGIKeyedMutex> mutex;
  win::HANDLE handle = nullptr;
};

class SharedRingTexture {
 public:
  SharedRingTexture(std::array<RingSlot, 2> slots, uint32_t width, uint32_t height, uint64_t generation)
      : slots_(std::move(slots)), width_(width), height_(height), generation_(generation) {}
  SharedRingTexture(const SharedRingTexture&) = delete;
  SharedRingTexture& operator=(const SharedRingTexture&) = delete;
  ~SharedRingTexture();

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint64_t generation() const { return generation_; }
  // The slot due now; the next call gives the other one.
  RingSlot& next_slot();

 private:
  std::array<RingSlot, 2> slots_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t generation_ = 0;
  size_t next_ = 0;
};

// Builds a ring of (width, height) on `device`; its generation comes from a process-wide
// counter that starts at 1 and advances with every attempt.
Result<std::unique_ptr<SharedRingTexture>> build_shared_ring(win::ID3D11Device* device, uint32_t width,
                                                             uint32_t height);

}  // namespace kv::capture
