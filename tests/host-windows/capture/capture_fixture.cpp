/*
 * Lets capture code run against a simulated display world and turns what it produced back into
 * values a test can compare. SimCaptureOutputs chooses and measures an output for the code under
 * test and records its calls. For pictures, RingReader opens a shared slot on its own device,
 * read_pixels copies it to memory, and decode_strips recovers the numbers drawn in it. CaptureTest
 * takes baseline counts in SetUp and compares them in TearDown, so a test must have released its
 * COM objects and handles by then.
 */
#include "tests/host-windows/capture/capture_fixture.hpp"

#include <cstring>

#include "host-windows/capture/dxgi.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/output_select.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/com.hpp"
#include "platform/win/dxgi.hpp"
#include "platform/win/handleapi.hpp"

namespace kv::capture::test {

using win::ComPtr;

namespace {

// Folds ASCII letters alone, whatever the locale; other bytes stay as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Returns the whole list whichever output is picked. If enumeration fails or finds nothing, the
// selection keeps its default and origin_ its earlier value.
SelectedOutputs SimCaptureOutputs::select_capture_output() {
  SelectedOutputs result;
  const auto listed = displays::enumerate_dxgi_outputs();
  if (listed) {
    for (const auto& o : *listed) result.outputs.push_back(displays::to_capture_output(o));
  }
  // The lock covers origin_ alone, which other threads may read; `result` is local.
  auto pick = [&](const OutputInfo& o, bool preferred) {
    result.selection = OutputSelection{o.adapter_index, o.output_index, o.width, o.height, preferred};
    std::lock_guard lock(mu_);
    origin_ = {o.left, o.top};
  };
  // pinned_display() locks mu_, which is not recursive, so it must not be held here. The copy
  // keeps one name for the whole search even if pin() runs meanwhile.
  const std::optional<std::string> pinned_now = pinned_display();
  // The pinned name must match in full, apart from case. If no output has it, the search goes on
  // with the preference.
  if (pinned_now)
    for (const auto& o : result.outputs)
      if (lower(o.device_name) == lower(*pinned_now)) {
        pick(o, false);
        return result;
      }
  // Without this test an empty preference would match the first output, since find("") returns 0,
  // and mark it as preferred.
  if (!preference.empty())
    for (const auto& o : result.outputs)
      if (lower(o.adapter_name).find(lower(preference)) != std::string::npos ||
          lower(o.device_name).find(lower(preference)) != std::string::npos) {
        pick(o, true);
        return result;
      }
  for (const auto& o : result.outputs)
    if (o.adapter_index == 0 && o.output_index == 0) {
      pick(o, false);
      return result;
    }
  if (!result.outputs.empty()) pick(result.outputs.front(), false);
  return result;
}

// Probes once and keeps the answer. A failed probe is kept too, as 0x0, so it is not tried again
// until set_capture_extent stores another size. mu_ stays free during the probe, which receives
// this object and may call its locking methods.
std::pair<uint32_t, uint32_t> SimCaptureOutputs::capture_extent() {
  if (auto cached = stored_extent()) return *cached;
  ++probes;
  auto probed = probe_duplication_extent(*this);
  const auto extent = probed ? *probed : std::pair<uint32_t, uint32_t>{0, 0};
  set_capture_extent(extent.first, extent.second);
  return extent;
}

// The backend resolution test searches the log for "geometry-units" to check the order of the
// lines.
void SimCaptureOutputs::check_geometry_units(uint32_t width, uint32_t height) {
  geometry_checks.emplace_back(width, height);
  KV_INFO("KL-HOST-CAPTURE", "geometry-units dxgi_primary=" + std::to_string(width) + "x" + std::to_string(height));
}

// Reads three bands of 32, 64 and 32 cells, one bit a cell. At 320x180 a band is 180/27 = 6 rows
// high, so the second is read at row 9; its cells are 5 pixels wide, with centres at columns 2, 7,
// 12 and so on. The picture needs at least 64 columns and 27 rows for the cells to be distinct.
Strips decode_strips(const uint8_t* bgra, uint32_t width, uint32_t height, size_t pitch) {
  const uint32_t ch = height / 27;
  auto bits = [&](uint32_t band, uint32_t cells) {
    const uint32_t cw = width / cells;
    const uint32_t y = band * ch + ch / 2;
    uint64_t v = 0;
    for (uint32_t i = 0; i < cells; ++i) {
      const uint8_t* p = bgra + size_t(y) * pitch + size_t(i * cw + cw / 2) * 4;
      // The weights for blue, green and red add up to 256, so the shift brings white back to 255.
      const unsigned luma = (p[0] * 29u + p[1] * 150u + p[2] * 77u) >> 8;
      // The leftmost cell is the highest bit.
      v = (v << 1) | (luma > 128 ? 1u : 0u);
    }
    return v;
  };
  return Strips{static_cast<uint32_t>(bits(0, 32)), bits(1, 64), static_cast<uint32_t>(bits(2, 32))};
}

// `texture` must belong to `device` and have 4 bytes per pixel.
Pixels read_pixels(win::ID3D11Device* device, win::ID3D11DeviceContext* context, win::ID3D11Texture2D* texture) {
  win::D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  desc.Usage = win::D3D11_USAGE_STAGING;
  // D3D11 refuses a staging texture with bind flags or with the sharing flags a ring slot carries,
  // so both are cleared from the copied description.
  desc.BindFlags = 0;
  desc.CPUAccessFlags = win::D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  ComPtr<win::ID3D11Texture2D> staging;
  EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, staging.put()), win::S_OK);
  if (!staging) return {};
  context->CopyResource(staging.get(), texture);
  win::D3D11_MAPPED_SUBRESOURCE mapped{};
  EXPECT_EQ(context->Map(staging.get(), 0, win::D3D11_MAP_READ, 0, &mapped), win::S_OK);
  Pixels px{desc.Width, desc.Height, std::vector<uint8_t>(size_t(desc.Width) * desc.Height * 4)};
  // Rows can be padded: at 160 pixels a row holds 640 bytes, but the pitch is at least 768. Hence
  // the copy goes row by row.
  EXPECT_EQ(mapped.RowPitch % 256, 0u);
  EXPECT_GE(mapped.RowPitch, desc.Width * 4);
  for (uint32_t y = 0; y < desc.Height; ++y)
    std::memcpy(px.bytes.data() + size_t(y) * desc.Width * 4, static_cast<uint8_t*>(mapped.pData) + size_t(y) * mapped.RowPitch,
                size_t(desc.Width) * 4);
  context->Unmap(staging.get(), 0);
  return px;
}

