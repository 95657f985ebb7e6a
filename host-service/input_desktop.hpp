// The input desktop and the secure desktops: the helper's threads follow the current input
// desktop (the user's desktop, the Winlogon lock and sign-in screens, the UAC consent
// prompt) so that injected input reaches it, and its kind steers the input guard, the
// secure attention request, the video source and the secure-desktop state message the
// viewer gets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/channel.hpp"
#include "host-core/session/input_injector.hpp"
#include "host-runtime/helper_hooks.hpp"
#include "host-runtime/worker_pipes.hpp"
#include "host-service/desktop_kind.hpp"
#include "platform/base/error.hpp"
#include "platform/win/desktop.hpp"

namespace kv::service {

inline constexpr std::string_view kDesktopTarget = "kelvara_host_service::secure_desktop";
inline constexpr std::chrono::milliseconds kFollowerPeriod{250};
inline constexpr std::string_view kUnknownDesktop = "<unknown>";
inline constexpr std::string_view kOpenInputDesktopContext =
    "OpenInputDesktop(current input desktop) — needs SYSTEM in the console session";

// An owned desktop handle: CloseDesktop on drop (null skipped, a failing close ignored).
class OwnedDesktop {
 public:
  OwnedDesktop() = default;
  explicit OwnedDesktop(win::HDESK h) : h_(h) {}
  OwnedDesktop(OwnedDesktop&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  OwnedDesktop& operator=(OwnedDesktop&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  OwnedDesktop(const OwnedDesktop&) = delete;
  OwnedDesktop& operator=(const OwnedDesktop&) = delete;
  ~OwnedDesktop() { reset(); }
  win::HDESK get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(win::HDESK h = nullptr);

 private:
  win::HDESK h_ = nullptr;
};

// OpenInputDesktop(0, FALSE, GENERIC_ALL).
Result<OwnedDesktop> open_input_desktop();
// GetUserObjectInformationW(UOI_NAME) into 256 UTF-16 units.
Result<std::string> desktop_object_name(win::HDESK desktop);
// The session's user name, trimmed of white space; none when the call fails or the name
// is empty. A user is logged on to a session exactly when this gives a name.
std::optional<std::string> query_session_user_name(uint32_t session);
// The name in the units WTSQuerySessionInformationW gave: invalid UTF-16 reads as empty,
// white space is trimmed, and an empty name is none.
std::optional<std::string> session_user_name_from(std::u16string_view units);
// Whether consent.exe runs in the active console session; a snapshot that cannot be
// taken or read counts as a running prompt.
bool detect_uac_consent_active();
// Consent first, then the Winlogon desktop (its 8-byte name, any letter case), else the
// ordinary desktop.
DesktopKind classify_desktop_kind(std::string_view name, bool has_user, bool consent_active);
// Equal byte lengths and equal bytes under ASCII case folding.
bool same_desktop_name(std::string_view a, std::string_view b);

// The capture-thread attach hook: attaches the calling thread to the input desktop and
// keeps the handle in the thread's own slot. Failures are logged.
void attach_thread_to_input_desktop();
// Puts the handle into the calling thread's slot, closing the one it held.
void swap_thread_desktop_handle(OwnedDesktop desktop);

// The secure attention request: refused on the UAC consent desktop, else SendSAS(FALSE).
void send_secure_attention(const KindCell& kind);

// The input-desktop follower: one tick every 250 ms on the helper's thread.
class InputDesktopFollower {
 public:
  using ControlFrameSender = async::Sender<runtime::FrameBytes>;
  InputDesktopFollower(std::string name, OwnedDesktop desktop, uint32_t session, DesktopKind kind, KindCell cell,
                       std::shared_ptr<runtime::VideoSource> video, std::shared_ptr<runtime::WorkerPipes> pipes,
                       ControlFrameSender control);
  void tick();
  const std::string& desktop_name() const { return name_; }
  DesktopKind kind() const { return kind_; }

 private:
  DesktopKind work_out_kind(std::string_view name) const;
  void publish(DesktopKind kind);

  std::string name_;
  OwnedDesktop desktop_;
  uint32_t session_;
  DesktopKind kind_;
  KindCell cell_;
  std::shared_ptr<runtime::VideoSource> video_;
  std::shared_ptr<runtime::WorkerPipes> pipes_;
  ControlFrameSender control_;
  // The failure last logged for OpenInputDesktop, and for a switch's SetThreadDesktop: a
  // condition is logged once until it clears or changes.
  std::optional<std::string> open_failure_;
  std::optional<std::string> switch_failure_;
};

// Wire key code to Windows virtual key (the injector's key table, keymap::mac_keycode_to_vk).
using KeyToVk = std::function<uint16_t(uint16_t wire_code)>;
inline constexpr uint16_t kVkReturn = 13;

inline constexpr uint32_t kEnterCapPerVisit = 5;
inline constexpr uint32_t kEnterCapPerSession = 20;
inline constexpr std::string_view kCredentialRateLimited =
    "credential injection rate-limited: sign-in attempt cap reached this session";
inline constexpr std::string_view kUacInputRefused =
    "input refused on the UAC consent secure desktop (contract §Security)";

// Limits Enter presses on the sign-in desktops (5 per stay, 20 for the guard's life) and
// refuses all input on the UAC consent desktop.
class SecureDesktopInputGuard final : public session::InputInjector {
 public:
  SecureDesktopInputGuard(std::unique_ptr<session::InputInjector> inner, KindCell cell, KeyToVk key_to_vk);
  session::InjectStatus key_event(const proto::KeyEvent& event) override;
  session::InjectStatus mouse_event(const proto::MouseEvent& event) override;
  session::InjectStatus release_held_keys() override { return inner_->release_held_keys(); }
  session::InjectStatus wake_jiggle() override { return inner_->wake_jiggle(); }

 private:
  DesktopKind observe();

  std::unique_ptr<session::InputInjector> inner_;
  KindCell cell_;
  KeyToVk key_to_vk_;
  uint32_t cap_per_visit_ = kEnterCapPerVisit;
  uint32_t cap_per_session_ = kEnterCapPerSession;
  uint32_t visit_count_ = 0;
  uint32_t session_count_ = 0;
  uint8_t last_kind_;
};

}  // namespace kv::service
