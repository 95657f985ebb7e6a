/*
 * Decides which capture backend a capture thread will use, and holds the Direct3D device creation
 * and small conversions that the backends share. resolve_capture_backend reads the override, tries
 * DXGI, and tries WGC if DXGI failed or the override asks for it. Both outcomes go into one log
 * line, and ownership of the chosen backend passes to the caller.
 */
#include "host-windows/capture/capture_backend.hpp"

#include <cstdio>
#include <cstdlib>

#include "host-windows/capture/dxgi.hpp"
#include "host-windows/capture/wgc.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"

namespace kv::capture {

using win::ComPtr;

// The caller's texture reference is moved in, not added to, so the outcome becomes its owner.
AcquireOutcome AcquireOutcome::frame(ComPtr<win::ID3D11Texture2D> texture, int64_t timestamp, bool timestamp_us) {
  AcquireOutcome o;
  o.kind = Kind::Frame;
  o.texture = std::move(texture);
  o.timestamp = timestamp;
  o.timestamp_us = timestamp_us;
  return o;
}

AcquireOutcome AcquireOutcome::idle() { return AcquireOutcome{}; }

AcquireOutcome AcquireOutcome::failed(std::string text) {
  AcquireOutcome o;
  o.kind = Kind::Failed;
  o.failure = std::move(text);
  return o;
}

std::string_view rotation_name(CaptureRotation rotation) {
  switch (rotation) {
    case CaptureRotation::Identity: return "Identity";
    case CaptureRotation::Rotate90: return "Rotate90";
    case CaptureRotation::Rotate180: return "Rotate180";
    case CaptureRotation::Rotate270: return "Rotate270";
  }
  // Reached only if the value is none of the enumerators, for instance after a cast from a raw
  // integer.
  return "Identity";
}

CaptureRotation rotation_from_dxgi(uint32_t dxgi_rotation) {
  switch (dxgi_rotation) {
    case win::DXGI_MODE_ROTATION_ROTATE90: return CaptureRotation::Rotate90;
    case win::DXGI_MODE_ROTATION_ROTATE180: return CaptureRotation::Rotate180;
    case win::DXGI_MODE_ROTATION_ROTATE270: return CaptureRotation::Rotate270;
    default: return CaptureRotation::Identity;
  }
}

CaptureBackendChoice parse_capture_backend_override(std::string_view text) {
  std::string t(trim_white_space(text));
  // Lower-cases A to Z by hand, so the result does not depend on the locale: " WGC " ends up as
  // "wgc".
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "dxgi") return CaptureBackendChoice::Dxgi;
  if (t == "wgc") return CaptureBackendChoice::Wgc;
  return CaptureBackendChoice::Auto;
}

std::string_view wgc_resolve_state_name(WgcResolveState state) {
  switch (state) {
    case WgcResolveState::Unavailable: return "Unavailable";
    case WgcResolveState::ResolvedBorderless: return "ResolvedBorderless";
    case WgcResolveState::ResolvedWithBorder: return "ResolvedWithBorder";
  }
  return "Unavailable";
}

Error platform_error(win::HRESULT hr) { return Error::hresult(static_cast<uint32_t>(hr)); }

void capture_panic(const char* text) {
  std::fprintf(stderr, "panic: %s\n", text);
  // Flushed explicitly because abort need not write out buffered streams.
  std::fflush(stderr);
  std::abort();
}

Result<CaptureDevice> create_capture_device(win::IDXGIAdapter* adapter, std::string_view prefix) {
  const std::string p(prefix);
  // Direct3D demands the unknown driver type when an adapter is passed; naming the hardware type
  // together with an adapter makes the call fail.
  const win::D3D_DRIVER_TYPE type = adapter ? win::D3D_DRIVER_TYPE_UNKNOWN : win::D3D_DRIVER_TYPE_HARDWARE;
  CaptureDevice out;
  win::D3D_FEATURE_LEVEL level{};
  win::HRESULT hr = win::D3D11CreateDevice(
      adapter, type, nullptr, win::D3D11_CREATE_DEVICE_BGRA_SUPPORT | win::D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr,
      0, win::D3D11_SDK_VERSION, out.device.put(), &level, out.context.put());
  // Any failure leads to the second attempt, not just one caused by the video flag. If that fails
  // as well, its error is the one returned.
  if (win::FAILED(hr)) {
    KV_INFO(kCaptureTarget, p + " D3D11CreateDevice rejected VIDEO_SUPPORT (" + platform_error(hr).one_line() +
                                ") — retrying without it");
    hr = win::D3D11CreateDevice(adapter, type, nullptr, win::D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                win::D3D11_SDK_VERSION, out.device.put(), &level, out.context.put());
    if (win::FAILED(hr)) return platform_error(hr);
    KV_WARN(kCaptureTarget, p + " D3D11 device created WITHOUT video support — the ABR resolution ladder cannot "
                                "scale on this device and will stream native");
  }
  // The null-object errors carry the prefix for "wgc" but not for "dxgi", whereas the log lines
  // above carry it for both.
  const std::string lead = p == "dxgi" ? "" : p + " ";
  if (!out.device) return Error(lead + "D3D11CreateDevice returned a null device");
  if (!out.context) return Error(lead + "D3D11CreateDevice returned a null context");
  return out;
}

