/*
 * Runs a second, diagnostic desktop duplication beside the real capture and logs the time of each
 * new present. start_present_observer checks the switches and spawns the thread; the thread runs
 * observe, which owns its own DxgiCapture and loops until the shared stop flag rises or an acquire
 * fails. The PresentObserver handed back holds that flag and the thread, so its lifetime bounds
 * the observer's. An error from observe comes back as a Status and ends as one warning in the log.
 */
#include "host-windows/capture/present_probe.hpp"

#include "host-windows/capture/dxgi.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::capture {

namespace {

constexpr auto kObserverTimeout = std::chrono::milliseconds(100);

// A variable that is unset or not valid UTF-8 reads as empty text, so it matches neither switch.
std::string env_trimmed(const char* name) {
  auto v = win::get_environment_variable(name);
  if (!v || !utf8_valid(*v)) return {};
  return std::string(trim_white_space(*v));
}

bool is_dxgi(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text == "dxgi";
}

// Logs each new present until stopped; the error that ended it otherwise.
Status observe(const std::atomic<bool>& stop, CaptureOutputs& outputs) {
  // Present times are counter ticks, so the frequency is needed before anything can be logged. The
  // check for a value below 1 also guards the division further down.
  win::LARGE_INTEGER f{};
  if (!win::QueryPerformanceFrequency(&f)) return Error::os(win::GetLastError());
  if (f.QuadPart < 1) return Error("QueryPerformanceFrequency returned " + std::to_string(f.QuadPart));
  const auto frequency = static_cast<unsigned __int128>(f.QuadPart);
  DxgiCapture capture(outputs);
  KV_TRY(capture.resolve());
  KV_INFO(kPresentProbeTarget, "[KL-TRACE-PRESENT] observer started source=dxgi");
  uint64_t seq = 0;
  std::optional<int64_t> previous;
  // The flag is read only between acquires, so the 100 ms timeout limits how long a join waits on
  // a quiet screen.
  while (!stop.load()) {
    AcquireOutcome outcome = capture.acquire(kObserverTimeout);
    if (outcome.kind == AcquireOutcome::Kind::Idle) continue;
    if (outcome.kind == AcquireOutcome::Kind::Failed) return Error("DXGI observer invalidated: " + outcome.failure);
    // Only the timestamp is wanted, so the frame and its texture are given back before any
    // logging.
    capture.release_frame();
    outcome.texture.reset();
    const int64_t present = outcome.timestamp;
    // A zero time, or one no later than the last logged, is not a new present; it is skipped
    // without using up a sequence number.
    if (present == 0 || (previous && present <= *previous)) continue;
    if (seq < UINT64_MAX) ++seq;
    // The product is formed in 128 bits because ticks times 1,000,000 can exceed 64. At 10,000,000
    // ticks a second, 25,000,000 ticks become 2,500,000 us.
    const auto us = static_cast<uint64_t>(static_cast<unsigned __int128>(static_cast<uint64_t>(present)) * 1'000'000 /
                                          frequency);
    KV_INFO(kPresentProbeTarget, "[KL-TRACE-PRESENT] seq=" + std::to_string(seq) + " qpc_us=" + std::to_string(us) +
                                     " accumulated=" + std::to_string(capture.accumulated_frames()));
    previous = present;
  }
  return ok();
}

}  // namespace

// The old thread is joined first, since assigning over a joinable std::thread terminates the
// process.
PresentObserver& PresentObserver::operator=(PresentObserver&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

PresentObserver::~PresentObserver() { stop_and_join(); }

void PresentObserver::stop_and_join() {
  // The flag must rise before the join, or the loop would not end. A moved-from observer has
  // neither flag nor joinable thread, so both steps are skipped.
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::optional<PresentObserver> start_present_observer(bool media_trace_on, CaptureOutputs& outputs) {
  const std::string probe = env_trimmed("KELVARA_PRESENT_PROBE");
  const std::string allow = env_trimmed("KELVARA_ALLOW_INTRUSIVE_PRESENT_PROBE");
  if (!media_trace_on || !is_dxgi(probe)) return std::nullopt;
  if (allow != "1") {
    KV_INFO(kPresentProbeTarget,
            "[KL-TRACE-PRESENT] intrusive DXGI observer disabled; set KELVARA_ALLOW_INTRUSIVE_PRESENT_PROBE=1 only for "
            "a dedicated diagnostic run");
    return std::nullopt;
  }
  // The thread keeps its own reference to the flag, but `outputs` is captured by plain reference.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = try_spawn_named_thread("kelvara-present-probe", [stop, &outputs] {
    auto st = observe(*stop, outputs);
    if (!st)
      KV_WARN(kPresentProbeTarget,
              "[KL-TRACE-PRESENT] observer stopped without affecting capture: " + st.error().one_line());
  });
  if (!thread) {
    KV_WARN(kPresentProbeTarget,
            "[KL-TRACE-PRESENT] observer could not start without affecting capture: " + thread.error().one_line());
    return std::nullopt;
  }
  return PresentObserver(std::move(stop), std::move(*thread));
}

}  // namespace kv::capture
