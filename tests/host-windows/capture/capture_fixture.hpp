// Capture tests: output selection over the simulated display world, a manual clock, a log
// kept in memory, the pixels of a frame read back through a staging copy, and leak checks
// at the end of every test.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host-windows/capture/capture_outputs.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/dxgi.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::capture::test {

// Output selection as the display code does it, over DXGI enumeration of the simulated
// world: a pinned name first, then an output whose adapter or device name contains the
// preference text (preferred), then adapter 0 output 0, then the first output. The display
// pick (pinned name, generation, request tag) can change while a capture thread reads it.
class SimCaptureOutputs final : public CaptureOutputs {
 public:
  // Set before a capture thread runs; pin() changes the pick while one runs.
  std::string preference;
  std::optional<std::string> pinned;

  SelectedOutputs select_capture_output() override;
  std::pair<uint32_t, uint32_t> capture_extent() override;
  void check_geometry_units(uint32_t width, uint32_t height) override;
  uint64_t display_pick_generation() override { return generation_.load(); }
  uint64_t display_pick_request_tag() override { return tag_.load(); }
  std::optional<std::string> pinned_display() override {
    std::lock_guard lock(mu_);
    return pinned;
  }
  void set_capture_target(std::optional<std::string> device_name, uint64_t tag) override {
    std::lock_guard lock(mu_);
    target_ = CaptureTarget{tag, std::move(device_name)};
    target_writes_.push_back(target_);
  }
  CaptureTarget current_capture_target() override {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::pair<int32_t, int32_t> selected_output_origin() override {
    std::lock_guard lock(mu_);
    return origin_;
  }
  void set_capture_extent(uint32_t width, uint32_t height) override {
    std::lock_guard lock(mu_);
    extent_ = {width, height};
  }

  // Pins a display (none: automatic), as a display pick with this request tag does: the
  // generation advances.
  void pin(std::optional<std::string> name, uint64_t request_tag = 0) {
    {
      std::lock_guard lock(mu_);
      pinned = std::move(name);
    }
    tag_.store(request_tag);
    generation_.fetch_add(1);
  }
  // Every capture-target record written, in order.
  std::vector<CaptureTarget> target_writes() {
    std::lock_guard lock(mu_);
    return target_writes_;
  }
  std::optional<std::pair<uint32_t, uint32_t>> stored_extent() {
    std::lock_guard lock(mu_);
    return extent_;
  }

  int probes = 0;
  std::vector<std::pair<uint32_t, uint32_t>> geometry_checks;

 private:
  std::mutex mu_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> tag_{0};
  CaptureTarget target_;
  std::vector<CaptureTarget> target_writes_;
  std::pair<int32_t, int32_t> origin_{0, 0};
  std::optional<std::pair<uint32_t, uint32_t>> extent_;
};

// The three strips of the synthetic desktop, read at the cells' centres.
struct Strips {
  uint32_t counter = 0;
  uint64_t qpc_us = 0;
  uint32_t output_id = 0;
};
Strips decode_strips(const uint8_t* bgra, uint32_t width, uint32_t height, size_t pitch);

// A B8G8R8A8 texture's pixels, copied to a staging texture on the same device and mapped.
struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;  // tight rows
};
Pixels read_pixels(win::ID3D11Device* device, win::ID3D11DeviceContext* context, win::ID3D11Texture2D* texture);

inline constexpr const char* kDisplay1 = "\\\\.\\DISPLAY1";

// The test world's adapter, with or without the video engine; `named_gpu` for another name.
inline winsim::DisplayAdapter named_gpu(std::string name, bool video = true) {
  return winsim::DisplayAdapter{std::move(name), 0x1234, video, false};
}
inline winsim::DisplayAdapter gpu(bool video = true) { return named_gpu("Kelvara Simulated GPU", video); }

// The consumer side of the shared ring, as the hardware encoder's input path does it: a
// device of its own that opens the slots through their NT handles.
struct RingReader {
  win::ComPtr<win::ID3D11Device> device;
  win::ComPtr<win::ID3D11DeviceContext> context;
  win::ComPtr<win::ID3D11Device1> device1;

  RingReader();
  struct Opened {
    win::ComPtr<win::ID3D11Texture2D> texture;
    win::ComPtr<win::IDXGIKeyedMutex> mutex;
  };
  Opened open(uint64_t handle);
  // The slot's pixels, read under its keyed mutex (key 0, up to 100 ms).
  Pixels read(uint64_t handle);
};

// One output for a test world.
winsim::DisplayOutput sim_output(std::string name, uint32_t width, uint32_t height, uint32_t adapter = 0);

class CaptureTest : public kv::test::MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the world: these adapters (name, video) and outputs, ids from 1.
  void make_world(std::vector<winsim::DisplayAdapter> adapters, std::vector<winsim::DisplayOutput> outputs);
  // The log lines as "LEVEL target: message".
  std::vector<std::string> lines();
  std::vector<std::string> lines_containing(const std::string& text);
  // Starts an empty log, so that a later part of a test reads only its own lines.
  void fresh_log();

  ManualClock clock_;
  std::shared_ptr<log::MemorySink> sink_;
  SimCaptureOutputs outputs_;
  int64_t com_before_ = 0;
  uint64_t violations_before_ = 0;
  size_t handles_before_ = 0;
};

}  // namespace kv::capture::test
