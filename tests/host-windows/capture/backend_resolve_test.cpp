/*
 * Builds simulated display worlds, resolves a capture backend or creates a D3D11 device in them,
 * and compares the result, the log and the error text with tables. A backend that resolves must
 * also deliver a frame, so a right name alone is not enough. Environment variables, the secure
 * desktop, fault rules and the log outlast a table row, so each loop resets the state its rows
 * depend on and looks just at the log lines added since.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host-windows/capture/capture_backend.hpp"
#include "host-windows/capture/wgc.hpp"
#include "platform/win/d3d11_video.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/capture/capture_fixture.hpp"

namespace kv::capture::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using win::ComPtr;

// The level and target belong to the prefix, so a decision logged at another level is not counted.
// What follows the prefix is compared whole with a row's `decision`.
constexpr const char* kDecision = "INFO kelvara_host_windows::capture: [KL-HOST-CAPTURE] capture-backend ";

// What the simulated machine refuses. BorderFixed refuses nothing: WGC still resolves there, but
// as ResolvedWithBorder, because the border cannot be switched off.
enum class Machine { DxgiWorks, DuplicateRefused, WgcUnsupported, WgcLocalSystem, BothRefused, BorderFixed };

class CaptureBackendResolve : public CaptureTest {
 protected:
  // Builds a new world first, which puts the WGC flags back to their defaults, then switches on
  // what `m` refuses. It does not undo the secure desktop or the process user of an earlier call;
  // the caller does that.
  void machine(Machine m) {
    make_world({winsim::DisplayAdapter{"Kelvara Simulated GPU", 0x1234, true, false}},
               {sim_output(kDisplay1, 320, 180)});
    // The secure desktop makes duplication fail with 0x80070005. Running as SYSTEM makes WGC fail
    // with the same code, so BothRefused needs both switches.
    if (m == Machine::DuplicateRefused || m == Machine::BothRefused) {
      ASSERT_TRUE(winsim::set_secure_desktop(true).ok());
    }
    if (m == Machine::WgcLocalSystem || m == Machine::BothRefused) set_env("WINSIM_PROCESS_USER", "SYSTEM");
    if (m == Machine::WgcUnsupported || m == Machine::BorderFixed) {
      ASSERT_TRUE(winsim::change_display_world([m](winsim::DisplayWorld& w) {
                    if (m == Machine::WgcUnsupported) w.wgc_supported = false;
                    else w.wgc_border_toggle = false;
                    return Status();
                  }).ok());
    }
  }
};

// An unset, empty, "auto" or unknown override tries DXGI first and falls back to WGC when DXGI
// fails. A recognised name tries that backend alone and reports the other as skipped, with no
// fallback.
TEST_F(CaptureBackendResolve, OverrideAndMachineTable) {
  struct Case {
    const char* env;  // nullptr: unset
    Machine machine;
    const char* chosen;  // nullptr: none resolved
    // The log text after kDecision. wgc_err is present just when WGC did not resolve, and dxgi_err
    // just when dxgi_ok is false. The override appears as it was given, so " DXGI " keeps its
    // spaces, while an unset or empty one appears as auto.
    const char* decision;
    // Set exactly when `chosen` is null. It names both backends, including one that was skipped.
    const char* error;
  };
  // In the first four rows DXGI works, so WGC is not probed and its state cannot matter:
  // WgcLocalSystem and WgcUnsupported give the same outcome as a machine without faults.
  const Case cases[] = {
      {nullptr, Machine::DxgiWorks, "dxgi",
       "chosen=Some(\"dxgi\") override=auto wgc=Unavailable wgc_err=not probed (dxgi ok) dxgi_ok=true", nullptr},
      {"", Machine::DxgiWorks, "dxgi",
       "chosen=Some(\"dxgi\") override=auto wgc=Unavailable wgc_err=not probed (dxgi ok) dxgi_ok=true", nullptr},
      {"auto", Machine::WgcLocalSystem, "dxgi",
       "chosen=Some(\"dxgi\") override=auto wgc=Unavailable wgc_err=not probed (dxgi ok) dxgi_ok=true", nullptr},
      {"d3d", Machine::WgcUnsupported, "dxgi",
       "chosen=Some(\"dxgi\") override=d3d wgc=Unavailable wgc_err=not probed (dxgi ok) dxgi_ok=true", nullptr},
      {" DXGI ", Machine::DxgiWorks, "dxgi",
       "chosen=Some(\"dxgi\") override= DXGI  wgc=Unavailable wgc_err=skipped by override dxgi_ok=true", nullptr},
      {"Wgc", Machine::DxgiWorks, "wgc",
       "chosen=Some(\"wgc\") override=Wgc wgc=ResolvedBorderless dxgi_ok=false dxgi_err=skipped by override", nullptr},
      {"Wgc", Machine::BorderFixed, "wgc",
       "chosen=Some(\"wgc\") override=Wgc wgc=ResolvedWithBorder dxgi_ok=false dxgi_err=skipped by override", nullptr},
      {nullptr, Machine::DuplicateRefused, "wgc",
       "chosen=Some(\"wgc\") override=auto wgc=ResolvedBorderless dxgi_ok=false dxgi_err=Access is denied. (0x80070005)",
       nullptr},
      {" DXGI ", Machine::DuplicateRefused, nullptr,
       "chosen=None override= DXGI  wgc=Unavailable wgc_err=skipped by override dxgi_ok=false dxgi_err=Access is "
       "denied. (0x80070005)",
       "no capture backend could be resolved (wgc: skipped by override; dxgi: Access is denied. (0x80070005))"},
      {"Wgc", Machine::WgcUnsupported, nullptr,
       "chosen=None override=Wgc wgc=Unavailable wgc_err=Windows.Graphics.Capture is not supported on this OS build "
       "dxgi_ok=false dxgi_err=skipped by override",
       "no capture backend could be resolved (wgc: Windows.Graphics.Capture is not supported on this OS build; dxgi: "
       "skipped by override)"},
      {"Wgc", Machine::WgcLocalSystem, nullptr,
       "chosen=None override=Wgc wgc=Unavailable wgc_err=Access is denied. (0x80070005) dxgi_ok=false "
       "dxgi_err=skipped by override",
       "no capture backend could be resolved (wgc: Access is denied. (0x80070005); dxgi: skipped by override)"},
      {"d3d", Machine::BothRefused, nullptr,
       "chosen=None override=d3d wgc=Unavailable wgc_err=Access is denied. (0x80070005) dxgi_ok=false "
       "dxgi_err=Access is denied. (0x80070005)",
       "no capture backend could be resolved (wgc: Access is denied. (0x80070005); dxgi: Access is denied. "
       "(0x80070005))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("env=") + (c.env ? "'" + std::string(c.env) + "'" : "unset") + " " + c.decision);
    // Undoes what machine() may have set in the row before. If the SYSTEM user of the third row
    // stayed, the later "Wgc" row on DxgiWorks would end in access denied instead of a backend.
    set_env("WINSIM_PROCESS_USER", nullptr);
    ASSERT_TRUE(winsim::set_secure_desktop(false).ok());
    set_env("KELVARA_CAPTURE_BACKEND", c.env);
    machine(c.machine);
    SimCaptureOutputs outputs;
    // Taken after the world is built, so that the slice below starts with the resolver's own
    // lines. lines() gives one entry for each sink line, which lets this count serve as an index
    // into its result.
    const size_t before = sink_->lines().size();
    auto backend = resolve_capture_backend(outputs);
    std::vector<std::string> logged = lines();
    logged.erase(logged.begin(), logged.begin() + before);
    std::vector<std::string> decisions;
    // logged.size() stands for "not found". A missing geometry line would therefore still compare
    // as later than the decision; the count of geometry_checks is what proves that the check ran.
    size_t decision_at = logged.size(), geometry_at = logged.size();
    for (size_t i = 0; i < logged.size(); ++i) {
      if (logged[i].rfind(kDecision, 0) == 0) {
        decisions.push_back(logged[i].substr(std::string(kDecision).size()));
        decision_at = i;
      }
      if (logged[i].find("geometry-units") != std::string::npos) geometry_at = i;
    }
    // Exactly one decision line per call, also when no backend resolves.
    EXPECT_THAT(decisions, ElementsAre(c.decision));
    // The geometry check follows the decision whatever it was.
    ASSERT_EQ(outputs.geometry_checks.size(), 1u);
    EXPECT_GT(geometry_at, decision_at);
    if (c.chosen) {
      ASSERT_TRUE(backend.ok()) << backend.error().one_line();
      EXPECT_EQ((*backend)->name(), c.chosen);
      AcquireOutcome frame = (*backend)->acquire(200ms);
      EXPECT_EQ(frame.kind, AcquireOutcome::Kind::Frame) << frame.failure;
      (*backend)->release_frame();
    } else {
      ASSERT_FALSE(backend.ok());
      EXPECT_EQ(backend.error().one_line(), c.error);
    }
  }
}

// Trimming takes the no-break space U+00A0 as well as ASCII blanks, but just at the ends: "w gc"
// is not wgc. The whole word must match, so "dxgi1" is not dxgi, and an unknown word means Auto
// rather than an error.
TEST_F(CaptureBackendResolve, OverrideParsingTrimsAndIgnoresCase) {
  EXPECT_EQ(parse_capture_backend_override(" DXGI "), CaptureBackendChoice::Dxgi);
  EXPECT_EQ(parse_capture_backend_override("\u00a0wgc\t"), CaptureBackendChoice::Wgc);
  EXPECT_EQ(parse_capture_backend_override("Wgc"), CaptureBackendChoice::Wgc);
  for (const char* other : {"auto", "d3d", "", "dxgi1", "w gc"})
    EXPECT_EQ(parse_capture_backend_override(other), CaptureBackendChoice::Auto) << other;
  // The numbers are DXGI_MODE_ROTATION values, where 0 is unspecified and 1 is identity. A value
  // outside the enumeration, such as 9, also counts as unrotated.
  EXPECT_EQ(rotation_from_dxgi(0), CaptureRotation::Identity);
  EXPECT_EQ(rotation_from_dxgi(1), CaptureRotation::Identity);
  EXPECT_EQ(rotation_from_dxgi(2), CaptureRotation::Rotate90);
  EXPECT_EQ(rotation_from_dxgi(3), CaptureRotation::Rotate180);
  EXPECT_EQ(rotation_from_dxgi(4), CaptureRotation::Rotate270);
  EXPECT_EQ(rotation_from_dxgi(9), CaptureRotation::Identity);
}

class CaptureDevice : public CaptureTest {};

// An adapter that rejects the VIDEO_SUPPORT flag still yields a device, through a second call
// without the flag. The log must hold exactly the two lines in this order, each naming the
// caller's prefix.
TEST_F(CaptureDevice, AdapterWithoutVideoSupportRetriesAndWarns) {
  for (const char* prefix : {"dxgi", "wgc"}) {
    SCOPED_TRACE(prefix);
    make_world({winsim::DisplayAdapter{"Plain GPU", 1, false, false}}, {sim_output(kDisplay1, 160, 90)});
    const size_t before = sink_->lines().size();
    auto created = create_capture_device(nullptr, prefix);
    ASSERT_TRUE(created.ok()) << created.error().one_line();
    auto logged = lines();
    logged.erase(logged.begin(), logged.begin() + before);
    const std::string p(prefix);
    EXPECT_THAT(logged,
                ElementsAre("INFO KL-HOST-CAPTURE: " + p +
                                " D3D11CreateDevice rejected VIDEO_SUPPORT (The requested functionality is not "
                                "supported by the device or the driver. (0x887A0004)) — retrying without it",
                            "WARN KL-HOST-CAPTURE: " + p +
                                " D3D11 device created WITHOUT video support — the ABR resolution ladder cannot scale "
                                "on this device and will stream native"));
    // The missing support can be seen on the device itself: the video interfaces answer
    // E_NOINTERFACE.
    ComPtr<win::ID3D11VideoDevice> video;
    EXPECT_EQ(created->device.as(&video), win::E_NOINTERFACE);
    ComPtr<win::ID3D11VideoContext> video_context;
    EXPECT_EQ(created->context.as(&video_context), win::E_NOINTERFACE);
  }
  // With video support: one call, no log, the video interfaces answer.
  make_world({winsim::DisplayAdapter{"Video GPU", 1, true, false}}, {sim_output(kDisplay1, 160, 90)});
  const size_t before = sink_->lines().size();
  auto created = create_capture_device(nullptr, "dxgi");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(sink_->lines().size(), before);
  ComPtr<win::ID3D11VideoDevice> video;
  EXPECT_EQ(created->device.as(&video), win::S_OK);
  ComPtr<win::ID3D11VideoContext> video_context;
  EXPECT_EQ(created->context.as(&video_context), win::S_OK);
  ComPtr<win::ID3D11Multithread> multithread;
  ASSERT_EQ(created->context.as(&multithread), win::S_OK);
  // SetMultithreadProtected returns the previous setting, so FALSE here shows that
  // create_capture_device leaves the protection off.
  EXPECT_EQ(multithread->SetMultithreadProtected(win::TRUE), win::FALSE);
  EXPECT_EQ(multithread->GetMultithreadProtected(), win::TRUE);
}

// A failing HRESULT leads to one retry without video support. A call that succeeds but hands back
// a null device or context is an error at once, with no retry. In these rows the null errors carry
// a prefix for wgc and none for dxgi.
TEST_F(CaptureDevice, FaultTable) {
  struct Case {
    std::vector<winsim::FaultRule> rules;
    const char* prefix;
    const char* error;  // nullptr: created
    bool retried;
  };
  // The last two rows differ just in the fifth field of the rule: with 0 the error hits the retry
  // as well, with 1 the second call gets through and the device is created.
  const Case cases[] = {
      {{{"D3D11CreateDevice", "", 0, 1, 0, "null"}}, "dxgi", "D3D11CreateDevice returned a null device", false},
      {{{"D3D11CreateDevice", "", 0, 1, 0, "null"}}, "wgc", "wgc D3D11CreateDevice returned a null device", false},
      // Neither a device nor a context: the missing device is reported.
      {{{"D3D11CreateDevice", "", 0, 1, 0, "null"}, {"D3D11CreateDevice.ImmediateContext", "", 0, 1, 0, "null"}},
       "dxgi", "D3D11CreateDevice returned a null device", false},
      {{{"D3D11CreateDevice.ImmediateContext", "", 0, 1, 0, "null"}}, "dxgi",
       "D3D11CreateDevice returned a null context", false},
      {{{"D3D11CreateDevice.ImmediateContext", "", 0, 1, 0, "null"}}, "wgc",
       "wgc D3D11CreateDevice returned a null context", false},
      {{{"D3D11CreateDevice", "", 0x80004005u, 1, 0}}, "dxgi", "Unspecified error (0x80004005)", true},
      {{{"D3D11CreateDevice", "", 0x80004005u, 1, 1}}, "dxgi", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "created on retry");
    make_world({winsim::DisplayAdapter{"Kelvara Simulated GPU", 1, true, false}}, {sim_output(kDisplay1, 160, 90)});
    // A rule or a hit count left from the row before would change which create call fails in this
    // one.
    ASSERT_TRUE(winsim::clear_fault_rules().ok());
    winsim::reset_fault_counters();
    for (const auto& r : c.rules) ASSERT_TRUE(winsim::add_fault_rule(r).ok());
    // The log runs on through the table, so the retry line is counted as a difference: the sixth
    // row goes from 0 to 1 and the seventh from 1 to 2.
    const size_t before = lines_containing("retrying without it").size();
    auto created = create_capture_device(nullptr, c.prefix);
    if (c.error) {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().one_line(), c.error);
    } else {
      EXPECT_TRUE(created.ok());
    }
    EXPECT_EQ(lines_containing("retrying without it").size(), before + (c.retried ? 1 : 0));
  }
  ASSERT_TRUE(winsim::clear_fault_rules().ok());
}

}  // namespace
}  // namespace kv::capture::test
