/*
 * Finds the executable a registered service would run. The query opens the service manager, then
 * the service, reads its configuration record in two passes, closes both handles and hands the
 * stored command line to the parser, which strips quotes and arguments. The expected path is built
 * separately, from the environment alone.
 */
#include "host-windows/service_probe.hpp"

#include <vector>

#include "core/storage/win_path.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/winsvc_client.hpp"

namespace kv::host_windows {

namespace {

constexpr std::string_view kTarget = "kelvara_host_service::service_probe";

std::string last_error_text() { return Error::os(win::GetLastError()).one_line(); }

}  // namespace

std::string parse_service_image_path(std::string_view command_line) {
  const std::string_view t = trim_white_space(command_line);
  if (t.empty()) return {};
  if (t.front() == '"') {
    // The search starts at 1 to skip the opening quote, and end - 1 is the length between the
    // quotes: for "C:\a.exe" -x the closing quote is at 9 and 8 characters are kept.
    const size_t end = t.find('"', 1);
    return std::string(t.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  // Only ASCII letters are changed, one byte for one byte, so a position found in the lowered copy
  // is valid in t, whose letter case is returned.
  std::string lowered(t);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const size_t exe = lowered.find(".exe");
  return std::string(exe == std::string::npos ? t : t.substr(0, exe + 4));
}

std::string expected_service_binary_path() {
  const std::string base = win::get_environment_variable("ProgramFiles").value_or("C:\\Program Files");
  return storage::winpath::join(storage::winpath::join(base, "Kelvara"), "kelvara-host-service.exe");
}

std::optional<std::string> query_service_binary_path() {
  win::SC_HANDLE scm = win::OpenSCManagerW(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  if (!scm) return std::nullopt;
  const std::u16string name(kHostServiceName.begin(), kHostServiceName.end());
  win::SC_HANDLE svc = win::OpenServiceW(scm, name.c_str(), win::SERVICE_QUERY_CONFIG);
  if (!svc) {
    KV_DEBUG(kTarget, "OpenService(QUERY_CONFIG) failed — binary path UNKNOWN", log::field("error", last_error_text()));
    win::CloseServiceHandle(scm);
    return std::nullopt;
  }
  std::optional<std::string> command_line;
  win::DWORD needed = 0;
  (void)win::QueryServiceConfigW(svc, nullptr, 0, &needed);  // learns the size; fails by design
  if (needed != 0) {
    std::vector<uint64_t> buffer((needed + 7) / 8);  // aligned for the record's pointers
    auto* config = reinterpret_cast<win::QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!win::QueryServiceConfigW(svc, config, needed, &needed)) {
      KV_DEBUG(kTarget, "QueryServiceConfigW failed — binary path UNKNOWN", log::field("error", last_error_text()));
    } else if (config->lpBinaryPathName) {
      // The string lies inside buffer, which ends with this block, so it is converted to an owned
      // copy here.
      command_line = utf16_to_utf8_lossy(std::u16string_view(config->lpBinaryPathName));
    }
  }
  win::CloseServiceHandle(svc);
  win::CloseServiceHandle(scm);
  if (!command_line) return std::nullopt;
  return parse_service_image_path(*command_line);
}

}  // namespace kv::host_windows
