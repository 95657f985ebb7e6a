#include "host-service/worker/capture_worker.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-core/fs_provider/root_table.hpp"
#include "host-core/fs_provider/transfers.hpp"
#include "host-service/frame_pipe/pipe_connect.hpp"
#include "host-service/frame_pipe/session_pipes.hpp"
#include "host-service/logging.hpp"
#include "host-service/file_pipe/worker_files.hpp"
#include "host-service/worker/control_reader.hpp"
#include "host-service/worker/worker_loop.hpp"
#include "host-service/worker/worker_settings.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "host-windows/files/extra_roots_dir.hpp"
#include "platform/base/log.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/utf.hpp"
#include "platform/base/utf_lossy.hpp"
#include "platform/win/account_lookup.hpp"
#include "platform/win/desktop.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/security.hpp"
#include "platform/win/wgc.hpp"

namespace kv::service {

namespace {

namespace enc = host_windows::encoder;
using namespace std::chrono_literals;

constexpr const char* kUnreadable = "<unreadable>";

std::string hex_hresult(uint32_t hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", hr);
  return buf;
}

// USERNAME, only for the log: "?" when absent or not valid Unicode.
std::string env_username() {
  const char* v = std::getenv("USERNAME");
  if (!v || utf8_first_fault(v)) return "?";
  return v;
}

void probe_wgc() {
  bool supported = false;
  const win::HRESULT hr = win::wgc::GraphicsCaptureSession::IsSupported(&supported);
  if (hr < 0) {
    const auto code = static_cast<uint32_t>(hr);
    KV_ERROR(kCaptureWorkerTarget, "wgc.IsSupported=ERR - PREMISE BROKEN if this is 0x80070424 in a user-token process",
             log::display("code", hex_hresult(code)), log::field("message", win::system_message(code)));
  } else if (supported) {
    KV_INFO(kCaptureWorkerTarget, "wgc.IsSupported=true - PREMISE HOLDS: a user-token process can use WGC");
  } else {
    KV_ERROR(kCaptureWorkerTarget, "wgc.IsSupported=false - the OS build does not support WGC at all");
  }
}

// Where the file service reads the operator's shared folders from, and where it notes the
// files it receives; what a worker cut off before this one left of its receipts goes.
void choose_shared_folder_settings() {
  auto dir = storage::state_dir();
  if (!dir) {
    KV_WARN(kCaptureWorkerTarget, "could not resolve this user's settings folder - added folders may not be served",
            log::field("error", dir.error()));
    return;
  }
  fs_provider::set_inbound_notes_dir(storage::winpath::join(*dir, fs_provider::kInboundNotesFolder));
  (void)fs_provider::clear_abandoned_inbound_files();
  const std::string chosen = files::resolve_extra_roots_dir(*dir);
  storage::set_state_dir_override(chosen);
  KV_INFO(kCaptureWorkerTarget, "reading the folders this computer shares from the settings the app writes",
          log::field("legacy_fallback", std::filesystem::path(chosen) == std::filesystem::path(*dir)));
}

}  // namespace

std::string worker_token_identity() {
  win::HANDLE raw = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &raw)) return kUnreadable;
  win::OwnedHandle token(raw);
  win::DWORD size = 0;
  (void)win::GetTokenInformation(token.get(), win::TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buf(size ? size : 1);
  if (!win::GetTokenInformation(token.get(), win::TokenUser, buf.data(), static_cast<win::DWORD>(buf.size()), &size))
    return kUnreadable;
  win::TOKEN_USER user;
  std::memcpy(&user, buf.data(), sizeof user);
  std::vector<win::WCHAR> name(256), domain(256);
  win::DWORD name_len = 256, domain_len = 256;
  win::SID_NAME_USE use{};
  if (!win::LookupAccountSidW(nullptr, user.User.Sid, name.data(), &name_len, domain.data(), &domain_len, &use))
    return kUnreadable;
  auto n = utf16_to_utf8(std::u16string_view(name.data(), name_len));
  auto d = utf16_to_utf8(std::u16string_view(domain.data(), domain_len));
  if (!n || !d) return kUnreadable;
  return *d + "\\" + *n;
}

