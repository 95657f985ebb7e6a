// A simulated machine of the fuzz target's own: a fresh temporary root (WINSIM_ROOT; made
// inside the folder WINSIM_ROOT already names, when it names one, else in /dev/shm) with
// drive C: laid down and this process's state directory pinned inside it, so the readers
// that go through the state store never touch a real file. The root is removed when the
// process exits normally. Every input starts from an empty state directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/storage/state_store.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::fuzzing {

class FuzzMachine {
 public:
  // The process's one machine, made on first use.
  static FuzzMachine& get() {
    static FuzzMachine machine;
    return machine;
  }

  // The pinned state directory (a Windows path) and where it lies on the host.
  const std::string& state_dir() const { return state_dir_; }
  std::filesystem::path state_host_dir() const { return winsim::host_path(state_dir_); }

  // Empties the state directory (everything in it, folders included).
  void clear_state() const {
    std::error_code ec;
    const std::filesystem::path dir = state_host_dir();
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
    std::filesystem::create_directories(dir, ec);
  }

  // Writes a file of the state directory as it is (no trimming, any bytes).
  void put_state_file(std::string_view name, std::string_view bytes) const {
    put_file(state_host_dir() / std::string(name), bytes);
  }

  static void put_file(const std::filesystem::path& host, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(host.parent_path(), ec);
    if (FILE* f = std::fopen(host.c_str(), "wb")) {
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }

 private:
  FuzzMachine() {
    // Inside the folder WINSIM_ROOT names when the caller gives one (the replay script's
    // scratch folder, removed whatever way the target ends), else in memory (/dev/shm: the
    // machine's files are written and renamed on every input, which a disk makes slow), else
    // under /tmp.
    std::string parent = "/tmp";
    std::error_code ec;
    if (const char* given = std::getenv("WINSIM_ROOT"); given && *given && std::filesystem::is_directory(given, ec)) {
      parent = given;
    } else if (::access("/dev/shm", W_OK) == 0 && std::filesystem::is_directory("/dev/shm", ec)) {
      parent = "/dev/shm";
    }
    std::string tmpl = parent + "/kv-fuzz-machine-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    ::setenv("WINSIM_ROOT", root_.c_str(), 1);
    for (const auto& [k, v] : winsim::default_environment()) ::setenv(k.c_str(), v.c_str(), 1);
    if (!winsim::init_machine().ok()) std::abort();
    state_dir_ = "C:\\fuzz\\state";
    std::filesystem::create_directories(state_host_dir(), ec);
    if (!storage::set_state_dir_override(state_dir_)) std::abort();
  }
  ~FuzzMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FuzzMachine(const FuzzMachine&) = delete;
  FuzzMachine& operator=(const FuzzMachine&) = delete;

  std::string root_;
  std::string state_dir_;
};

}  // namespace kv::fuzzing
