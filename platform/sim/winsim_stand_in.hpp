// What the simulated machine's stand-ins for system tools (netsh, pnputil) share: their
// place in System32 as a link to the winsim program, and writing their output whole.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

// Lays a link to `tool` at the Windows path, unless something is there already.
inline Status place_stand_in(std::string_view windows_path, const std::filesystem::path& tool, std::string_view what) {
  const std::filesystem::path at = host_path(windows_path);
  std::error_code ec;
  std::filesystem::create_directories(at.parent_path(), ec);
  if (std::filesystem::is_symlink(at, ec) || std::filesystem::exists(at, ec)) return ok();
  std::filesystem::create_symlink(tool, at, ec);
  if (ec && !std::filesystem::exists(at)) return Error(ec.message()).context("place the " + std::string(what) + " stand-in");
  return ok();
}

// Writes all of the text to the descriptor (as much as it takes).
inline void write_all_to(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace kv::winsim
