// What the encoder tests share: a simulated machine whose first display shows the
// synthetic desktop at the size under test, the H.264 transforms' switches, desktop
// pictures as CPU frames, and a capture-side shared ring (BGRA textures with keyed mutexes
// and NT handles on a device of their own) for GPU frames.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host-windows/encoder/backend.hpp"
#include "host-windows/encoder/video_encoder.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/sim/sim_video_encoders.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/win/handleapi.hpp"
#include "tests/host-windows/media_fixture.hpp"

namespace kv::test {

inline constexpr const char* kDisplay = "\\\\.\\DISPLAY1";

// A frame the encoder is fed: the view plus the pixels it refers to.
struct OwnedFrame {
  std::vector<uint8_t> pixels;
  host_windows::encoder::FrameView view;
};

// The capture side of a shared ring: `slots` BGRA textures on their own device, each with
// a keyed mutex and an NT handle, filled as the capture loop fills them (key 0 held while
// copying in).
class SharedRing {
 public:
  SharedRing(uint32_t width, uint32_t height, uint32_t slots = 2, uint64_t generation = 1)
      : width_(width), height_(height), generation_(generation) {
    using namespace kv::win;
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                0, D3D11_SDK_VERSION, device_.put(), nullptr, context_.put()),
              S_OK);
    for (uint32_t i = 0; i < slots && device_; ++i) {
      D3D11_TEXTURE2D_DESC d{};
      d.Width = width;
      d.Height = height;
      d.MipLevels = 1;
      d.ArraySize = 1;
      d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
      d.SampleDesc = {1, 0};
      d.Usage = D3D11_USAGE_DEFAULT;
      d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
      d.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
      Slot s;
      EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, s.texture.put()), S_OK);
      ComPtr<IDXGIResource1> r;
      EXPECT_EQ(s.texture.as(&r), S_OK);
      EXPECT_EQ(s.texture.as(&s.mutex), S_OK);
      HANDLE h = nullptr;
      EXPECT_EQ(r->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, &h),
                S_OK);
      s.handle = h;
      slots_.push_back(std::move(s));
    }
  }
  ~SharedRing() {
    for (auto& s : slots_) win::CloseHandle(s.handle);
  }

  // Copies `bgra` into slot `i` under its keyed mutex and returns the frame naming it.
  host_windows::encoder::FrameView put(uint32_t i, const std::vector<uint8_t>& bgra, uint64_t captured_at_us) {
    Slot& s = slots_.at(i);
    EXPECT_EQ(s.mutex->AcquireSync(0, 8), win::S_OK);
    win::ComPtr<win::ID3D11Resource> res;
    s.texture.as(&res);
    context_->UpdateSubresource(res.get(), 0, nullptr, bgra.data(), width_ * 4, 0);
    EXPECT_EQ(s.mutex->ReleaseSync(0), win::S_OK);
    return view(i, captured_at_us);
  }

  host_windows::encoder::FrameView view(uint32_t i, uint64_t captured_at_us) const {
    host_windows::encoder::FrameView v;
    v.kind = host_windows::encoder::FrameView::Kind::gpu;
    v.shared_handle = reinterpret_cast<uintptr_t>(slots_.at(i).handle);
    v.ring_generation = generation_;
    v.captured_at_us = captured_at_us;
    v.width = width_;
    v.height = height_;
    return v;
  }

  win::IDXGIKeyedMutex* mutex(uint32_t i) { return slots_.at(i).mutex.get(); }
  uint64_t handle(uint32_t i) const { return reinterpret_cast<uintptr_t>(slots_.at(i).handle); }

 private:
  struct Slot {
    win::ComPtr<win::ID3D11Texture2D> texture;
    win::ComPtr<win::IDXGIKeyedMutex> mutex;
    win::HANDLE handle = nullptr;
  };
  uint32_t width_, height_;
  uint64_t generation_;
  win::ComPtr<win::ID3D11Device> device_;
  win::ComPtr<win::ID3D11DeviceContext> context_;
  std::vector<Slot> slots_;
};

class EncoderTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    set_env("KELVARA_ENCODER_BACKEND", nullptr);
    host_windows::encoder::reset_encoder_process_state_for_tests();
  }

  void set_backend_env(const char* value) { set_env("KELVARA_ENCODER_BACKEND", value); }

  // A scratch directory for the independent checks.
  std::filesystem::path work_dir(const std::string& name) {
    auto d = root_ / "video-check" / name;
    std::filesystem::create_directories(d);
    return d;
  }

  static void set_hardware(const std::vector<winsim::HardwareH264Settings>& hardware) {
    auto s = winsim::video_encoder_settings();
    s.hardware = hardware;
    ASSERT_TRUE(winsim::set_video_encoder_settings(s).ok());
  }
  static void change_software(const std::function<void(winsim::SoftwareH264Settings&)>& change) {
    auto s = winsim::video_encoder_settings();
    change(s.software);
    ASSERT_TRUE(winsim::set_video_encoder_settings(s).ok());
  }

  // The first display shows its desktop at width x height, so that `winsim desktop-frame`
  // regenerates the pictures fed here.
  static void set_display_size(uint32_t width, uint32_t height) {
    ASSERT_TRUE(winsim::change_output_mode(kDisplay, width, height, winsim::kRotationIdentity, 60).ok());
  }

  // Present n of the first display at width x height, BGRA.
  static std::vector<uint8_t> desktop_bgra(uint32_t width, uint32_t height, uint64_t n) {
    const auto world = winsim::display_world();
    const auto* out = world.find_output(kDisplay);
    EXPECT_NE(out, nullptr);
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    if (out) winsim::draw_desktop(out->id, n, winsim::present_record(*out, n).qpc_us, width, height, bgra.data(),
                                  size_t(width) * 4);
    return bgra;
  }

  static OwnedFrame cpu_frame(uint32_t width, uint32_t height, uint64_t n, uint64_t captured_at_us) {
    OwnedFrame f;
    f.pixels = desktop_bgra(width, height, n);
    f.view.kind = host_windows::encoder::FrameView::Kind::cpu;
    f.view.pixels = f.pixels;
    f.view.width = width;
    f.view.height = height;
    f.view.captured_at_us = captured_at_us;
    return f;
  }

  size_t count_lines(const std::string& text) { return lines_with(text).size(); }
};

// An access unit with its parameter sets in front when they travel with it.
inline void append_access_unit(std::vector<uint8_t>& stream, const proto::EncodedVideoPacket& p) {
  if (p.codec_config) stream.insert(stream.end(), p.codec_config->begin(), p.codec_config->end());
  stream.insert(stream.end(), p.data.begin(), p.data.end());
}

}  // namespace kv::test
