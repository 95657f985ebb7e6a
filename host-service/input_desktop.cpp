/*
 * Tracks which Windows desktop is receiving input and classifies it as ordinary, locked, login
 * screen or UAC consent. InputDesktopFollower::tick compares the current input desktop with the
 * one its thread holds, re-attaches after a switch and publishes the resulting kind. The kind goes
 * into a shared KindCell, which SecureDesktopInputGuard reads before injecting input and
 * send_secure_attention reads before raising SAS. The same publish step updates the video source
 * and offers a control message to the peer. A desktop handle has to stay open while its thread is
 * attached, so old handles are released only after SetThreadDesktop has succeeded.
 */
#include "host-service/input_desktop.hpp"

#include <cstring>

#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/tlhelp32.hpp"
#include "platform/win/wtsapi.hpp"
#include "proto/notices.hpp"

namespace kv::service {

namespace {

Error last_error(std::string context) { return Error::os(win::GetLastError()).context(std::move(context)); }

// WTSGetActiveConsoleSessionId returns this value when no session is attached to the console, for
// instance while one is being connected or disconnected.
constexpr win::DWORD kInputDesktopNoConsoleSession = 0xFFFFFFFF;

// The thread desktop slot: a handle per thread, closed when the thread ends.
thread_local OwnedDesktop t_thread_desktop;

}  // namespace

std::string_view desktop_kind_name(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::Locked: return "Locked";
    case DesktopKind::LoginScreen: return "LoginScreen";
    case DesktopKind::UacSecure: return "UacSecure";
    default: return "ActiveDesktop";
  }
}

// Takes ownership of h and closes the handle held before, so h must not be the handle already
// held.
void OwnedDesktop::reset(win::HDESK h) {
  if (h_) (void)win::CloseDesktop(h_);
  h_ = h;
}

Result<OwnedDesktop> open_input_desktop() {
  win::HDESK h = win::OpenInputDesktop(0, win::FALSE, win::GENERIC_ALL);
  if (!h) return last_error(std::string(kOpenInputDesktopContext));
  return OwnedDesktop(h);
}

Result<std::string> desktop_object_name(win::HDESK desktop) {
  win::WCHAR buf[256];
  win::DWORD needed = 0;
  // The size is passed in bytes (512 for 256 units); a name that does not fit makes the call fail
  // instead of being cut short.
  if (!win::GetUserObjectInformationW(desktop, win::UOI_NAME, buf, sizeof buf, &needed))
    return last_error("GetUserObjectInformationW(UOI_NAME)");
  size_t n = 0;
  while (n < 256 && buf[n] != 0) ++n;
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

std::optional<std::string> query_session_user_name(uint32_t session) {
  win::LPWSTR buf = nullptr;
  win::DWORD bytes = 0;
  if (!win::WTSQuerySessionInformationW(win::WTS_CURRENT_SERVER_HANDLE, session, win::WTSUserName, &buf, &bytes))
    return std::nullopt;
  // The name is copied out before WTSFreeMemory releases the buffer that Windows allocated.
  auto name = session_user_name_from(std::u16string_view(reinterpret_cast<const char16_t*>(buf)));
  win::WTSFreeMemory(buf);
  return name;
}

// A session with nobody logged on reports an empty name, which becomes none here, as do blank
// names and invalid UTF-16. For example, " anna " gives "anna" and "  " gives none.
std::optional<std::string> session_user_name_from(std::u16string_view units) {
  const std::string name = utf16_to_utf8(units).value_or(std::string());
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Looks for a consent.exe process in the console session. When the process list cannot be read the
// answer is true, so an unknown state blocks input instead of letting it through.
bool detect_uac_consent_active() {
  const win::DWORD console = win::WTSGetActiveConsoleSessionId();
  if (console == kInputDesktopNoConsoleSession) return false;
  win::HANDLE snap = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
  if (snap == win::INVALID_HANDLE_VALUE) {
    KV_WARN(kDesktopTarget, "UAC consent detection failed; treating as consent-active (capture-only) — fail-safe",
            log::field("error", last_error("CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS)")));
    return true;
  }
  win::OwnedHandle owned(snap);
  win::PROCESSENTRY32W entry;
  std::memset(&entry, 0, sizeof entry);
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  if (!win::Process32FirstW(snap, &entry)) {
    KV_WARN(kDesktopTarget, "UAC consent detection failed; treating as consent-active (capture-only) — fail-safe",
            log::field("error", last_error("Process32FirstW")));
    return true;
  }
  do {
    size_t n = 0;
    while (n < win::MAX_PATH && entry.szExeFile[n] != 0) ++n;
    const std::string image =
        utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(entry.szExeFile), n));
    if (image.size() == 11 && ascii_iequals(image, "consent.exe")) {
      win::DWORD session = 0;
      // A prompt in another user's session does not count, and a process whose session cannot be
      // looked up, perhaps because it has just exited, is passed over.
      if (win::ProcessIdToSessionId(entry.th32ProcessID, &session) && session == console) return true;
    }
  } while (win::Process32NextW(snap, &entry));
  return false;
}

