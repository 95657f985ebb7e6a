// The encoder input path: sizes that cannot back NV12, the two-slot NV12 ring (a slot the
// encoder still holds is skipped), the shared-ring cache per generation, the keyed-mutex
// bound, CPU uploads and the samples it hands the transform.
#include <gtest/gtest.h>

#include "host-windows/encoder/d3d11_input.hpp"
#include "host-windows/encoder/nv12_cpu.hpp"
#include "platform/win/d3d11_sim.hpp"
#include "tests/host-windows/encoder/encoder_fixture.hpp"

namespace kv::host_windows::encoder::input_path_tests {
namespace {

using namespace kv::win;
using Path = kv::host_windows::encoder::EncoderInputPath;

constexpr uint32_t kW = 64, kH = 36;

// The ring slot whose texture a sample's buffer refers to (-1: none).
int slot_of(const Path& path, IMFSample* sample) {
  ComPtr<IMFMediaBuffer> b;
  if (FAILED(sample->GetBufferByIndex(0, b.put()))) return -1;
  ComPtr<IMFDXGIBuffer> dxgi;
  if (FAILED(b.as(&dxgi))) return -1;
  ComPtr<ID3D11Texture2D> t;
  if (FAILED(dxgi->GetResource(ID3D11Texture2D::iid, t.put_void()))) return -1;
  for (int i = 0; i < 2; ++i)
    if (t.get() == path.nv12_ring[i].get()) return i;
  return -1;
}

}  // namespace

// The gtest suite is named after the path itself.
class EncoderInputPath : public test::EncoderTest {
 protected:
  std::unique_ptr<Path> make() {
    auto p = create_encoder_input_device(kW, kH);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().one_line());
    return p.ok() ? std::move(*p) : nullptr;
  }
  Result<ComPtr<IMFSample>> from_cpu(Path& path, uint64_t n, bool key = false) {
    pixels_ = desktop_bgra(kW, kH, n);
    return sample_from_cpu_frame(path, pixels_, kW, kH, n * 1000, 333'333, key);
  }
  std::vector<uint8_t> pixels_;
};

TEST_F(EncoderInputPath, SizesThatCannotBackNv12) {
  struct Case {
    uint32_t w, h;
    const char* text;
  };
  const Case cases[] = {
      {1919, 1080, "1919x1080 cannot back NV12: Odd"},
      {1920, 1081, "1920x1081 cannot back NV12: Odd"},
      {0, 1080, "0x1080 cannot back NV12: Zero"},
      {1919, 0, "1919x0 cannot back NV12: Zero"},
  };
  for (const auto& c : cases) {
    auto p = create_encoder_input_device(c.w, c.h);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().one_line(), c.text);
  }
  EXPECT_EQ(count_lines("D3D11 encoder input path stood up"), 0u) << "refused before any device";
  auto ok = create_encoder_input_device(2, 2);
  ASSERT_TRUE(ok.ok()) << ok.error().one_line();
  EXPECT_EQ(count_lines("[KL-HOST] D3D11 encoder input path stood up (BGRA→NV12 video processor, 2 NV12 targets)"), 1u);
}

TEST_F(EncoderInputPath, AdapterWithoutVideoSupport) {
  ASSERT_TRUE(winsim::change_display_world([](winsim::DisplayWorld& w) {
                for (auto& a : w.adapters) a.video = false;
                return ok();
              }).ok());
  auto p = create_encoder_input_device(kW, kH);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().one_line().find("D3D11CreateDevice(BGRA|VIDEO) for the encoder input path"), std::string::npos);
  EXPECT_EQ(p.error().os_code(), 0x887A0004u);
}

TEST_F(EncoderInputPath, RingSlotsAlternateAndABusySlotIsSkipped) {
  auto path = make();
  ASSERT_TRUE(path);
  std::vector<int> slots;
  for (uint64_t n = 1; n <= 3; ++n) {
    auto s = from_cpu(*path, n);
    ASSERT_TRUE(s.ok()) << s.error().one_line();
    slots.push_back(slot_of(*path, s->get()));
  }
  EXPECT_EQ(slots, (std::vector<int>{0, 1, 0}));

  // The transform keeps a sample (lookahead): its slot is not overwritten.
  auto held = from_cpu(*path, 4);  // slot 1
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(slot_of(*path, held->get()), 1);
  auto a = from_cpu(*path, 5);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(slot_of(*path, a->get()), 0);
  auto b = from_cpu(*path, 6);  // slot 1 is held, slot 0 too: nothing free
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().one_line().find("both NV12 ring slots are still held"), std::string::npos);
  a->reset();
  auto c = from_cpu(*path, 7);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(slot_of(*path, c->get()), 0) << "the free slot, not the held one";

  // The held picture is still the one it was made from.
  ComPtr<IMFMediaBuffer> buf;
  ASSERT_EQ((*held)->GetBufferByIndex(0, buf.put()), S_OK);
  BYTE* data = nullptr;
  DWORD len = 0;
  ASSERT_EQ(buf->Lock(&data, nullptr, &len), S_OK);
  ASSERT_EQ(len, kW * kH * 3 / 2);
  const auto want = bgra_to_nv12_cpu(desktop_bgra(kW, kH, 4), kW, kH);
  size_t far = 0;
  for (size_t i = 0; i < size_t(kW) * kH; ++i) far += std::abs(int(data[i]) - int(want[i])) > 3;
  buf->Unlock();
  EXPECT_EQ(far, 0u) << "luma of the held slot was overwritten";
}