Status run_capture_worker(uint32_t session) {
  // 1. The log lives until the worker returns.
  auto guard = init_service_logging("capture-worker");
  KV_INFO(kCaptureWorkerTarget, "capture worker starting", log::field("session_id", session));

  // 2-5. Who and where this process is; a worker in another session would stream the
  // wrong user's desktop, so it touches no pipe.
  std::optional<uint32_t> own_session;
  win::DWORD sid_value = 0;
  if (win::ProcessIdToSessionId(win::GetCurrentProcessId(), &sid_value)) {
    own_session = sid_value;
  } else {
    KV_WARN(kCaptureWorkerTarget, "ProcessIdToSessionId failed", log::field("error", Error::os(win::GetLastError())));
  }
  KV_INFO(kCaptureWorkerTarget, "worker identity (token_user is authoritative; env_username is NOT)",
          log::field("token_user", worker_token_identity()), log::field("env_username", env_username()),
          own_session ? log::field("session", *own_session) : log::display("session", "None"),
          log::field("expected_session", session));
  if (!own_session)
    return Error("could not read this process's session id - refusing to capture (expected session " +
                 std::to_string(session) + ")");
  if (*own_session != session)
    return Error("SESSION MISMATCH: spawned for session " + std::to_string(session) + ", running in " +
                 std::to_string(*own_session) + " - refusing to capture, this would stream the wrong user's desktop");

  // 6-7.
  probe_wgc();
  if (const win::HRESULT hr = win::SetProcessDpiAwareness(win::PROCESS_PER_MONITOR_DPI_AWARE); hr < 0) {
    KV_WARN(kCaptureWorkerTarget, "SetProcessDpiAwareness(PER_MONITOR) failed (may already be set)",
            log::field("error", Error::hresult(static_cast<uint32_t>(hr))));
  }

  // 8-9. The frame pipe first, then the control pipe (the frame pipe closes on failure).
  KV_TRY_ASSIGN(win::PipeHandle frame_pipe, connect_frame_pipe(frame_pipe_name(session), kWorkerPipeConnectTimeout, false));
  KV_TRY_ASSIGN(win::PipeHandle control_pipe,
                connect_frame_pipe(control_pipe_name(session), kWorkerPipeConnectTimeout, true));

  // 10-11. The settings the file service reads, then the file service, which runs without
  // capture depending on it (a thread that cannot start leaves the worker without one).
  choose_shared_folder_settings();
  if (auto files_thread = try_spawn_named_thread(kWorkerFilesThreadName, [session] { serve_file_requests(session); }))
    files_thread->detach();

  // 12. The control reader owns the control pipe from here on; it is never joined.
  auto world = displays::desktop_output_world();
  auto control = std::make_shared<WorkerControlState>();
  auto control_end = std::make_shared<win::PipeHandle>(std::move(control_pipe));
  auto reader = try_spawn_named_thread(kControlReaderThreadName, [control, control_end, world] {
    read_control_records(control, std::move(*control_end), world);
  });
  if (!reader) return std::move(reader).error().context("spawn the worker's control-reader thread");
  reader->detach();

  // 13. The capturer at the output's native size, with a ceiling of 30 to begin with.
  capture::Capturer capturer = capture::new_capturer(displays::capture_outputs_of(world));
  capture::ExtentCell extent = capture::new_extent_cell();
  capture::capturer_attach_shared_cells(capturer, capture::new_scale_target_cell(), extent);
  capture::set_capture_fps_ceiling(capturer, kWorkerDefaultFps);
  KV_TRY(capture::start_capturer(capturer));

  // 14-15. The encoder with its defaults, then the loop.
  enc::VideoEncoder encoder = enc::new_video_encoder();
  return run_worker_loop(WorkerLoopParts{
      capturer, encoder, *world, extent, *control,
      [&frame_pipe](std::span<const uint8_t> b) { return frame_pipe.write(b); }, process_clock()});
}

}  // namespace kv::service
