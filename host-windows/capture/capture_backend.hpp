// The capture backends: the interface the capture loop drives, what one acquisition gives,
// the Direct3D device both backends create, and the choice of backend at thread start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host-windows/capture/capture_outputs.hpp"
#include "platform/base/error.hpp"
#include "platform/win/d3d11.hpp"
#include "platform/win/dxgi.hpp"

namespace kv::capture {

// Log target of the backends' lines.
inline constexpr const char* kCaptureTarget = "KL-HOST-CAPTURE";
// Log target of this module's own lines (the decision line).
inline constexpr const char* kCaptureModule = "kelvara_host_windows::capture";

enum class CaptureRotation : uint8_t { Identity = 0, Rotate90 = 1, Rotate180 = 2, Rotate270 = 3 };
std::string_view rotation_name(CaptureRotation rotation);
// DXGI_MODE_ROTATION 2, 3, 4 are the quarter turns; 0 (unspecified), 1 and anything else
// are Identity.
CaptureRotation rotation_from_dxgi(uint32_t dxgi_rotation);

// The result of one acquisition.
struct AcquireOutcome {
  enum class Kind { Frame, Idle, Failed };
  Kind kind = Kind::Idle;
  // Frame: the desktop image (B8G8R8A8) on the backend's device, one reference owned here.
  win::ComPtr<win::ID3D11Texture2D> texture;
  // Frame: when the desktop presented it; 0 when unknown. `timestamp_us` set: microseconds
  // on the performance-counter time base; clear: raw performance-counter ticks.
  int64_t timestamp = 0;
  bool timestamp_us = false;
  // Failed: what went wrong.
  std::string failure;

  static AcquireOutcome frame(win::ComPtr<win::ID3D11Texture2D> texture, int64_t timestamp, bool timestamp_us);
  static AcquireOutcome idle();
  static AcquireOutcome failed(std::string text);
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual std::string_view name() const = 0;
  virtual std::optional<std::string> target_name() const = 0;
  virtual Status resolve() = 0;
  virtual Status rebuild() = 0;
  virtual AcquireOutcome acquire(std::chrono::nanoseconds timeout) = 0;
  virtual void release_frame() = 0;
  virtual bool release_after_copy() const = 0;
  // Before a successful resolve this is a broken invariant: the process stops with
  // "device before resolve" or "context before resolve".
  virtual std::pair<win::ComPtr<win::ID3D11Device>, win::ComPtr<win::ID3D11DeviceContext>> device_and_context()
      const = 0;
  virtual std::pair<uint32_t, uint32_t> extent() const = 0;
  virtual CaptureRotation rotation() const = 0;
};

// KELVARA_CAPTURE_BACKEND, trimmed of white space and ASCII-lower-cased: "dxgi", "wgc",
// anything else automatic.
enum class CaptureBackendChoice { Wgc, Dxgi, Auto };
CaptureBackendChoice parse_capture_backend_override(std::string_view text);

// How the WGC attempt of one resolution ended (logged only).
enum class WgcResolveState { Unavailable, ResolvedBorderless, ResolvedWithBorder };
std::string_view wgc_resolve_state_name(WgcResolveState state);

// An operating-system HRESULT as an error: its system message and the code, "message
// (0x887A0026)", or the code alone without a message.
Error platform_error(win::HRESULT hr);

// The device and immediate context both backends create: on `adapter` (driver type
// unknown) or the default adapter (hardware), with BGRA and video support, falling back to
// BGRA alone. `prefix` ("dxgi" or "wgc") starts the log lines.
struct CaptureDevice {
  win::ComPtr<win::ID3D11Device> device;
  win::ComPtr<win::ID3D11DeviceContext> context;
};
Result<CaptureDevice> create_capture_device(win::IDXGIAdapter* adapter, std::string_view prefix);

// Picks the backend for a capture thread: the KELVARA_CAPTURE_BACKEND override and what
// resolves on this machine; logs the decision and checks the geometry units either way.
Result<std::unique_ptr<CaptureBackend>> resolve_capture_backend(CaptureOutputs& outputs);

// Stops the process on a broken invariant.
[[noreturn]] void capture_panic(const char* text);

}  // namespace kv::capture
