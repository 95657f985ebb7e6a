// The present probe: an opt-in diagnostic observer that opens its own desktop duplication
// of the selected output on the thread "kelvara-present-probe" and logs every new present
// on the capture clock. All its failures end only the observer, never the capture.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "host-windows/capture/capture_outputs.hpp"

namespace kv::capture {

inline constexpr const char* kPresentProbeTarget = "kelvara_host_windows::capture::present_probe::live";

// The running observer. Dropping it raises the stop flag and joins the thread.
class PresentObserver {
 public:
  PresentObserver(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  PresentObserver(PresentObserver&&) noexcept = default;
  PresentObserver& operator=(PresentObserver&&) noexcept;
  ~PresentObserver();

 private:
  void stop_and_join();
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts the observer when media tracing is on, KELVARA_PRESENT_PROBE is "dxgi" (trimmed,
// any case) and KELVARA_ALLOW_INTRUSIVE_PRESENT_PROBE is exactly "1" (trimmed). `outputs`
// must outlive the observer.
std::optional<PresentObserver> start_present_observer(bool media_trace_on, CaptureOutputs& outputs);

}  // namespace kv::capture
