/*
 * Drives the desktop duplication backend against simulated displays on a clock the tests control,
 * so waits and timestamps can be checked exactly. A test installs a display world, sets the
 * selection in the shared `outputs_` where needed, and then calls resolve, which picks the output
 * and creates the device and the duplication. After that, acquire and release_frame alternate, and
 * rebuild restores a lost duplication. Where content matters, the texture is read back and its
 * strips are decoded, which links the picture to the present it shows. The probe tests measure an
 * extent without a backend object.
 */
#include "host-windows/capture/dxgi.hpp"

#include <gmock/gmock.h>
#include <cstring>
#include <gtest/gtest.h>

#include "platform/win/dxgi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using win::ComPtr;

using Dxgi = kv::capture::DxgiCapture;

// The suite has the same name as the backend and hides it inside this namespace, so the tests
// reach the backend through the alias `Dxgi`.
class DxgiCapture : public CaptureTest {};

// The picture of a frame turned clockwise by a quarter turn.
Pixels turn_clockwise(const Pixels& p) {
  // Width and height change places. The pixel at (x, y) goes to row x, column height - 1 - y: in a
  // picture of 320 by 180 the top left corner lands in row 0, column 179, the new top right. Rows
  // are packed without padding, 4 bytes for each pixel.
  Pixels out{p.height, p.width, std::vector<uint8_t>(p.bytes.size())};
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x)
      std::memcpy(&out.bytes[(size_t(x) * out.width + (p.height - 1 - y)) * 4], &p.bytes[(size_t(y) * p.width + x) * 4], 4);
  return out;
}

TEST_F(DxgiCapture, EachFrameCarriesThePresentItsPixelsShowAtThreeMegahertz) {
  // At 3 MHz a tick is neither a microsecond nor a nanosecond, so a mix-up of units shows in the
  // numbers.
  ASSERT_TRUE(winsim::set_qpc_frequency(3'000'000).ok());
  make_world({gpu()}, {sim_output(kDisplay1, 320, 180)});
  Dxgi capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  EXPECT_EQ(capture.target_name(), std::optional<std::string>(kDisplay1));
  EXPECT_EQ(capture.extent(), std::make_pair(320u, 180u));
  EXPECT_EQ(capture.rotation(), CaptureRotation::Identity);
  EXPECT_FALSE(capture.release_after_copy());
  auto [device, context] = capture.device_and_context();
  const winsim::DisplayOutput out = *winsim::display_world().find_output(kDisplay1);

  std::optional<uint32_t> previous;
  for (int i = 0; i < 12; ++i) {
    AcquireOutcome frame = capture.acquire(200ms);
    ASSERT_EQ(frame.kind, AcquireOutcome::Kind::Frame) << frame.failure;
    // The backend hands out raw counter ticks in `timestamp` and leaves the microsecond field
    // empty.
    EXPECT_FALSE(frame.timestamp_us);
    // Read before release_frame, while the acquired texture is still held.
    const Pixels px = read_pixels(device.get(), context.get(), frame.texture.get());
    ASSERT_EQ(px.width, 320u);
    const Strips strips = decode_strips(px.bytes.data(), px.width, px.height, size_t(px.width) * 4);
    // The counter drawn into the picture is looked up in the output's present schedule, which
    // gives the expected stamp independently of the backend.
    const auto present = winsim::present_for_counter(out, strips.counter, clock_.mono_now());
    ASSERT_TRUE(present);
    // The stamp is the present's counter ticks at 3 MHz, and the picture carries them in µs.
    EXPECT_EQ(frame.timestamp, present->qpc_ticks);
    EXPECT_EQ(present->qpc_ticks, present->time_ns * 3 / 1000);
    // Both divisions round down. A present at 16,666,666 ns has 49,999 ticks, and 49,999 / 3 gives
    // 16,666 µs.
    EXPECT_EQ(strips.qpc_us, static_cast<uint64_t>(frame.timestamp) / 3);
    EXPECT_EQ(strips.output_id, 1u);
    // The first acquire is left out: it hands out the image that is already there, so it neither
    // waits for a present nor has a predecessor.
    if (previous) {
      // Each acquire waits for the next present and returns exactly when it happens.
      EXPECT_EQ(strips.counter, *previous + 1);
      EXPECT_EQ(capture.accumulated_frames(), 1u);
      // The clock stands at the very nanosecond of the present, so the wait ended neither early
      // nor late.
      EXPECT_EQ(winsim::mono_ns(clock_.mono_now()), present->time_ns);
    }
    previous = strips.counter;
    capture.release_frame();
  }
  // Presents that were not acquired accumulate.
  clock_.advance(50ms);
  AcquireOutcome frame = capture.acquire(200ms);
  ASSERT_EQ(frame.kind, AcquireOutcome::Kind::Frame);
  // The count includes the present handed out and those that passed unseen before it, here 3 after
  // the 50 ms gap, against 1 in the loop above.
  EXPECT_EQ(capture.accumulated_frames(), 3u);
  capture.release_frame();
}

