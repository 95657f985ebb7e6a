/*
 * Opens the virtual display driver's control interface by path and passes control codes to it.
 * CreateFileW turns the path into a driver open id and wraps it, with the granted access, in a
 * handle; DeviceIoControl finds that object again, checks the access and forwards the buffers. The
 * driver's open lives as long as the object does.
 */
#include "platform/win/device_io.hpp"

#include <cstring>
#include <span>
#include <string>

#include "platform/base/utf.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_vdd.hpp"

namespace kv::win {

namespace {

// An open control device; the last handle to it going closes the open, which unplugs the
// monitors plugged through it.
class DeviceOpen final : public KernelObject {
 public:
  DeviceOpen(uint64_t id, DWORD access) : id_(id), access_(access) {}
  ~DeviceOpen() override { winsim::vdd_close(id_); }
  uint64_t id() const { return id_; }
  DWORD access() const { return access_; }

 private:
  uint64_t id_;
  DWORD access_;
};

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string wide;
  for (const WCHAR* p = path; *p; ++p) wide += *p;
  const std::string text = utf16_to_utf8_lossy(wide);
  if (auto code = winsim::fault("CreateFileW", text)) {
    SetLastError(*code);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto id = winsim::vdd_open(text);
  if (!id.ok()) {
    // An open error that carries no OS code is reported as a missing device.
    SetLastError(id.error().os_code().value_or(ERROR_FILE_NOT_FOUND));
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return insert_handle(std::make_shared<DeviceOpen>(*id, access));
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in_buffer, DWORD in_size, void* out_buffer, DWORD out_size,
                     DWORD* bytes_returned, void* overlapped) {
  auto open = lookup_handle_as<DeviceOpen>(device);
  if (!open) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped || (in_size && !in_buffer) || (out_size && !out_buffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (auto fail = winsim::fault("DeviceIoControl", winsim::vdd_code_name(code))) {
    SetLastError(*fail);
    return FALSE;
  }
  // Bits 14 and 15 say what the code needs: 0x8000 gives 2, write access; 3 needs both rights and
  // 0 needs neither.
  const DWORD needs = (code >> 14) & 3;
  if (((needs & FILE_READ_ACCESS) && !(open->access() & GENERIC_READ)) ||
      ((needs & FILE_WRITE_ACCESS) && !(open->access() & GENERIC_WRITE))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const std::span<const uint8_t> input(static_cast<const uint8_t*>(in_buffer), in_size);
  // out_size goes along as the output limit; the copy below has no check of its own and relies on
  // it.
  winsim::VddIoResult r = winsim::vdd_ioctl(open->id(), code, input, out_size);
  if (r.error != 0) {
    SetLastError(r.error);
    return FALSE;
  }
  // Skipped when empty because out_buffer may be null if out_size is 0.
  if (!r.output.empty()) std::memcpy(out_buffer, r.output.data(), r.output.size());
  if (bytes_returned) *bytes_returned = static_cast<DWORD>(r.output.size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace kv::win
