// Desktop capture through DXGI desktop duplication of the selected output.
#pragma once

#include "host-windows/capture/capture_backend.hpp"

namespace kv::capture {

class DxgiCapture final : public CaptureBackend {
 public:
  explicit DxgiCapture(CaptureOutputs& outputs) : outputs_(outputs) {}
  ~DxgiCapture() override = default;
  DxgiCapture(const DxgiCapture&) = delete;
  DxgiCapture& operator=(const DxgiCapture&) = delete;

  std::string_view name() const override { return "dxgi"; }
  std::optional<std::string> target_name() const override { return target_name_; }
  Status resolve() override;
  Status rebuild() override;
  AcquireOutcome acquire(std::chrono::nanoseconds timeout) override;
  void release_frame() override;
  bool release_after_copy() const override { return false; }
  std::pair<win::ComPtr<win::ID3D11Device>, win::ComPtr<win::ID3D11DeviceContext>> device_and_context()
      const override;
  std::pair<uint32_t, uint32_t> extent() const override { return {width_, height_}; }
  CaptureRotation rotation() const override { return rotation_; }

  // AccumulatedFrames of the last successful acquisition.
  uint32_t accumulated_frames() const { return accumulated_frames_; }

 private:
  CaptureOutputs& outputs_;
  std::optional<std::string> target_name_;
  win::ComPtr<win::ID3D11Device> device_;
  win::ComPtr<win::ID3D11DeviceContext> context_;
  win::ComPtr<win::IDXGIOutputDuplication> duplication_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t output_index_ = 0;
  bool frame_held_ = false;
  uint32_t accumulated_frames_ = 0;
  CaptureRotation rotation_ = CaptureRotation::Identity;
};

// The device's adapter's output `output_index`, duplicated with the device.
Result<win::ComPtr<win::IDXGIOutputDuplication>> duplicate_output_on_device(win::ID3D11Device* device,
                                                                           uint32_t output_index);

// The selected output's size as a throw-away duplication reports it (its mode's size).
Result<std::pair<uint32_t, uint32_t>> probe_duplication_extent(CaptureOutputs& outputs);

}  // namespace kv::capture
