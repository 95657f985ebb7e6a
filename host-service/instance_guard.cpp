#include "host-service/instance_guard.hpp"

#include <memory>
#include <thread>

#include "core/async/deadline_calls.hpp"
#include "core/storage/harden.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-service/host_status_file.hpp"
#include "host-service/logging.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/log.hpp"

namespace kv::service {

namespace {

// The lock file of the builds before the guard was closed to users: it took the shared
// folder's list, so any user may have opened it, and may hold it still, however long ago.
// It is no guard any more; it goes once nobody holds it.
constexpr std::string_view kEarlierLockName = "host.lock";

// How often a held guard is looked at again.
constexpr std::chrono::milliseconds kGuardLook{20};

Result<std::string> beside_the_store(std::string_view name) {
  KV_TRY_ASSIGN(const std::string store, storage::machine_state_dir());
  const auto parent = storage::winpath::parent(store);
  if (!parent) return Error("machine_wide_state_dir has no parent");
  return storage::winpath::join(*parent, name);
}

// The lane the earlier build's lock file is deleted on. Nobody waits for the delete: a
// user who holds the file with an oplock keeps the delete (and its one thread) waiting
// until she lets go, and nothing else.
async::DeadlineLane& earlier_lock_lane() {
  static auto* const lane = new async::DeadlineLane({"earlier-lock", 1, false});
  return *lane;
}

// Deletes the earlier build's lock file off the starting thread: it took the shared
// folder's list, so any user may hold it, and a start that waited for her would not serve.
void post_earlier_lock_file_removal() {
  auto earlier = beside_the_store(kEarlierLockName);
  if (!earlier) return;
  const std::string path = std::move(*earlier);
  auto removed = std::make_shared<Status>(ok());
  auto posted = earlier_lock_lane().post(
      [path, removed] {
        if (auto st = win::delete_file(path); !st && !storage::is_not_found(st.error())) *removed = std::move(st);
      },
      async::kUserFileDeadline, "delete " + path,
      [path, removed](async::DeadlineOutcome outcome) {
        if (!*removed)
          KV_INFO(kServiceTarget, "an earlier build's lock file is still held open; it guards nothing and goes once let go",
                  log::field("path", path), log::field("error", removed->error()));
        else if (outcome == async::DeadlineOutcome::late)
          KV_INFO(kServiceTarget, "an earlier build's lock file was held past its delete's deadline; it went once let go",
                  log::field("path", path));
      });
  // Nothing could run it (an earlier delete of this process is still held): a later start
  // tries again.
  if (!posted)
    KV_INFO(kServiceTarget, "an earlier build's lock file is left for a later start", log::field("path", path),
            log::field("error", posted.error().error));
}

}  // namespace

Result<std::string> instance_guard_path() { return beside_the_store(kInstanceGuardName); }

Result<win::File> take_instance_guard(std::chrono::milliseconds wait) {
  KV_TRY_ASSIGN(const std::string path, instance_guard_path());
  if (auto parent = storage::winpath::parent(path); parent && !parent->empty()) {
    if (!win::file_metadata(*parent).ok()) KV_TRY(storage::protect_shared_data_folder(*parent));
    KV_TRY(storage::refuse_linked_folder(*parent));
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Made closed to users, so no user's open of it can be taken for another host's.
    auto guard = storage::open_host_only_file(path, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_ALWAYS);
    if (guard) {
      post_earlier_lock_file_removal();
      return guard;
    }
    if (guard.error().os_code() != win::ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() >= until)
      return std::move(guard).error().context("another host holds the machine-wide store (" + path + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

MachineFolderCheck secure_machine_folder_at_start() {
  MachineFolderCheck check;
  // Another account's start leaves the folder as it is; a start that cannot tell whose it
  // is never takes the folder as it finds it (it would read and write one it never vetted):
  // it is not the host's own, and every role keeps out of it as from one it could not vet.
  auto elevated = storage::process_token_is_elevated();
  if (!elevated) {
    check.error = std::move(elevated).error().context("tell whether this process may make the machine-wide folder its own");
    return check;
  }
  if (!*elevated) return check;
  auto store = storage::machine_state_dir();
  auto parent = store ? storage::winpath::parent(*store) : std::nullopt;
  if (!parent || parent->empty()) {
    check.error = Error("the machine-wide store has no parent folder");
    return check;
  }
  auto secured = storage::secure_machine_folder(*parent);
  if (secured) check.set_aside = std::move(*secured);
  else check.error = std::move(secured).error();
  return check;
}

void report_machine_folder_check(const MachineFolderCheck& check) {
  storage::warn_set_aside(check.set_aside);
  if (check.error)
    KV_ERROR(kServiceTarget, "could not make the machine-wide folder the host's own", log::field("error", *check.error));
}

Result<std::optional<win::File>> hold_instance_guard_if_free(std::chrono::milliseconds wait) {
  KV_TRY_ASSIGN(const std::string path, instance_guard_path());
  Clock& clock = process_clock();
  const auto until = clock.mono_now() + wait;
  for (bool said = false;; said = true) {
    auto guard = win::create_file(path, win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING);
    if (guard) return std::optional<win::File>(std::move(guard).value());
    const auto code = guard.error().os_code();
    if (code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND) return std::optional<win::File>();
    if (code != win::ERROR_SHARING_VIOLATION || clock.mono_now() >= until)
      return std::move(guard).error().context("another host process of this machine holds " + path);
    if (!said)
      KV_INFO(kServiceTarget, "another host holds the single-instance guard; waiting for it to let go",
              log::field("lock", path), log::field("wait_ms", static_cast<uint64_t>(wait.count())));
    clock.sleep_for(kGuardLook);
  }
}

Result<bool> another_host_holds_guard(std::chrono::milliseconds wait) {
  auto held = hold_instance_guard_if_free(wait);
  if (held) return false;
  if (held.error().os_code() == win::ERROR_SHARING_VIOLATION) return true;
  return std::move(held).error();
}

}  // namespace kv::service