namespace {

std::string read_env_text(const char* name) {
  auto v = win::get_environment_variable(name);
  // An unset variable and one that is not valid UTF-8 both read as empty, which the parser turns
  // into the automatic choice.
  if (!v || !utf8_valid(*v)) return {};
  return *v;
}

}  // namespace

Result<std::unique_ptr<CaptureBackend>> resolve_capture_backend(CaptureOutputs& outputs) {
  const std::string raw = read_env_text("KELVARA_CAPTURE_BACKEND");
  const CaptureBackendChoice choice = parse_capture_backend_override(raw);

  auto dxgi = std::make_unique<DxgiCapture>(outputs);
  bool dxgi_ok = false;
  std::optional<std::string> dxgi_err;
  // A skipped backend still gets an error text, so the log line and the final error can say why it
  // was not used.
  if (choice == CaptureBackendChoice::Wgc) {
    dxgi_err = "skipped by override";
  } else if (auto st = dxgi->resolve(); st) {
    dxgi_ok = true;
  } else {
    dxgi_err = st.error().one_line();
  }

  auto wgc = std::make_unique<WgcCapture>(outputs);
  bool wgc_ok = false;
  std::optional<std::string> wgc_err;
  WgcResolveState state = WgcResolveState::Unavailable;
  if (choice == CaptureBackendChoice::Dxgi) {
    wgc_err = "skipped by override";
  } else if (choice == CaptureBackendChoice::Auto && dxgi_ok) {
    // In automatic mode a working DXGI settles the matter, so WGC is not resolved at all.
    wgc_err = "not probed (dxgi ok)";
  } else if (auto st = wgc->resolve(); st) {
    wgc_ok = true;
    state = wgc->borderless() ? WgcResolveState::ResolvedBorderless : WgcResolveState::ResolvedWithBorder;
  } else {
    wgc_err = st.error().one_line();
  }

  // An explicit override has no fallback: with "wgc" requested and WGC failing, chosen stays null.
  // The backend that was not moved out is destroyed on return.
  std::unique_ptr<CaptureBackend> chosen;
  switch (choice) {
    case CaptureBackendChoice::Wgc:
      if (wgc_ok) chosen = std::move(wgc);
      break;
    case CaptureBackendChoice::Dxgi:
      if (dxgi_ok) chosen = std::move(dxgi);
      break;
    case CaptureBackendChoice::Auto:
      if (dxgi_ok) chosen = std::move(dxgi);
      else if (wgc_ok) chosen = std::move(wgc);
      break;
  }

  std::string line = "[KL-HOST-CAPTURE] capture-backend chosen=";
  line += chosen ? "Some(\"" + std::string(chosen->name()) + "\")" : std::string("None");
  // Logs the raw text instead of the parsed choice, so a misspelt override shows up here even
  // though it was handled as automatic.
  line += " override=" + (raw.empty() ? std::string("auto") : raw);
  line += " wgc=" + std::string(wgc_resolve_state_name(state));
  if (wgc_err) line += " wgc_err=" + *wgc_err;
  line += std::string(" dxgi_ok=") + (dxgi_ok ? "true" : "false");
  if (dxgi_err) line += " dxgi_err=" + *dxgi_err;
  KV_INFO(kCaptureModule, line);

  // Placed ahead of the null check so that the geometry is checked even when no backend resolved.
  const auto [width, height] = outputs.capture_extent();
  outputs.check_geometry_units(width, height);

  // Whenever nothing was chosen, both error texts are set, each holding a failure or a skip note.
  if (!chosen)
    return Error("no capture backend could be resolved (wgc: " + wgc_err.value_or("") +
                 "; dxgi: " + dxgi_err.value_or("") + ")");
  return chosen;
}

}  // namespace kv::capture