TEST_F(DxgiCapture, StaticDesktopIsIdleAfterTheTimeout) {
  auto o = sim_output(kDisplay1, 160, 90);
  // Without movement the output gives no new presents, so after the first image an acquire can end
  // only by its timeout.
  o.moving = false;
  make_world({gpu()}, {o});
  Dxgi capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  // The first acquisition hands out the current image at once.
  const auto t0 = clock_.mono_now();
  AcquireOutcome first = capture.acquire(200ms);
  ASSERT_EQ(first.kind, AcquireOutcome::Kind::Frame);
  EXPECT_EQ(clock_.mono_now(), t0);
  capture.release_frame();
  // Empties the record of sleeps, so the count below belongs to the idle acquire alone.
  clock_.take_sleeps();
  AcquireOutcome idle = capture.acquire(200ms);
  EXPECT_EQ(idle.kind, AcquireOutcome::Kind::Idle);
  EXPECT_EQ(clock_.mono_now() - t0, 200ms);
  const auto sleeps = clock_.take_sleeps();
  // The 200 ms wait is cut into 200 sleeps of at most 1 ms, so a present is noticed within about a
  // millisecond of its arrival.
  EXPECT_EQ(sleeps.size(), 200u);
  for (const auto& s : sleeps) EXPECT_LE(s.duration, 1ms);
  // A timeout of 0 polls once.
  EXPECT_EQ(capture.acquire(0ms).kind, AcquireOutcome::Kind::Idle);
  // With no time to wait there must be no sleep at all, just the one look.
  EXPECT_TRUE(clock_.take_sleeps().empty());
}

TEST_F(DxgiCapture, SecondAcquireWhileAFrameIsHeldIsAnInvalidCall) {
  make_world({gpu()}, {sim_output(kDisplay1, 160, 90)});
  Dxgi capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  AcquireOutcome held = capture.acquire(200ms);
  ASSERT_EQ(held.kind, AcquireOutcome::Kind::Frame);
  // The frame from the first acquire is still held, so this call fails and does not wait for
  // another present. Each frame has to be released before the next acquire.
  AcquireOutcome again = capture.acquire(200ms);
  EXPECT_EQ(again.kind, AcquireOutcome::Kind::Failed);
  EXPECT_EQ(again.failure, "0x887a0001");
  capture.release_frame();
  capture.release_frame();  // nothing held: nothing happens
  // Neither the refused acquire nor the extra release harmed the duplication: it goes on without a
  // rebuild.
  EXPECT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
  capture.release_frame();
}

TEST_F(DxgiCapture, AccessLostFailsEveryAcquireUntilRebuild) {
  make_world({gpu()}, {sim_output(kDisplay1, 160, 90)});
  Dxgi capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  ASSERT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
  capture.release_frame();
  ASSERT_TRUE(winsim::signal_access_lost(kDisplay1).ok());
  // Three tries show that the loss is lasting. Repeating the acquire does not help; a new
  // duplication is needed.
  for (int i = 0; i < 3; ++i) {
    AcquireOutcome lost = capture.acquire(200ms);
    EXPECT_EQ(lost.kind, AcquireOutcome::Kind::Failed);
    EXPECT_EQ(lost.failure, "0x887a0026");
  }
  // Rebuild is enough here, without a second resolve: the device and the chosen output are kept
  // from the first one.
  ASSERT_TRUE(capture.rebuild().ok());
  AcquireOutcome back = capture.acquire(200ms);
  EXPECT_EQ(back.kind, AcquireOutcome::Kind::Frame) << back.failure;
  capture.release_frame();
}

