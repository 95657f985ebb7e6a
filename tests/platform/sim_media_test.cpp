// The simulated display world, Direct3D 11, DXGI and Windows Graphics Capture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/base/clock.hpp"
#include "platform/sim/sim_display.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/wgc.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_machine.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::win {
namespace {

using namespace std::chrono_literals;

// The C++ escapes spell the device name with two leading backslashes, a dot and one more
// backslash. It names the output at desktop origin (0, 0), the one tests freeze, power off and
// capture.
constexpr const char* kDisplay1 = "\\\\.\\DISPLAY1";

// Reads the strips of a synthetic desktop picture at the centres of their cells.
struct Strips {
  // Field order matters, because read_strips fills this by position: top band, second band, third
  // band.
  uint64_t counter = 0, us = 0, id = 0;
};
// Expects 4 bytes per pixel, at least 64 pixels of width and 27 rows; anything smaller makes a
// cell or band size zero.
Strips read_strips(const uint8_t* p, uint32_t w, uint32_t h, size_t pitch) {
  const uint32_t ch = h / 27;
  // Samples the second byte of one pixel per cell, the green one in BGRA, and shifts bits in from
  // the left, so the leftmost cell is the highest bit. At 800x600 a band is 22 rows and a cell in
  // the 64-cell band is 12 pixels wide, so cell 3 of band 1 is read at x = 3 * 12 + 6 = 42, y = 22
  // + 11 = 33.
  auto bits = [&](uint32_t band, uint32_t cells) {
    uint64_t v = 0;
    const uint32_t cw = w / cells;
    for (uint32_t i = 0; i < cells; ++i) v = (v << 1) | (p[size_t(band * ch + ch / 2) * pitch + size_t(i * cw + cw / 2) * 4 + 1] > 128);
    return v;
  };
  // The middle band has 64 cells because it carries a time in microseconds, which outgrows 32 bits
  // after about 72 minutes.
  return {bits(0, 32), bits(1, 64), bits(2, 32)};
}

// Gives each test the same world of two adapters and three outputs under a manual clock, and
// checks afterwards that the test left no COM object or handle behind. Tests change the world
// through winsim calls or the command line and then look at the effect through the Direct3D, DXGI
// or capture interfaces. Misuse counts are compared inside the tests that provoke them, not in
// TearDown.
class SimMedia : public kv::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Installed before the world is set, so that presents and timed waits in a test run on clock_
    // and not on real time.
    set_process_clock(&clock_);
    // The three baselines are taken before the test body creates anything; the counts are compared
    // as differences, so they need not start at zero.
    com_before_ = winsim::live_com_objects();
    handles_before_ = open_handle_count();
    violations_before_ = winsim::d3d_violations();
    // One test sets this variable to SYSTEM, which makes capture item creation fail, so every test
    // starts with it cleared.
    set_env("WINSIM_PROCESS_USER", nullptr);
    winsim::DisplayWorld w;
    // The first LUID has bits in both 32-bit halves, so a lost or swapped half would show when
    // DXGI reports it. The second adapter is the one that refuses video devices and that the
    // minimum-power preference picks.
    w.adapters = {{"Discrete GPU", 0x0000000100000002ull, true, false}, {"Integrated GPU", 7, false, true}};
    winsim::DisplayOutput a;
    a.device_name = kDisplay1;
    a.width = 320;
    a.height = 180;
    // Copying `a` keeps its adapter, so DISPLAY1 and DISPLAY2 share one. This output is rotated:
    // it covers 90x160 on the desktop from x = 320 to 410, while its duplication reports 160x90.
    winsim::DisplayOutput b = a;
    b.device_name = "\\\\.\\DISPLAY2";
    b.left = 320;
    b.rotation = winsim::kRotation90;
    b.width = 90;
    b.height = 160;
    // Copied from `a` and not from `b`, so it is not rotated. It lies on the second adapter and
    // spans x = -200 to 0, which puts negative coordinates into the desktop.
    winsim::DisplayOutput c = a;
    c.device_name = "\\\\.\\DISPLAY3";
    c.adapter = 1;
    c.left = -200;
    c.width = 200;
    c.height = 100;
    w.outputs = {a, b, c};
    // Ids run from 1 to 3, and next_output_id continues at 4 so that an output added later does
    // not reuse one.
    for (uint32_t i = 0; i < 3; ++i) w.outputs[i].id = i + 1;
    w.next_output_id = 4;
    ASSERT_TRUE(winsim::set_display_world(w).ok());
  }
  // Runs after the test body's local ComPtrs are gone, so any surplus here is a real leftover
  // reference or an unclosed handle. The process clock is unset because it points at clock_, which
  // dies with the fixture.
  void TearDown() override {
    EXPECT_EQ(winsim::live_com_objects(), com_before_);
    EXPECT_EQ(open_handle_count(), handles_before_);
    set_process_clock(nullptr);
    MachineTest::TearDown();
  }
  // The driver type follows from the adapter: an explicit adapter needs UNKNOWN and a null one
  // needs HARDWARE, the pairing DeviceCreationRules checks. Each call makes a separate device. It
  // uses EXPECT because a fatal assertion cannot be used in a function that returns a value, so
  // callers may get a null pointer after a failure.
  ComPtr<ID3D11Device> device(UINT flags = D3D11_CREATE_DEVICE_BGRA_SUPPORT, IDXGIAdapter* adapter = nullptr) {
    ComPtr<ID3D11Device> d;
    EXPECT_EQ(D3D11CreateDevice(adapter, adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, nullptr, flags,
                                nullptr, 0, D3D11_SDK_VERSION, d.put(), nullptr, nullptr),
              S_OK);
    return d;
  }
  ComPtr<IDXGIAdapter> adapter(UINT index) {
    ComPtr<IDXGIFactory1> f;
    EXPECT_EQ(CreateDXGIFactory1(IDXGIFactory1::iid, f.put_void()), S_OK);
    ComPtr<IDXGIAdapter1> a1;
    EXPECT_EQ(f->EnumAdapters1(index, a1.put()), S_OK);
    ComPtr<IDXGIAdapter> a;
    EXPECT_EQ(a1.as(&a), S_OK);
    return a;
  }
  // A keyed-mutex texture shareable by NT handle, on `d`.
  ComPtr<ID3D11Texture2D> shared_texture(const ComPtr<ID3D11Device>& d, ComPtr<IDXGIResource1>* resource) {
    // The misc value 0x900 gives the texture its keyed mutex and lets CreateSharedHandle succeed;
    // a texture from plain desc(64, 32) is refused both.
    auto sd = desc(64, 32, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, 0x900);
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(d->CreateTexture2D(&sd, nullptr, t.put()), S_OK);
    EXPECT_EQ(t.as(resource), S_OK);
    return t;
  }
  // Describes one mip level, one array slice and no multisampling. Arguments left out give a
  // default-usage BGRA texture without bind, CPU or misc flags, so a test spells out just what it
  // varies.
  static D3D11_TEXTURE2D_DESC desc(UINT w, UINT h, D3D11_USAGE usage = D3D11_USAGE_DEFAULT, UINT bind = 0,
                                   UINT cpu = 0, UINT misc = 0, DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM) {
    return D3D11_TEXTURE2D_DESC{w, h, 1, 1, format, {1, 0}, usage, bind, cpu, misc};
  }

  // Stands still unless a test advances it or a simulated wait with a timeout uses up its time,
  // which lets tests compare durations exactly.
  ManualClock clock_;
  int64_t com_before_ = 0;
  size_t handles_before_ = 0;
  uint64_t violations_before_ = 0;
};