TEST_F(EncoderInputPath, SamplesCarryTimeDurationAndCleanPoint) {
  auto path = make();
  ASSERT_TRUE(path);
  pixels_ = desktop_bgra(kW, kH, 1);
  struct Case {
    uint64_t pts_us;
    bool key;
    LONGLONG want_time;
  };
  for (const Case c : {Case{123'456, true, 1'234'560}, Case{7, false, 70},
                       Case{UINT64_MAX / 2, false, INT64_MAX}}) {
    auto s = sample_from_cpu_frame(*path, pixels_, kW, kH, c.pts_us, 166'666, c.key);
    ASSERT_TRUE(s.ok()) << s.error().one_line();
    LONGLONG t = 0, d = 0;
    ASSERT_EQ((*s)->GetSampleTime(&t), S_OK);
    ASSERT_EQ((*s)->GetSampleDuration(&d), S_OK);
    EXPECT_EQ(t, c.want_time);
    EXPECT_EQ(d, 166'666);
    UINT32 clean = 0;
    const bool marked = SUCCEEDED((*s)->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean == 1;
    EXPECT_EQ(marked, c.key);
  }
  // CPU frames of the wrong size or too few bytes.
  auto wrong = sample_from_cpu_frame(*path, pixels_, kW + 2, kH, 0, 1, false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().one_line(), "frame 66x36 does not match the D3D11 input path's 64x36");
  auto shorter = sample_from_cpu_frame(*path, std::span<const uint8_t>(pixels_).first(100), kW, kH, 0, 1, false);
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().one_line(), "BGRA frame is 100 bytes, need 9216 for 64x36");
}

TEST_F(EncoderInputPath, SharedRingIsOpenedOncePerGenerationAndGuardedByItsMutex) {
  use_manual_clock();
  auto path = make();
  ASSERT_TRUE(path);
  test::SharedRing ring(kW, kH);
  ring.put(0, desktop_bgra(kW, kH, 1), 0);
  ring.put(1, desktop_bgra(kW, kH, 2), 0);
  for (int round = 0; round < 2; ++round)
    for (uint32_t i = 0; i < 2; ++i) {
      auto s = sample_from_shared_ring(*path, ring.handle(i), 1, 10, 1, false);
      ASSERT_TRUE(s.ok()) << s.error().one_line();
    }
  ASSERT_EQ(path->shared_cache.size(), 2u);
  ID3D11Texture2D* first = path->shared_cache[0].texture.get();
  auto again = sample_from_shared_ring(*path, ring.handle(0), 1, 10, 1, false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(path->shared_cache[0].texture.get(), first) << "same generation: the cached texture";
  again->reset();  // the transform is done with it: its NV12 slot is free again
  // A new generation with the same handle values: the textures are opened again.
  auto next = sample_from_shared_ring(*path, ring.handle(0), 2, 10, 1, false);
  ASSERT_TRUE(next.ok()) << next.error().one_line();
  ASSERT_EQ(path->shared_cache.size(), 1u);
  EXPECT_EQ(path->cache_generation, 2u);
  next->reset();

  // The capture side holds the slot past 100 ms: no sample, and the next picture works.
  ASSERT_EQ(ring.mutex(0)->AcquireSync(0, 0), S_OK);
  const auto before = clock_.mono_now();
  auto blocked = sample_from_shared_ring(*path, ring.handle(0), 2, 10, 1, false);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().one_line().rfind("shared-texture AcquireSync timed out/failed: ", 0), 0u)
      << blocked.error().one_line();
  EXPECT_GE(clock_.mono_now() - before, std::chrono::milliseconds(100));
  ASSERT_EQ(ring.mutex(0)->ReleaseSync(0), S_OK);
  auto after = sample_from_shared_ring(*path, ring.handle(0), 2, 10, 1, false);
  EXPECT_TRUE(after.ok()) << after.error().one_line();
  EXPECT_EQ(winsim::d3d_violations(), 0u);
}

}  // namespace kv::host_windows::encoder::input_path_tests