TEST_F(DxgiCapture, RebuildBeforeResolveFails) {
  Dxgi capture(outputs_);
  auto st = capture.rebuild();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "dxgi rebuild before resolve");
  // With no duplication yet, acquire answers with the same code as after lost access, so a caller
  // sees one failure for both states. It returns a failure and does not crash, unlike the device
  // accessor in the next test.
  EXPECT_EQ(capture.acquire(10ms).failure, "0x887a0026");
  capture.release_frame();
}

TEST_F(DxgiCapture, DeviceBeforeResolveIsABrokenInvariant) {
  // This style runs the test program again for the child process instead of going on from a bare
  // fork, which is the reliable choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Dxgi capture(outputs_);
  EXPECT_DEATH(capture.device_and_context(), "device before resolve");
}

// A rotated output: the log names the rotation and the swapped extent, the frames arrive in
// panel orientation, and turning them clockwise by the rotation makes them upright.
TEST_F(DxgiCapture, RotatedOutputsArriveInPanelOrientation) {
  struct Case {
    uint32_t rotation;
    CaptureRotation expected;
    // A quarter turn swaps the sides: at Rotate90 the panel picture is 320 by 180 and one turn
    // gives 180 by 320. Rotate180 keeps the sides and needs two turns, Rotate270 needs three.
    int quarter_turns;  // clockwise turns that make the panel upright
    const char* line;
  };
  const Case cases[] = {
      {winsim::kRotation90, CaptureRotation::Rotate90, 1,
       "INFO KL-HOST-CAPTURE: output-select: duplicated output is rotated Rotate90 — frames arrive in panel "
       "orientation and are rotated on the GPU to the desktop extent (320, 180)"},
      {winsim::kRotation180, CaptureRotation::Rotate180, 2,
       "INFO KL-HOST-CAPTURE: output-select: duplicated output is rotated Rotate180 — frames arrive in panel "
       "orientation and are rotated on the GPU to the desktop extent (180, 320)"},
      {winsim::kRotation270, CaptureRotation::Rotate270, 3,
       "INFO KL-HOST-CAPTURE: output-select: duplicated output is rotated Rotate270 — frames arrive in panel "
       "orientation and are rotated on the GPU to the desktop extent (320, 180)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = sim_output(kDisplay1, 180, 320);  // a portrait desktop
    o.rotation = c.rotation;
    make_world({gpu()}, {o});
    Dxgi capture(outputs_);
    ASSERT_TRUE(capture.resolve().ok());
    EXPECT_EQ(capture.rotation(), c.expected);
    // The extent stays in desktop orientation for all three rotations, although the frames do not.
    // Code that sizes textures from it has to take the rotation into account.
    EXPECT_EQ(capture.extent(), std::make_pair(180u, 320u));
    // The log still holds the lines of the earlier cases, so the last one is compared.
    EXPECT_EQ(lines_containing("duplicated output is rotated").back(), c.line);
    AcquireOutcome frame = capture.acquire(200ms);
    ASSERT_EQ(frame.kind, AcquireOutcome::Kind::Frame);
    auto [device, context] = capture.device_and_context();
    Pixels px = read_pixels(device.get(), context.get(), frame.texture.get());
    capture.release_frame();
    for (int t = 0; t < c.quarter_turns; ++t) px = turn_clockwise(px);
    // The strips can be read only from an upright picture, so the width is checked before
    // decoding.
    ASSERT_EQ(px.width, 180u);
    const Strips strips = decode_strips(px.bytes.data(), px.width, px.height, size_t(px.width) * 4);
    EXPECT_EQ(strips.output_id, 1u);
    const auto present = winsim::present_for_counter(*winsim::display_world().find_output(kDisplay1), strips.counter,
                                                     clock_.mono_now());
    ASSERT_TRUE(present);
    EXPECT_EQ(present->qpc_ticks, frame.timestamp);
  }
}

// Output selection found nothing (its enumeration failed): the log shows zeros and the
// backend duplicates output 0 of the default adapter.
TEST_F(DxgiCapture, NoOutputSelectedDuplicatesOutputZeroOfTheDefaultAdapter) {
  make_world({gpu()}, {sim_output(kDisplay1, 160, 90)});
  // Makes the description of the adapters fail, so selection has nothing to choose from.
  ASSERT_TRUE(winsim::add_fault_rule({"GetDesc1", "", 0x887A0005u}).ok());
  Dxgi capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  EXPECT_THAT(lines_containing("output-select adapter="),
              ElementsAre("INFO KL-HOST-CAPTURE: output-select adapter=0 output=0 virtual=false extent=(0, 0)"));
  // An extent of 0 by 0 and a missing name do not mean that capture failed: resolve returned ok
  // and frames arrive. Callers must allow for an unknown size and name here.
  EXPECT_EQ(capture.extent(), std::make_pair(0u, 0u));
  EXPECT_EQ(capture.target_name(), std::nullopt);
  EXPECT_EQ(capture.acquire(200ms).kind, AcquireOutcome::Kind::Frame);
  capture.release_frame();
}

// The virtual monitor on another adapter: the device is made on that adapter.
TEST_F(DxgiCapture, VirtualMonitorOnAnotherAdapterGetsADeviceThere) {
  make_world({gpu(), named_gpu("Kelvara Virtual Display Adapter")},
             {sim_output(kDisplay1, 160, 90, 0), sim_output("\\\\.\\DISPLAY2", 200, 100, 1)});
  outputs_.preference = "virtual display";
  Dxgi capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  // The output number counts within its adapter: the second monitor of the world is output 0 of
  // adapter 1.
  EXPECT_THAT(lines_containing("output-select adapter="),
              ElementsAre("INFO KL-HOST-CAPTURE: output-select adapter=1 output=0 virtual=true extent=(200, 100)"));
  EXPECT_EQ(capture.target_name(), std::optional<std::string>("\\\\.\\DISPLAY2"));
  auto [device, context] = capture.device_and_context();
  // Walks from the Direct3D device to its DXGI adapter to see where the device lives. It has to be
  // the adapter that drives the monitor, because an output can be duplicated only with a device of
  // its own adapter.
  ComPtr<win::IDXGIDevice> dxgi_device;
  ASSERT_EQ(ComPtr<win::ID3D11Device>(device).as(&dxgi_device), win::S_OK);
  ComPtr<win::IDXGIAdapter> adapter;
  ASSERT_EQ(dxgi_device->GetAdapter(adapter.put()), win::S_OK);
  ComPtr<win::IDXGIAdapter1> adapter1;
  ASSERT_EQ(adapter.as(&adapter1), win::S_OK);
  win::DXGI_ADAPTER_DESC1 desc{};
  ASSERT_EQ(adapter1->GetDesc1(&desc), win::S_OK);
  EXPECT_EQ(std::u16string(desc.Description), u"Kelvara Virtual Display Adapter");
  AcquireOutcome frame = capture.acquire(200ms);
  ASSERT_EQ(frame.kind, AcquireOutcome::Kind::Frame);
  win::D3D11_TEXTURE2D_DESC td{};
  frame.texture->GetDesc(&td);
  // A width of 200 belongs to the second monitor; the first one is 160 wide.
  EXPECT_EQ(td.Width, 200u);
  capture.release_frame();
}

TEST_F(DxgiCapture, ResolveFailuresKeepThePreviousDeviceAndLoseTheDuplication) {
  make_world({gpu()}, {sim_output(kDisplay1, 160, 90)});
  Dxgi capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  auto [device, context] = capture.device_and_context();
  // While the secure desktop is shown, duplication is refused with access denied, so the second
  // resolve fails after the first has succeeded.
  ASSERT_TRUE(winsim::set_secure_desktop(true).ok());
  auto st = capture.resolve();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().one_line(), "Access is denied. (0x80070005)");
  // The old device survives the failed resolve, so textures and pointers made from it stay usable.
  // The same goes for the target name.
  EXPECT_EQ(capture.device_and_context().first.get(), device.get());
  EXPECT_EQ(capture.target_name(), std::optional<std::string>(kDisplay1));
  // The old duplication is gone, though, so acquiring again needs a resolve or rebuild that
  // succeeds.
  EXPECT_EQ(capture.acquire(10ms).failure, "0x887a0026");
}

