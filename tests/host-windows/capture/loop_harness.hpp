// Running the capture loop under a test's control: a backend wrapper that lets the test act
// on the capture thread before and after every acquire (change the world, take frames,
// answer an acquire with a failure, stop the loop), and a harness that resolves a backend
// and runs the loop on a thread named like the real one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host-windows/capture/capture_loop.hpp"
#include "host-windows/capture/mailbox.hpp"
#include "platform/base/clock.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"

namespace kv::capture::test {

class ScriptedBackend final : public CaptureBackend {
 public:
  explicit ScriptedBackend(std::unique_ptr<CaptureBackend> inner) : inner_(std::move(inner)) {}

  // Called on the capture thread; n counts acquires from 1.
  std::function<void(int n)> before_acquire;
  std::function<void(int n, const AcquireOutcome& outcome)> after_acquire;
  // Acquires answered "Failed" with this text without asking the real backend.
  int fail_next = 0;
  std::string fail_text = "0x887a0026";

  std::string_view name() const override { return inner_->name(); }
  std::optional<std::string> target_name() const override { return inner_->target_name(); }
  Status resolve() override { return inner_->resolve(); }
  Status rebuild() override { return inner_->rebuild(); }
  AcquireOutcome acquire(std::chrono::nanoseconds timeout) override;
  void release_frame() override { inner_->release_frame(); }
  bool release_after_copy() const override { return inner_->release_after_copy(); }
  std::pair<win::ComPtr<win::ID3D11Device>, win::ComPtr<win::ID3D11DeviceContext>> device_and_context()
      const override {
    return inner_->device_and_context();
  }
  std::pair<uint32_t, uint32_t> extent() const override { return inner_->extent(); }
  CaptureRotation rotation() const override { return inner_->rotation(); }

  int acquires() const { return acquires_; }

 private:
  std::unique_ptr<CaptureBackend> inner_;
  int acquires_ = 0;
};

struct LoopHarness {
  explicit LoopHarness(std::shared_ptr<SimCaptureOutputs> o = std::make_shared<SimCaptureOutputs>())
      : outputs(std::move(o)) {}

  // resolve_capture_backend over `outputs`, wrapped.
  ::testing::AssertionResult resolve();
  // Runs capture_loop on a thread "kelvara-capture" until it returns.
  void run();

  std::shared_ptr<SimCaptureOutputs> outputs;
  std::unique_ptr<ScriptedBackend> backend;
  CaptureCells cells;
  std::atomic<bool> stop{false};
  CaptureLoopStats stats;
  ReattachHook hook;
  MailboxConsumer consumer;  // valid from run() on
};

// The sleeps of the capture thread since the last take: their sum, and whether each was a
// back-off slice of at most 50 ms.
struct SleepTally {
  std::chrono::nanoseconds total{0};
  size_t count = 0;
  bool sliced = true;
};
SleepTally take_capture_sleeps(ManualClock& clock);

}  // namespace kv::capture::test