// Consent outranks the desktop name: "Winlogon" with a user is Locked, without one LoginScreen,
// but either becomes UacSecure while a prompt is up.
DesktopKind classify_desktop_kind(std::string_view name, bool has_user, bool consent_active) {
  if (consent_active) return DesktopKind::UacSecure;
  if (name.size() == 8 && ascii_iequals(name, "winlogon")) return has_user ? DesktopKind::Locked : DesktopKind::LoginScreen;
  return DesktopKind::ActiveDesktop;
}

bool same_desktop_name(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

// Call this only after SetThreadDesktop has moved the thread to the new desktop, since Windows
// refuses to close a desktop handle that a thread is still using.
void swap_thread_desktop_handle(OwnedDesktop desktop) { t_thread_desktop = std::move(desktop); }

void attach_thread_to_input_desktop() {
  KV_DEBUG(kDesktopTarget, "[KL-WEDGE] attach hook: calling OpenInputDesktop(current)");
  auto desktop = open_input_desktop();
  if (!desktop) {
    KV_WARN(kDesktopTarget, "OpenInputDesktop failed on the capture thread", log::field("error", desktop.error()));
    return;
  }
  KV_DEBUG(kDesktopTarget, "[KL-WEDGE] attach hook: OpenInputDesktop returned; calling SetThreadDesktop");
  // Windows refuses this call if the thread already owns windows or hooks on its current desktop.
  if (!win::SetThreadDesktop(desktop->get())) {
    KV_WARN(kDesktopTarget, "capture thread could not attach to the input desktop",
            log::field("error", last_error("SetThreadDesktop")));
    return;  // the handle closes with `desktop`
  }
  // The name is read while `desktop` still owns the handle, because the next line moves it away.
  const std::string name = desktop_object_name(desktop->get()).value_or(std::string(kUnknownDesktop));
  swap_thread_desktop_handle(std::move(*desktop));
  KV_INFO(kDesktopTarget, "capture thread attached to the input desktop", log::field("desktop", name));
}

void send_secure_attention(const KindCell& kind) {
  const DesktopKind k = read_kind(kind);
  if (k == DesktopKind::UacSecure) {
    KV_WARN(kDesktopTarget, "SAS refused on the UAC consent secure desktop (contract §Security)");
    return;
  }
  KV_INFO(kDesktopTarget, "MSG_REQUEST_SAS — firing SendSAS", log::field("state", desktop_kind_name(k)));
  // FALSE tells SendSAS that the caller is running as a service, not as the logged-on user.
  win::SendSAS(win::FALSE);
}

InputDesktopFollower::InputDesktopFollower(std::string name, OwnedDesktop desktop, uint32_t session, DesktopKind kind,
                                           KindCell cell, std::shared_ptr<runtime::VideoSource> video,
                                           std::shared_ptr<runtime::WorkerPipes> pipes, ControlFrameSender control)
    : name_(std::move(name)),
      desktop_(std::move(desktop)),
      session_(session),
      kind_(kind),
      cell_(std::move(cell)),
      video_(std::move(video)),
      pipes_(std::move(pipes)),
      control_(std::move(control)) {}

// The user is looked up in the followed session, whereas the consent scan goes by whichever
// session is on the console.
DesktopKind InputDesktopFollower::work_out_kind(std::string_view name) const {
  const bool has_user = query_session_user_name(session_).has_value();
  const bool consent = detect_uac_consent_active();
  return classify_desktop_kind(name, has_user, consent);
}

// The cell is stored before the message is offered, so the input guard already sees the new kind
// even if the message is dropped.
void InputDesktopFollower::publish(DesktopKind kind) {
  kind_ = kind;
  cell_->store(static_cast<uint8_t>(kind));
  if (video_) {
    // Video counts as available on the ordinary desktop alone; each of the other three kinds
    // clears the flag.
    video_->desktop_ok.store(kind == DesktopKind::ActiveDesktop);
    if (pipes_) pipes_->set_video_source(*video_);
  }
  // Offered without waiting: a full or closed channel drops the message; the next change
  // sends a fresh one.
  (void)control_.try_send(proto::encode_secure_desktop_state(static_cast<uint8_t>(kind), ""));
}

void InputDesktopFollower::tick() {
  auto opened = open_input_desktop();
  if (!opened) {
    // While the session is away from the console this fails on every tick: one line per
    // condition, not four a second.
    const std::string text = opened.error().one_line();
    if (open_failure_ != text) {
      KV_WARN(kDesktopTarget, "OpenInputDesktop(current) failed this tick", log::field("error", opened.error()));
      open_failure_ = text;
    }
    return;
  }
  // Forgetting the last failure lets the same error be logged again if it returns after a success.
  open_failure_.reset();
  OwnedDesktop fresh = std::move(*opened);
  const std::string name = desktop_object_name(fresh.get()).value_or(std::string(kUnknownDesktop));

  if (!same_desktop_name(name, name_)) {
    if (!win::SetThreadDesktop(fresh.get())) {
      const Error e = last_error("SetThreadDesktop");
      // The key joins the desktop name and the error, so a change in either gives a new log line
      // while an identical retry stays silent.
      const std::string condition = name + "\n" + e.one_line();
      if (switch_failure_ != condition) {
        KV_WARN(kDesktopTarget, "SetThreadDesktop on switch failed; retrying next tick", log::field("error", e),
                log::field("to", name));
        switch_failure_ = condition;
      }
      return;  // `fresh` closes; the next tick tries the switch again
    }
    switch_failure_.reset();
    const DesktopKind kind = work_out_kind(name);
    KV_INFO(kDesktopTarget, "input desktop switched; re-attached", log::field("from", name_), log::field("to", name),
            log::field("new_state", desktop_kind_name(kind)));
    // The thread is already on the new desktop, so the old handle is free to close. Had the switch
    // failed, desktop_ and name_ would be unchanged and the next tick would see the same
    // difference again.
    desktop_ = std::move(fresh);  // the old handle closes
    name_ = name;
    // Published even if the kind is the same as before, since the desktop itself has changed.
    publish(kind);
    return;
  }

  // Same desktop. The consent scan runs on every tick, also on the ordinary desktop: a
  // consent prompt can come up without a desktop switch, and input must not reach it.
  const DesktopKind kind = work_out_kind(name_);
  if (kind != kind_) {
    KV_INFO(kDesktopTarget, "secure-desktop state changed in place", log::field("from", desktop_kind_name(kind_)),
            log::field("to", desktop_kind_name(kind)));
    publish(kind);
  }
  // `fresh` closes; the thread keeps its handle.
}

SecureDesktopInputGuard::SecureDesktopInputGuard(std::unique_ptr<session::InputInjector> inner, KindCell cell,
                                                 KeyToVk key_to_vk)
    : inner_(std::move(inner)), cell_(std::move(cell)), key_to_vk_(std::move(key_to_vk)), last_kind_(cell_->load()) {}

// Returns the current kind and starts a new visit whenever it differs from the one seen at the
// previous event. Only the per-visit count restarts; the session count keeps growing for the life
// of the guard.
DesktopKind SecureDesktopInputGuard::observe() {
  const uint8_t now = cell_->load();
  if (now != last_kind_) {
    last_kind_ = now;
    visit_count_ = 0;
  }
  return desktop_kind_from_byte(now);
}

// Limits how many times Return can be pressed on the lock and login screens, where each press may
// submit a credential. Releases and other keys are not counted.
session::InjectStatus SecureDesktopInputGuard::key_event(const proto::KeyEvent& event) {
  const DesktopKind kind = observe();
  if (kind == DesktopKind::Locked || kind == DesktopKind::LoginScreen) {
    if (event.pressed && key_to_vk_ && key_to_vk_(event.key_code) == kVkReturn) {
      // Both caps are checked before either count rises, so a refused press uses up nothing. With
      // a per-visit cap of 3, the fourth press is refused until the kind changes.
      if (visit_count_ >= cap_per_visit_ || session_count_ >= cap_per_session_)
        return session::InjectError::other(Error(std::string(kCredentialRateLimited)));
      ++visit_count_;
      ++session_count_;
    }
  }
  if (kind == DesktopKind::UacSecure) return session::InjectError::other(Error(std::string(kUacInputRefused)));
  return inner_->key_event(event);
}

// Mouse input is refused only during consent, but it also goes through observe(), so a mouse event
// can be what begins a new visit.
session::InjectStatus SecureDesktopInputGuard::mouse_event(const proto::MouseEvent& event) {
  if (observe() == DesktopKind::UacSecure) return session::InjectError::other(Error(std::string(kUacInputRefused)));
  return inner_->mouse_event(event);
}

}  // namespace kv::service