TEST_F(DxgiCapture, ProbeDuplicationExtentReturnsTheModeSize) {
  auto rotated = sim_output("\\\\.\\DISPLAY2", 90, 160);
  // The desktop is 90 by 160 and the panel is turned, so its mode is 160 by 90. That difference
  // shows which of the two the probe returns.
  rotated.rotation = winsim::kRotation90;
  make_world({gpu()}, {sim_output(kDisplay1, 640, 360), rotated});
  auto extent = probe_duplication_extent(outputs_);
  ASSERT_TRUE(extent.ok()) << extent.error().one_line();
  EXPECT_EQ(*extent, std::make_pair(640u, 360u));
  // Without the virtual-monitor preference the probe measures output 0 of the default
  // adapter, whatever is pinned.
  outputs_.pinned = "\\\\.\\DISPLAY2";
  EXPECT_EQ(*probe_duplication_extent(outputs_), std::make_pair(640u, 360u));
  // Preferred: the virtual monitor's own mode, in panel orientation.
  outputs_.pinned.reset();
  outputs_.preference = "DISPLAY2";
  EXPECT_EQ(*probe_duplication_extent(outputs_), std::make_pair(160u, 90u));
}

TEST_F(DxgiCapture, ProbeDuplicationExtentRefusesAZeroModeAndANullDevice) {
  winsim::DisplayWorld w;
  w.adapters.push_back(gpu());
  auto zero = sim_output(kDisplay1, 0, 0);
  // The world is put together by hand here, so the output gets its id explicitly.
  zero.id = 1;
  w.outputs.push_back(zero);
  ASSERT_TRUE(winsim::set_display_world(w).ok());
  auto extent = probe_duplication_extent(outputs_);
  ASSERT_FALSE(extent.ok());
  EXPECT_EQ(extent.error().one_line(), "DXGI duplication reported a zero extent");

  make_world({gpu()}, {sim_output(kDisplay1, 640, 360)});
  // The call reports success, code 0, but hands back a null device, and the count of 0 keeps the
  // rule in force. A check of the result code alone would let the null pointer through.
  ASSERT_TRUE(winsim::add_fault_rule({"D3D11CreateDevice", "", 0, 1, 0, "null"}).ok());
  extent = probe_duplication_extent(outputs_);
  ASSERT_FALSE(extent.ok());
  EXPECT_EQ(extent.error().one_line(), "D3D11CreateDevice returned null");
}

TEST_F(DxgiCapture, TimeoutsBeyondThirtyTwoBitsWaitWithoutLimit) {
  make_world({gpu()}, {sim_output(kDisplay1, 160, 90)});
  Dxgi capture(outputs_);
  ASSERT_TRUE(capture.resolve().ok());
  ASSERT_EQ(capture.acquire(0ms).kind, AcquireOutcome::Kind::Frame);
  capture.release_frame();
  // Sixty days are 5,184,000,000 ms, above the 32-bit maximum of 4,294,967,295. Such a timeout
  // must not wrap round; the call still returns with the next present.
  AcquireOutcome next = capture.acquire(std::chrono::hours(24 * 60));
  EXPECT_EQ(next.kind, AcquireOutcome::Kind::Frame);
  capture.release_frame();
}

}  // namespace
}  // namespace kv::capture::test