RingReader::RingReader() {
  EXPECT_EQ(win::D3D11CreateDevice(nullptr, win::D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                   win::D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, win::D3D11_SDK_VERSION,
                                   device.put(), nullptr, context.put()),
            win::S_OK);
  // OpenSharedResource1, which accepts NT handles, exists from ID3D11Device1 on.
  EXPECT_EQ(device.as(&device1), win::S_OK);
}

// On failure both pointers stay null. The handle is not closed here, and the caller must drop the
// result before TearDown counts COM objects.
RingReader::Opened RingReader::open(uint64_t handle) {
  Opened o;
  EXPECT_EQ(device1->OpenSharedResource1(reinterpret_cast<win::HANDLE>(handle), win::ID3D11Texture2D::iid,
                                         o.texture.put_void()),
            win::S_OK);
  if (o.texture) {
    EXPECT_EQ(o.texture.as(&o.mutex), win::S_OK);
  }
  return o;
}

Pixels RingReader::read(uint64_t handle) {
  Opened o = open(handle);
  if (!o.mutex) return {};
  const win::HRESULT hr = o.mutex->AcquireSync(0, 100);
  EXPECT_EQ(hr, win::S_OK);
  // A timeout returns WAIT_TIMEOUT, which is not a failure code, so FAILED() would let it pass
  // without the mutex being held.
  if (hr != win::S_OK) return {};
  Pixels px = read_pixels(device.get(), context.get(), o.texture.get());
  // Released with key 0 again, the key the next AcquireSync(0) waits for.
  EXPECT_EQ(o.mutex->ReleaseSync(0), win::S_OK);
  return px;
}

winsim::DisplayOutput sim_output(std::string name, uint32_t width, uint32_t height, uint32_t adapter) {
  winsim::DisplayOutput o;
  o.device_name = std::move(name);
  o.width = width;
  o.height = height;
  o.adapter = adapter;
  return o;
}

void CaptureTest::SetUp() {
  MachineTest::SetUp();
  set_process_clock(&clock_);
  sink_ = std::make_shared<log::MemorySink>();
  log::install(sink_);
  // The baselines come after the base fixture and the log are set up, so what those hold does not
  // count as a leak.
  com_before_ = winsim::live_com_objects();
  violations_before_ = winsim::d3d_violations();
  handles_before_ = win::open_handle_count();
  set_env("KELVARA_CAPTURE_BACKEND", nullptr);
  set_env("KELVARA_WGC_ADAPTER", nullptr);
  set_env("KELVARA_PRESENT_PROBE", nullptr);
  set_env("KELVARA_ALLOW_INTRUSIVE_PRESENT_PROBE", nullptr);
  set_env("WINSIM_PROCESS_USER", nullptr);
}

void CaptureTest::TearDown() {
  EXPECT_EQ(winsim::live_com_objects(), com_before_) << "simulated COM objects leaked";
  EXPECT_EQ(winsim::d3d_violations(), violations_before_) << winsim::last_d3d_violation();
  EXPECT_EQ(win::open_handle_count(), handles_before_) << "handles leaked";
  // The process clock points at a member of this fixture and must be detached before the fixture
  // is destroyed.
  set_process_clock(nullptr);
  MachineTest::TearDown();
}

// Overwrites the ids of the outputs with 1, 2, 3 in the order given.
void CaptureTest::make_world(std::vector<winsim::DisplayAdapter> adapters, std::vector<winsim::DisplayOutput> outputs) {
  winsim::DisplayWorld w;
  w.adapters = std::move(adapters);
  uint32_t id = 1;
  for (auto& o : outputs) {
    o.id = id++;
    // An output that is not presenting stays at the present number its refresh rate gives for the
    // manual clock's current time.
    if (!o.presenting()) o.frozen_present = winsim::latest_present(winsim::DisplayOutput{.refresh_hz = o.refresh_hz}, clock_.mono_now()).n;
    w.outputs.push_back(o);
  }
  w.next_output_id = id;
  ASSERT_TRUE(winsim::set_display_world(w).ok());
}

// Line counts taken before this call no longer fit sink_.
void CaptureTest::fresh_log() {
  sink_ = std::make_shared<log::MemorySink>();
  log::uninstall_for_tests();
  log::install(sink_);
}

// Cuts through the first "Z ", the end of the timestamp; a line without it is kept whole. There is
// one entry per sink line, even if empty, so callers can drop the first n by count.
std::vector<std::string> CaptureTest::lines() {
  std::vector<std::string> out;
  for (std::string l : sink_->lines()) {
    const auto z = l.find("Z ");
    if (z != std::string::npos) l = l.substr(z + 2);
    while (!l.empty() && l.front() == ' ') l.erase(l.begin());
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    out.push_back(l);
  }
  return out;
}

std::vector<std::string> CaptureTest::lines_containing(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace kv::capture::test