TEST_F(SimMedia, PresentsFollowTheClockExactly) {
  // This is a copy, so later changes to the world do not reach it; the frozen state below has to
  // be fetched anew.
  const winsim::DisplayOutput out = *winsim::display_world().find_output(kDisplay1);
  const winsim::Present p = winsim::present_record(out, 216'001);
  // Adding 59 before dividing rounds up. Present 216001 falls at 3600016666666.67 ns and is
  // recorded as 3600016666667, so it is never stamped earlier than its exact moment.
  EXPECT_EQ(p.time_ns, (216'001LL * 1'000'000'000 + 59) / 60);
  EXPECT_EQ(p.qpc_ticks, p.time_ns / 100);  // 10 MHz
  EXPECT_EQ(p.qpc_us, static_cast<uint64_t>(p.time_ns / 1000));
  const auto at = Clock::MonoTime(std::chrono::nanoseconds(p.time_ns));
  // A present counts from its own nanosecond on; one nanosecond earlier the previous one is still
  // the latest.
  EXPECT_EQ(winsim::latest_present(out, at).n, 216'001u);
  EXPECT_EQ(winsim::latest_present(out, at - 1ns).n, 216'000u);
  EXPECT_EQ(winsim::next_present_ns(out, at), winsim::present_record(out, 216'002).time_ns);
  EXPECT_EQ(winsim::present_for_counter(out, 216'000, at)->n, 216'000u);
  // Static outputs stop at the present they showed.
  clock_.advance(std::chrono::nanoseconds(winsim::present_record(out, 216'010).time_ns) - clock_.mono_now().time_since_epoch());
  // The clock stands exactly on present 216010 when the output stops, so that is the present it
  // must keep reporting a second later, with no next one.
  ASSERT_TRUE(winsim::set_output_moving(kDisplay1, false).ok());
  clock_.advance(1s);
  const winsim::DisplayOutput frozen = *winsim::display_world().find_output(kDisplay1);
  EXPECT_EQ(winsim::latest_present(frozen, clock_.mono_now()).n, 216'010u);
  EXPECT_FALSE(winsim::next_present_ns(frozen, clock_.mono_now()));
  // At 3 MHz the same present has other ticks.
  ASSERT_TRUE(winsim::set_qpc_frequency(3'000'000).ok());
  // Only the tick conversion depends on the frequency: the time 3600016666667 ns gives 36000166666
  // ticks at 10 MHz and 10800050000 at 3 MHz.
  EXPECT_EQ(winsim::present_record(out, 216'001).qpc_ticks, p.time_ns * 3 / 1000);
}

TEST_F(SimMedia, CommandLineChangesTheWorldAndRegeneratesFrames) {
  const std::string winsim = KV_WINSIM_BIN;
  // The child process gets the same root as the test, which is how its changes become visible to
  // display_world() here and the other way round.
  const std::string env = "WINSIM_ROOT='" + root_.string() + "' ";
  auto run = [&](const std::string& args) { return kv::test::run_command(env + winsim + " " + args); };
  // Clearing drops the fixture's adapters too: after one is added, the world holds just that one.
  // Output ids also start again at 1.
  EXPECT_EQ(run("display clear").status, 0);
  EXPECT_EQ(run("display adapter add --name 'Video Less' --luid 9 --no-video").out, "0\n");
  EXPECT_EQ(run("display output add --name '\\\\.\\DISPLAY7' --size 640x360 --rotation 90 --static").out, "1\n");
  // A refused request, here a name already in use, exits with 1, while a command line that makes
  // no sense exits with 2.
  EXPECT_EQ(run("display output add --name '\\\\.\\DISPLAY7'").status, 1);
  EXPECT_EQ(run("display bogus").status, 2);
  auto world = winsim::display_world();
  ASSERT_EQ(world.adapters.size(), 1u);
  EXPECT_FALSE(world.adapters[0].video);
  // The lower-case name must find the output added as DISPLAY7, so the lookup ignores case.
  const auto* o = world.find_output("\\\\.\\display7");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->rotation, winsim::kRotation90);
  EXPECT_FALSE(o->moving);
  EXPECT_EQ(run("display mode '\\\\.\\DISPLAY7' --size 800x600 --rotation 0").status, 0);
  EXPECT_EQ(run("display access-lost").status, 0);
  EXPECT_EQ(run("display secure-desktop on").status, 0);
  // The commands ran in other processes, so the world is read again. `o` came from the earlier
  // state and must not be used after this. The mode change and the access loss have separate
  // counters, each raised once by its own command.
  world = winsim::display_world();
  EXPECT_EQ(world.outputs[0].width, 800u);
  EXPECT_EQ(world.outputs[0].mode_changes, 1u);
  EXPECT_EQ(world.outputs[0].access_lost, 1u);
  EXPECT_TRUE(world.secure_desktop);

  const auto file = root_ / "frame.bgra";
  auto r = run("desktop-frame --output '\\\\.\\DISPLAY7' --counter 305419896 --out '" + file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bytes = kv::test::read_host_file(file);
  // The file is raw pixels without header or row padding: 800 * 600 * 4 = 1920000 bytes, hence the
  // pitch of 800 * 4 below.
  ASSERT_EQ(bytes.size(), 800u * 600 * 4);
  const Strips s = read_strips(reinterpret_cast<const uint8_t*>(bytes.data()), 800, 600, 800 * 4);
  EXPECT_EQ(s.counter, 305419896u);
  EXPECT_EQ(s.id, 1u);
  // The picture made by the child must carry the same present time that this process computes for
  // the counter.
  EXPECT_EQ(s.us, winsim::present_record(world.outputs[0], 305419896).qpc_us);
  // Several pictures in one run: each --out holds the picture of its own --counter.
  const auto first = root_ / "first.bgra";
  const auto second = root_ / "second.bgra";
  r = run("desktop-frame --output '\\\\.\\DISPLAY7' --counter 7 --out '" + first.string() +
          "' --counter 305419896 --out '" + second.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // Equal bytes from two separate runs show that a frame depends on the output and the counter,
  // not on when it is made or what else the run writes.
  EXPECT_EQ(kv::test::read_host_file(second), bytes);
  const std::string seventh = kv::test::read_host_file(first);
  ASSERT_EQ(seventh.size(), 800u * 600 * 4);
  const Strips s7 = read_strips(reinterpret_cast<const uint8_t*>(seventh.data()), 800, 600, 800 * 4);
  EXPECT_EQ(s7.counter, 7u);
  EXPECT_EQ(s7.us, winsim::present_record(world.outputs[0], 7).qpc_us);
  // Counters and files that do not pair up are refused.
  EXPECT_EQ(run("desktop-frame --output '\\\\.\\DISPLAY7' --counter 7 --counter 8 --out '" + first.string() + "'")
                .status,
            2);
  EXPECT_EQ(run("display unplug '\\\\.\\DISPLAY7'").status, 0);
  EXPECT_TRUE(winsim::display_world().outputs.empty());
}

TEST_F(SimMedia, CreateTexture2DChecksTheDescription) {
  auto d = device();
  struct Case {
    D3D11_TEXTURE2D_DESC desc;
    HRESULT expected;
  };
  // Each refused row differs from an accepted one in little, so it isolates one rule. NV12 needs
  // even width and height because its colour samples cover 2x2 pixels, so 63x32 and 64x31 both
  // fail. Staging textures need CPU access and take neither bind flags nor sharing, while default
  // usage takes no CPU access.
  const Case cases[] = {
      {desc(64, 32), S_OK},
      {desc(64, 32, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ), S_OK},
      {desc(64, 32, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, 0x900), S_OK},
      {desc(64, 32, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0, 0, DXGI_FORMAT_NV12), S_OK},
      {desc(63, 32, D3D11_USAGE_DEFAULT, 0, 0, 0, DXGI_FORMAT_NV12), E_INVALIDARG},
      {desc(64, 31, D3D11_USAGE_DEFAULT, 0, 0, 0, DXGI_FORMAT_NV12), E_INVALIDARG},
      {desc(64, 32, D3D11_USAGE_DEFAULT, 0, 0, 0, static_cast<DXGI_FORMAT>(28)), E_INVALIDARG},
      {desc(0, 32), E_INVALIDARG},
      {desc(64, 32, D3D11_USAGE_STAGING, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_READ), E_INVALIDARG},
      {desc(64, 32, D3D11_USAGE_STAGING), E_INVALIDARG},
      {desc(64, 32, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0x900), E_INVALIDARG},
      {desc(64, 32, D3D11_USAGE_DEFAULT, 0, D3D11_CPU_ACCESS_READ), E_INVALIDARG},
      {desc(64, 32, D3D11_USAGE_DEFAULT, 0, 0, D3D11_RESOURCE_MISC_SHARED_NTHANDLE), E_INVALIDARG},
      {desc(64, 32, D3D11_USAGE_DEFAULT, 0, 0, 0x102), E_INVALIDARG},
      {desc(64, 32, D3D11_USAGE_IMMUTABLE, D3D11_BIND_SHADER_RESOURCE), E_INVALIDARG},  // needs its data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.desc.Width << "x" << c.desc.Height << " usage " << c.desc.Usage << " bind "
                                    << c.desc.BindFlags << " cpu " << c.desc.CPUAccessFlags << " misc " << c.desc.MiscFlags);
    // A fresh pointer per case, so the null check proves that a refused call handed nothing out.
    ComPtr<ID3D11Texture2D> t;
    EXPECT_EQ(d->CreateTexture2D(&c.desc, nullptr, t.put()), c.expected);
    EXPECT_EQ(bool(t), c.expected == S_OK);
  }
}

TEST_F(SimMedia, CopiesAndMapsMoveBytesAndMisuseIsCounted) {
  auto d = device();
  ComPtr<ID3D11DeviceContext> ctx;
  d->GetImmediateContext(ctx.put());
  std::vector<uint8_t> src(100 * 10 * 4);
  // Rows start with different values (row 0 with 0, row 1 with 400 * 7 mod 256 = 240), so a copy
  // that mixed up rows or pitches would not compare equal.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
  ComPtr<ID3D11Texture2D> gpu, staging;
  auto gd = desc(100, 10, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
  ASSERT_EQ(d->CreateTexture2D(&gd, nullptr, gpu.put()), S_OK);
  auto sd = desc(100, 10, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
  ASSERT_EQ(d->CreateTexture2D(&sd, nullptr, staging.put()), S_OK);
  ctx->UpdateSubresource(gpu.get(), 0, nullptr, src.data(), 400, 0);
  // The destination comes first. The default-usage texture cannot be mapped, so its bytes have to
  // pass through the staging one to be read.
  ctx->CopyResource(staging.get(), gpu.get());
  D3D11_MAPPED_SUBRESOURCE m{};
  EXPECT_EQ(ctx->Map(gpu.get(), 0, D3D11_MAP_READ, 0, &m), E_INVALIDARG);  // not staging
  EXPECT_EQ(ctx->Map(staging.get(), 0, D3D11_MAP_WRITE, 0, &m), E_INVALIDARG);
  ASSERT_EQ(ctx->Map(staging.get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
  EXPECT_EQ(m.RowPitch, 512u);  // 400 bytes padded to a multiple of 256
  // Rows are compared one at a time because the mapped pitch is 512 and the source pitch 400; the
  // padding bytes are not looked at.
  for (uint32_t y = 0; y < 10; ++y)
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(m.pData) + y * m.RowPitch, src.data() + y * 400, 400), 0) << y;
  ctx->Unmap(staging.get(), 0);
  // The two refused Map calls above do not count as misuse, since they report their failure
  // through the return value.
  EXPECT_EQ(winsim::d3d_violations(), violations_before_);

  // Calls that cannot fail count their misuse.
  auto other = device();
  ComPtr<ID3D11Texture2D> foreign, smaller, nv12, immutable;
  ASSERT_EQ(other->CreateTexture2D(&gd, nullptr, foreign.put()), S_OK);
  auto small = desc(50, 10);
  ASSERT_EQ(d->CreateTexture2D(&small, nullptr, smaller.put()), S_OK);
  auto nd = desc(100, 10, D3D11_USAGE_DEFAULT, 0, 0, 0, DXGI_FORMAT_NV12);
  ASSERT_EQ(d->CreateTexture2D(&nd, nullptr, nv12.put()), S_OK);
  auto id = desc(100, 10, D3D11_USAGE_IMMUTABLE, D3D11_BIND_SHADER_RESOURCE);
  D3D11_SUBRESOURCE_DATA init{src.data(), 400, 0};
  ASSERT_EQ(d->CreateTexture2D(&id, &init, immutable.put()), S_OK);
  // Each pair is destination, then source, and breaks one rule: another device's texture, a
  // different size, a different format, an immutable destination.
  ID3D11Texture2D* wrong[][2] = {{foreign.get(), gpu.get()}, {gpu.get(), smaller.get()}, {nv12.get(), gpu.get()},
                                 {immutable.get(), gpu.get()}};
  uint64_t expected = violations_before_;
  for (auto& pair : wrong) {
    ctx->CopyResource(pair[0], pair[1]);
    // Each bad copy must add exactly one to the count, so the expected value moves along with it.
    EXPECT_EQ(winsim::d3d_violations(), ++expected) << winsim::last_d3d_violation();
  }
  // The staging texture was already unmapped after the comparison, so this second Unmap has no
  // mapping to end.
  ctx->Unmap(staging.get(), 0);
  EXPECT_EQ(winsim::d3d_violations(), ++expected);
  // NV12 rows are padded the same way.
  auto ns = desc(100, 10, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, DXGI_FORMAT_NV12);
  ComPtr<ID3D11Texture2D> nv12_staging;
  ASSERT_EQ(d->CreateTexture2D(&ns, nullptr, nv12_staging.put()), S_OK);
  ASSERT_EQ(ctx->Map(nv12_staging.get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
  EXPECT_EQ(m.RowPitch, 256u);
  // NV12 holds 10 rows of brightness and then 5 of colour at the same pitch, so the whole picture
  // takes 256 * 15 = 3840 bytes.
  EXPECT_EQ(m.DepthPitch, 256u * 15);
  ctx->Unmap(nv12_staging.get(), 0);
  violations_before_ = winsim::d3d_violations();
}

TEST_F(SimMedia, DeviceCreationRules) {
  auto a0 = adapter(0);
  auto a1 = adapter(1);
  ComPtr<ID3D11Device> d;
  // The four refusals are, in order: an adapter combined with a driver type, UNKNOWN without an
  // adapter, SDK version 6 in place of 7, and flags 0x820 on the adapter without video.
  EXPECT_EQ(D3D11CreateDevice(a0.get(), D3D_DRIVER_TYPE_HARDWARE, nullptr, 0x20, nullptr, 0, 7, d.put(), nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0x20, nullptr, 0, 7, d.put(), nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(D3D11CreateDevice(a0.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0x20, nullptr, 0, 6, d.put(), nullptr, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(D3D11CreateDevice(a1.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0x820, nullptr, 0, 7, d.put(), nullptr, nullptr),
            DXGI_ERROR_UNSUPPORTED);
  EXPECT_FALSE(d);
  d = device(0x20, a1.get());
  ComPtr<ID3D11VideoDevice> video;
  // The device itself is valid on this adapter; it just does not offer the video interface, so
  // callers have to test for it by query.
  EXPECT_EQ(d.as(&video), E_NOINTERFACE);
  d = device(0x820, a0.get());
  EXPECT_EQ(d.as(&video), S_OK);
  EXPECT_EQ(d->GetCreationFlags(), 0x820u);
  D3D_FEATURE_LEVEL level{};
  // Levels are tried in list order. The simulation passes over 0xc000 and settles on 11_0 instead
  // of failing the call.
  const D3D_FEATURE_LEVEL wanted[] = {static_cast<D3D_FEATURE_LEVEL>(0xc000), D3D_FEATURE_LEVEL_11_0};
  ComPtr<ID3D11Device> leveled;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0x20, wanted, 2, 7, leveled.put(), &level, nullptr),
            S_OK);
  EXPECT_EQ(level, D3D_FEATURE_LEVEL_11_0);
}

TEST_F(SimMedia, SharedHandlesComeFromTheHandleTableLowestFreedFirst) {
  auto d = device();
  ComPtr<IDXGIResource1> r;
  auto t = shared_texture(d, &r);
  ASSERT_TRUE(r);
  HANDLE h[3];
  for (auto& x : h) ASSERT_EQ(r->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, &x), S_OK);
  EXPECT_LT(h[0], h[1]);
  EXPECT_LT(h[1], h[2]);
  EXPECT_TRUE(CloseHandle(h[2]));
  EXPECT_TRUE(CloseHandle(h[1]));
  HANDLE again = nullptr;
  ASSERT_EQ(r->CreateSharedHandle(nullptr, 0x80000001u, nullptr, &again), S_OK);
  // Both h[1] and h[2] are free at this point, and the new handle takes the lower value. An old
  // copy of h[1] therefore names the new handle.
  EXPECT_EQ(again, h[1]);
  // The stale value now opens whatever holds it; a closed one opens nothing.
  ComPtr<ID3D11Device1> d1;
  // A second device on the same default adapter, since sharing is meant to work between devices.
  ASSERT_EQ(device().as(&d1), S_OK);
  ComPtr<ID3D11Texture2D> opened;
  EXPECT_EQ(d1->OpenSharedResource1(again, ID3D11Texture2D::iid, opened.put_void()), S_OK);
  EXPECT_EQ(d1->OpenSharedResource1(h[2], ID3D11Texture2D::iid, opened.put_void()), E_INVALIDARG);
  // Another adapter cannot open it; a texture without NTHANDLE cannot make one.
  ComPtr<ID3D11Device1> far;
  ASSERT_EQ(device(0x20, adapter(1).get()).as(&far), S_OK);
  EXPECT_EQ(far->OpenSharedResource1(again, ID3D11Texture2D::iid, opened.put_void()), E_INVALIDARG);
  ComPtr<ID3D11Texture2D> plain;
  auto pd = desc(64, 32);
  ASSERT_EQ(d->CreateTexture2D(&pd, nullptr, plain.put()), S_OK);
  ComPtr<IDXGIResource1> pr;
  ASSERT_EQ(plain.as(&pr), S_OK);
  HANDLE none = nullptr;
  EXPECT_EQ(pr->CreateSharedHandle(nullptr, 0x80000001u, nullptr, &none), E_INVALIDARG);
  ComPtr<IDXGIKeyedMutex> no_mutex;
  EXPECT_EQ(plain.as(&no_mutex), E_NOINTERFACE);
  // These two are all that is still open: h[2] was closed above, and h[1] has the same value as
  // `again`. TearDown would report any handle left over.
  EXPECT_TRUE(CloseHandle(h[0]));
  EXPECT_TRUE(CloseHandle(again));
}

TEST_F(SimMedia, KeyedMutexExcludesAcrossDevices) {
  ComPtr<IDXGIResource1> r;
  auto ta = shared_texture(device(), &r);
  ASSERT_TRUE(r);
  HANDLE h = nullptr;
  ASSERT_EQ(r->CreateSharedHandle(nullptr, 0x80000001u, nullptr, &h), S_OK);
  ComPtr<ID3D11Device1> b;
  ASSERT_EQ(device().as(&b), S_OK);
  ComPtr<ID3D11Texture2D> tb;
  ASSERT_EQ(b->OpenSharedResource1(h, ID3D11Texture2D::iid, tb.put_void()), S_OK);
  // The handle is needed just for opening; the opened texture keeps the shared surface alive
  // without it.
  ASSERT_TRUE(CloseHandle(h));
  ComPtr<IDXGIKeyedMutex> ka, kb;
  ASSERT_EQ(ta.as(&ka), S_OK);
  ASSERT_EQ(tb.as(&kb), S_OK);

  // A new keyed mutex starts out released to key 0, so the first acquire has to ask for 0.
  ASSERT_EQ(ka->AcquireSync(0, INFINITE), S_OK);
  // Acquiring again while holding the key is an error reported at once, unlike the other device's
  // attempt, which waits and times out.
  EXPECT_EQ(ka->AcquireSync(0, 0), E_FAIL);
  const auto t0 = clock_.mono_now();
  EXPECT_EQ(kb->AcquireSync(0, 10), WAIT_TIMEOUT_HR);
  // Nothing else moves the manual clock here, so the failed wait itself must have advanced it by
  // its full timeout.
  EXPECT_EQ(clock_.mono_now() - t0, 10ms);
  EXPECT_EQ(kb->ReleaseSync(0), E_FAIL);
  // B writing while A holds the key is a misuse.
  ComPtr<ID3D11DeviceContext> cb;
  b->GetImmediateContext(cb.put());
  std::vector<uint8_t> px(64 * 32 * 4, 1);
  cb->UpdateSubresource(tb.get(), 0, nullptr, px.data(), 256, 0);
  EXPECT_EQ(winsim::d3d_violations(), violations_before_ + 1);
  // A new baseline, so that the later check shows that the same write under the key adds no
  // misuse.
  violations_before_ = winsim::d3d_violations();
  ASSERT_EQ(ka->ReleaseSync(1), S_OK);
  EXPECT_EQ(kb->AcquireSync(0, 5), WAIT_TIMEOUT_HR);  // released to key 1, not 0
  ASSERT_EQ(kb->AcquireSync(1, 5), S_OK);
  cb->UpdateSubresource(tb.get(), 0, nullptr, px.data(), 256, 0);
  EXPECT_EQ(winsim::d3d_violations(), violations_before_);

  // A waiting thread gets the key the moment it is released (real time on its own clock).
  set_process_clock(nullptr);
  // At this point B holds the mutex. The key then passes from B to the waiter as 2 and back to the
  // main thread as 3, so neither side can take it out of turn.
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    EXPECT_EQ(ka->AcquireSync(2, INFINITE), S_OK);
    acquired = true;
    EXPECT_EQ(ka->ReleaseSync(3), S_OK);
  });
  // Gives the waiter real time to block; the flag must still be false because key 2 has not been
  // released.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(acquired.load());
  ASSERT_EQ(kb->ReleaseSync(2), S_OK);
  // Joining first guarantees that key 3 is released before the acquire below, which has a timeout
  // of 0 and would not wait for it.
  waiter.join();
  EXPECT_TRUE(acquired.load());
  // An owner that goes away leaves the mutex abandoned to the next taker.
  ASSERT_EQ(kb->AcquireSync(3, 0), S_OK);
  // Both pointers have to go, as either one alone would keep B's opened texture alive.
  kb.reset();
  tb.reset();
  // The abandoned result still grants ownership under the key that was held, which is why the
  // release after it succeeds.
  EXPECT_EQ(ka->AcquireSync(3, 0), WAIT_ABANDONED_HR);
  EXPECT_EQ(ka->ReleaseSync(0), S_OK);
  // TearDown and the machine code behind it expect the fixture's clock to be the installed one
  // again.
  set_process_clock(&clock_);
}

TEST_F(SimMedia, DxgiEnumerationAndDuplicationRules) {
  ComPtr<IDXGIFactory6> f;
  ASSERT_EQ(CreateDXGIFactory1(IDXGIFactory6::iid, f.put_void()), S_OK);
  ComPtr<IDXGIAdapter1> a;
  // Two adapters exist, so index 2 is the end of the enumeration, the usual stop condition for a
  // caller's loop.
  EXPECT_EQ(f->EnumAdapters1(2, a.put()), DXGI_ERROR_NOT_FOUND);
  ASSERT_EQ(f->EnumAdapters1(0, a.put()), S_OK);
  DXGI_ADAPTER_DESC1 ad{};
  ASSERT_EQ(a->GetDesc1(&ad), S_OK);
  EXPECT_EQ(std::u16string(ad.Description), u"Discrete GPU");
  EXPECT_EQ(luid_value(ad.AdapterLuid), 0x0000000100000002ull);
  ComPtr<IDXGIAdapter1> pref;
  ASSERT_EQ(f->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_MINIMUM_POWER, IDXGIAdapter1::iid, pref.put_void()), S_OK);
  ASSERT_EQ(pref->GetDesc1(&ad), S_OK);
  EXPECT_EQ(std::u16string(ad.Description), u"Integrated GPU");
  ASSERT_EQ(f->EnumAdapterByGpuPreference(0, DXGI_GPU_PREFERENCE_HIGH_PERFORMANCE, IDXGIAdapter1::iid, pref.put_void()), S_OK);
  ASSERT_EQ(pref->GetDesc1(&ad), S_OK);
  EXPECT_EQ(std::u16string(ad.Description), u"Discrete GPU");

  ComPtr<IDXGIOutput> o;
  // The first adapter owns DISPLAY1 and DISPLAY2; DISPLAY3 belongs to the other adapter and is not
  // listed here.
  EXPECT_EQ(a->EnumOutputs(2, o.put()), DXGI_ERROR_NOT_FOUND);
  ASSERT_EQ(a->EnumOutputs(1, o.put()), S_OK);
  DXGI_OUTPUT_DESC od{};
  ASSERT_EQ(o->GetDesc(&od), S_OK);
  EXPECT_EQ(std::u16string(od.DeviceName), u"\\\\.\\DISPLAY2");
  EXPECT_EQ(od.DesktopCoordinates.left, 320);
  // The right edge is exclusive: left 320 plus the rotated width 90. The point x = 330 below
  // therefore lies on this monitor.
  EXPECT_EQ(od.DesktopCoordinates.right, 410);
  EXPECT_EQ(od.Rotation, DXGI_MODE_ROTATION_ROTATE90);
  EXPECT_EQ(od.Monitor, MonitorFromPoint(POINT{330, 10}, MONITOR_DEFAULTTONULL));
  EXPECT_EQ(MonitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONULL), nullptr);
  // DISPLAY2 reaches furthest to the right, so it is the nearest monitor to x = 5000.
  EXPECT_EQ(MonitorFromPoint(POINT{5000, 10}, MONITOR_DEFAULTTONEAREST), od.Monitor);

  ComPtr<IDXGIOutput1> o1;
  ASSERT_EQ(o.as(&o1), S_OK);
  auto d = device();
  std::vector<ComPtr<IDXGIOutputDuplication>> dups(4);
  for (auto& dup : dups) ASSERT_EQ(o1->DuplicateOutput(d.get(), dup.put()), S_OK);
  EXPECT_EQ(winsim::live_duplications("\\\\.\\DISPLAY2"), 4);
  ComPtr<IDXGIOutputDuplication> fifth;
  // Four live duplications are the limit for one output, so the fifth is refused until some are
  // released.
  EXPECT_EQ(o1->DuplicateOutput(d.get(), fifth.put()), DXGI_ERROR_NOT_CURRENTLY_AVAILABLE);
  DXGI_OUTDUPL_DESC dd{};
  dups[0]->GetDesc(&dd);
  EXPECT_EQ(dd.ModeDesc.Width, 160u);  // panel orientation
  EXPECT_EQ(dd.ModeDesc.Height, 90u);
  EXPECT_EQ(dd.Rotation, DXGI_MODE_ROTATION_ROTATE90);
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> res;
  // A new duplication has the current image ready, so even a timeout of 0 succeeds.
  ASSERT_EQ(dups[0]->AcquireNextFrame(0, &info, res.put()), S_OK);
  EXPECT_EQ(info.AccumulatedFrames, 1u);
  // A frame has to be released before the next is acquired, and releasing without holding one is
  // an error as well.
  EXPECT_EQ(dups[0]->AcquireNextFrame(0, &info, res.put()), DXGI_ERROR_INVALID_CALL);
  EXPECT_EQ(dups[0]->ReleaseFrame(), S_OK);
  EXPECT_EQ(dups[0]->ReleaseFrame(), DXGI_ERROR_INVALID_CALL);
  // A pointer-only update reports no present time.
  ASSERT_EQ(winsim::signal_pointer_update("\\\\.\\DISPLAY2").ok(), true);
  // The clock has not moved since the first frame, so the pointer signal is the only news to
  // deliver.
  ASSERT_EQ(dups[0]->AcquireNextFrame(0, &info, res.put()), S_OK);
  EXPECT_EQ(info.LastPresentTime.QuadPart, 0);
  EXPECT_EQ(info.AccumulatedFrames, 0u);
  dups[0]->ReleaseFrame();
  // A mode change loses every live duplication.
  ASSERT_TRUE(winsim::change_output_mode("\\\\.\\DISPLAY2", 90, 160, winsim::kRotationIdentity, 30).ok());
  // This duplication never acquired a frame and is lost all the same; it has to be recreated, not
  // retried.
  EXPECT_EQ(dups[1]->AcquireNextFrame(0, &info, res.put()), DXGI_ERROR_ACCESS_LOST);
  // Dropping all four also frees the places, so the refusals that follow cannot come from the
  // limit.
  dups.clear();
  EXPECT_EQ(winsim::live_duplications("\\\\.\\DISPLAY2"), 0);
  // A device on another adapter, and the secure desktop, are refused.
  auto far = device(0x20, adapter(1).get());
  EXPECT_EQ(o1->DuplicateOutput(far.get(), fifth.put()), DXGI_ERROR_UNSUPPORTED);
  ASSERT_TRUE(winsim::set_secure_desktop(true).ok());
  // Uses the device on the right adapter, which leaves the secure desktop as the reason for the
  // refusal.
  EXPECT_EQ(o1->DuplicateOutput(d.get(), fifth.put()), E_ACCESSDENIED);
}

// A powered-off display gives a duplication nothing, not even the first image, until it
// comes back on.
TEST_F(SimMedia, PoweredOffOutputDuplicatesNoFrame) {
  ASSERT_TRUE(winsim::set_output_power(kDisplay1, false).ok());
  ComPtr<IDXGIFactory1> f;
  ASSERT_EQ(CreateDXGIFactory1(IDXGIFactory1::iid, f.put_void()), S_OK);
  ComPtr<IDXGIAdapter1> a;
  ASSERT_EQ(f->EnumAdapters1(0, a.put()), S_OK);
  ComPtr<IDXGIOutput> o;
  ASSERT_EQ(a->EnumOutputs(0, o.put()), S_OK);
  ComPtr<IDXGIOutput1> o1;
  ASSERT_EQ(o.as(&o1), S_OK);
  auto d = device();
  ComPtr<IDXGIOutputDuplication> dup;
  // Duplicating succeeds although the output is off; the missing picture shows up later as a
  // timeout.
  ASSERT_EQ(o1->DuplicateOutput(d.get(), dup.put()), S_OK);
  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> res;
  const auto before = clock_.mono_now();
  EXPECT_EQ(dup->AcquireNextFrame(200, &info, res.put()), DXGI_ERROR_WAIT_TIMEOUT);
  EXPECT_EQ(clock_.mono_now() - before, 200ms);
  ASSERT_TRUE(winsim::set_output_power(kDisplay1, true).ok());
  // One refresh at 60 Hz takes about 16.7 ms, so 20 ms is enough for a present after the display
  // comes back.
  clock_.advance(20ms);
  ASSERT_EQ(dup->AcquireNextFrame(200, &info, res.put()), S_OK);
  EXPECT_NE(info.LastPresentTime.QuadPart, 0);
  EXPECT_EQ(dup->ReleaseFrame(), S_OK);
}

TEST_F(SimMedia, CaptureFramePoolDeliversPresentsIntoFreeBuffers) {
  // A static desktop produces no new presents, so any frame delivered at the start is the initial
  // one.
  ASSERT_TRUE(winsim::set_output_moving(kDisplay1, false).ok());
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  ComPtr<wgc::IGraphicsCaptureItem> item;
  set_env("WINSIM_PROCESS_USER", "SYSTEM");
  EXPECT_EQ(wgc::GraphicsCaptureItem::CreateForMonitor(monitor, wgc::IGraphicsCaptureItem::iid, item.put_void()),
            E_ACCESSDENIED);
  // The same call now succeeds, so the user name was what decided the refusal.
  set_env("WINSIM_PROCESS_USER", nullptr);
  ASSERT_EQ(wgc::GraphicsCaptureItem::CreateForMonitor(monitor, wgc::IGraphicsCaptureItem::iid, item.put_void()), S_OK);
  wgc::SizeInt32 size{};
  ASSERT_EQ(item->get_Size(&size), S_OK);
  EXPECT_EQ(size.Width, 320);
  auto d = device();
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(d.as(&dxgi), S_OK);
  ComPtr<wgc::IInspectable> insp;
  // Capture wants the WinRT form of the device, so it is converted step by step: D3D11 device,
  // DXGI device, inspectable wrapper, then IDirect3DDevice.
  ASSERT_EQ(wgc::CreateDirect3D11DeviceFromDXGIDevice(dxgi.get(), insp.put()), S_OK);
  ComPtr<wgc::IDirect3DDevice> d3d;
  ASSERT_EQ(insp.as(&d3d), S_OK);
  ComPtr<wgc::IDirect3D11CaptureFramePool> pool;
  EXPECT_EQ(wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(d3d.get(), static_cast<wgc::DirectXPixelFormat>(88), 2,
                                                                size, pool.put()),
            E_INVALIDARG);
  ASSERT_EQ(wgc::Direct3D11CaptureFramePool::CreateFreeThreaded(d3d.get(), wgc::DirectXPixelFormat_B8G8R8A8UIntNormalized,
                                                                2, size, pool.put()),
            S_OK);
  ComPtr<wgc::IGraphicsCaptureSession> session;
  ASSERT_EQ(pool->CreateCaptureSession(item.get(), session.put()), S_OK);
  ComPtr<wgc::IDirect3D11CaptureFrame> f1, f2, f3;
  // An empty pool still returns S_OK, so callers must check the pointer and not just the result.
  EXPECT_EQ(pool->TryGetNextFrame(f1.put()), S_OK);
  EXPECT_FALSE(f1);  // nothing before StartCapture
  ASSERT_EQ(session->StartCapture(), S_OK);
  ASSERT_EQ(pool->TryGetNextFrame(f1.put()), S_OK);
  ASSERT_TRUE(f1);  // the first frame, although the desktop is static
  EXPECT_EQ(pool->TryGetNextFrame(f2.put()), S_OK);
  EXPECT_FALSE(f2);
  // Moving again: one buffer is free, so of the presents that follow one waits.
  ASSERT_TRUE(winsim::set_output_moving(kDisplay1, true).ok());
  // About six presents happen in 100 ms, but f1 still occupies one of the two buffers, so a single
  // frame can be stored.
  clock_.advance(100ms);
  ASSERT_EQ(pool->TryGetNextFrame(f2.put()), S_OK);
  ASSERT_TRUE(f2);
  clock_.advance(100ms);
  EXPECT_EQ(pool->TryGetNextFrame(f3.put()), S_OK);
  EXPECT_FALSE(f3);  // both buffers held
  wgc::TimeSpan t1{}, t2{};
  ASSERT_EQ(f1->get_SystemRelativeTime(&t1), S_OK);
  ASSERT_EQ(f2->get_SystemRelativeTime(&t2), S_OK);
  EXPECT_GT(t2.Duration, t1.Duration);
  ComPtr<wgc::IClosable> closable;
  ASSERT_EQ(f1.as(&closable), S_OK);
  // Closing hands the buffer back to the pool even though f1 still holds a reference. The advance
  // that follows lets a new present fill it.
  closable->Close();
  clock_.advance(100ms);
  ASSERT_EQ(pool->TryGetNextFrame(f3.put()), S_OK);
  EXPECT_TRUE(f3);
  ASSERT_EQ(pool.as(&closable), S_OK);
  closable->Close();
  // After the pool is closed the call fails outright, which tells a closed pool from an empty one.
  EXPECT_EQ(pool->TryGetNextFrame(f3.put()), RO_E_CLOSED);
}

}  // namespace
}  // namespace kv::win
