// The machine-wide single-instance guard: one host at a time settles, mints and serves
// the machine-wide store (a console run beside the service waits for the service's helper
// to end, and the other way round). The guard is an exclusive open (no sharing) of
// host-instance.lock beside the store, so it goes with the process however that ends. The
// file is made with a list that grants LocalSystem and the Administrators alone, so an
// open of it that shares nothing is always another host's, never a user's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/harden.hpp"

#include "platform/base/error.hpp"
#include "platform/win/fileapi.hpp"

namespace kv::service {

inline constexpr std::chrono::seconds kInstanceGuardWait{30};
// How long a host that is ending (the helper of a service just stopped) may still hold the
// guard.
inline constexpr std::chrono::seconds kEndingHostWait{5};

inline constexpr std::string_view kInstanceGuardName = "host-instance.lock";

// <parent of the machine-wide store>\host-instance.lock.
Result<std::string> instance_guard_path();

// Takes the guard, waiting up to `wait` (real time: the holder is another process) while
// another host holds it; then fails, naming the lock.
Result<win::File> take_instance_guard(std::chrono::milliseconds wait = kInstanceGuardWait);

// The machine-wide folder (the store's parent) made the host's own at the earliest point
// of a start as LocalSystem or an elevated administrator, before any role reads or writes
// it: what it held that the host cannot trust is set aside unread
// (storage::secure_machine_folder). Another account's start leaves it as it is; a start
// whose elevation cannot be told fails the check.
struct MachineFolderCheck {
  std::vector<storage::SetAsideEntry> set_aside;
  std::optional<Error> error;
};
MachineFolderCheck secure_machine_folder_at_start();
// Logs what the check set aside (a warning each) and why it failed, once the role's log is
// open.
void report_machine_folder_check(const MachineFolderCheck& check);

// For a mode that must not change what a running host uses: takes the guard when no host
// holds it, waiting up to `wait` on the process clock for one that is ending (the log says
// when that wait begins), and without making the lock file or its folder. None when there is no lock file (no host runs from this
// store); fails with ERROR_SHARING_VIOLATION, naming the lock, while a host holds it.
Result<std::optional<win::File>> hold_instance_guard_if_free(std::chrono::milliseconds wait);

// Whether another host of this machine holds the guard, looked at as above (waiting up to
// `wait` for one that is ending) and let go at once; an error when it cannot be looked at.
Result<bool> another_host_holds_guard(std::chrono::milliseconds wait);

}  // namespace kv::service
