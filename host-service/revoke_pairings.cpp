#include "host-service/revoke_pairings.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "core/storage/guarded_fs.hpp"
#include "core/storage/harden.hpp"
#include "core/storage/roster.hpp"
#include "core/storage/state_store.hpp"
#include "core/storage/win_path.hpp"
#include "host-core/transport/events.hpp"
#include "host-core/transport/relay.hpp"
#include "host-runtime/media_threads.hpp"
#include "host-runtime/relay_registration_settings.hpp"
#include "host-service/cli_output.hpp"
#include "core/async/deadline_calls.hpp"
#include "host-service/identity/identity_settlement.hpp"
#include "host-service/session_appdata.hpp"
#include "host-service/spawn.hpp"
#include "platform/base/log.hpp"
#include "platform/win/fileapi.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/wtsapi.hpp"
#include "proto/control.hpp"

namespace kv::service {

namespace {

constexpr std::string_view kTarget = "kelvara_host_service::revoke";
constexpr auto kTurn = std::chrono::milliseconds(20);
constexpr win::DWORD kRevokeNoConsoleSession = 0xFFFFFFFF;
constexpr std::string_view kRevokeLocalSystemSid = "S-1-5-18";

// The per-user store under a roaming AppData folder, when it holds a device id; a store
// whose device id cannot be looked at (a folder on the way closed to this process, a link
// or junction there, a look that does not answer in time) fails, naming where the look
// stopped.
Result<std::optional<std::string>> store_with_identity(async::DeadlineSequence& worker, const std::string& appdata) {
  const std::string store = storage::winpath::join(appdata, kDesktopStoreName);
  const std::string device_id = storage::winpath::join(store, storage::keys::kDeviceId);
  return worker.call<std::optional<std::string>>(
      [store, device_id]() -> Result<std::optional<std::string>> {
        auto meta = storage::guarded::file_metadata(device_id);
        if (meta.ok()) return std::optional<std::string>(store);
        if (storage::is_not_found(meta.error())) return std::optional<std::string>();
        return std::move(meta).error().context("look at the per-user store " + store);
      },
      async::kUserFileDeadline, "look at " + device_id);
}

Result<std::optional<std::string>> find_per_user_store(async::DeadlineSequence& worker) {
  const auto own_appdata = win::get_environment_variable("APPDATA");
  if (own_appdata) {
    KV_TRY_ASSIGN(auto store, store_with_identity(worker, *own_appdata));
    if (store) {
      KV_INFO(kTarget, "revoke: using this process's own per-user store", log::field("store", *store));
      return store;
    }
  }
  const win::DWORD session = win::WTSGetActiveConsoleSessionId();
  if (session == kRevokeNoConsoleSession) return std::optional<std::string>();
  // LocalSystem holds SeTcbPrivilege; the console user's token is only handed out while
  // it is enabled. Any other account (an administrator's elevated prompt too) cannot look
  // the console user's store up at all, and is told so in its own terms.
  if (storage::process_token_user_sid().value_or("") != kRevokeLocalSystemSid) {
    KV_INFO(kTarget,
            "revoke: only this account's own per-user store was looked at; the console user's store is looked up "
            "only when run as LocalSystem",
            log::display("own_store", own_appdata ? storage::winpath::join(*own_appdata, kDesktopStoreName)
                                              : std::string("none (APPDATA is not set)")));
    return std::optional<std::string>();
  }
  if (auto st = enable_tcb_privilege(); !st.ok()) {
    KV_INFO(kTarget, "revoke: could not enable SeTcbPrivilege; the console user's store cannot be looked up",
            log::field("error", st.error()));
  }
  const auto appdata = session_user_roaming_appdata_dir(session);
  if (!appdata) return std::optional<std::string>();
  KV_TRY_ASSIGN(auto store, store_with_identity(worker, *appdata));
  if (store) KV_INFO(kTarget, "revoke: using the console user's store", log::field("store", *store));
  return store;
}

// The stored device id, read as it is: this mode never mints one.
Result<std::string> read_device_id() {
  KV_TRY_ASSIGN(std::string id, storage::read_state_key(storage::keys::kDeviceId));
  if (id.empty()) return Error("the device-id file is empty");
  return id;
}

// Runs the runtime's ready work for about `d`.
void turn(boost::asio::io_context& io, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    io.run_for(std::min<std::chrono::nanoseconds>(kTurn, until - std::chrono::steady_clock::now()));
    if (io.stopped()) io.restart();
  }
}

}  // namespace

std::string registration_host_name() {
  return win::get_environment_variable("COMPUTERNAME").value_or("windows-host");
}

uint64_t count_active_pairings() {
  uint64_t n = 0;
  for (const auto& c : storage::load_paired_clients()) n += c.status == "active" ? 1 : 0;
  return n;
}

namespace {

// What became of the request at the relay.
enum class RevokeOutcome { Written, NotWritten, NotRegistered };

// Registers as `device_id` (up to 10 s on `clock`), queues the unpair-all request, waits
// 1.5 s, and tells whether the relay writer shows it written.
RevokeOutcome exchange_with_relay(const std::string& device_id, const std::string& relay_url, Clock& clock) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  transport::Ingress events = transport::make_ingress(kRevokeEventCapacity);
  auto settings = runtime::revocation_relay_registration(device_id, registration_host_name());
  transport::RelayHandle relay = transport::spawn_relay(io.get_executor(), relay_url, settings, events.tx);
  events.tx = {};  // the relay task holds the only sender

  // The relay's work runs in short slices of real time; the deadline is the clock's, looked at
  // after each.
  bool registered = false;
  const auto deadline = clock.mono_now() + kRevokeRegistrationWait;
  while (!registered && clock.mono_now() < deadline) {
    turn(io, kTurn);
    for (;;) {
      auto ev = events.rx.try_recv();
      if (ev.has_item()) {
        registered = std::holds_alternative<transport::RelayRegistered>(*ev);
        if (registered) break;
        continue;  // inbound relay messages and other notices do not matter here
      }
      if (ev.is_closed()) goto waited;
      break;
    }
  }
waited:
  RevokeOutcome outcome = RevokeOutcome::NotRegistered;
  if (registered) {
    const auto frame = proto::encode_revoke_all_pairings();
    const uint64_t before = transport::relay_queue_counters(relay).drained_bytes;
    const bool queued = transport::relay_send_frame(relay, frame);
    turn(io, kRevokeAfterQueue);
    // Written means the writer drained the request onto the connection, not only queued it.
    const bool written = queued && transport::relay_queued_bytes(relay) == 0 &&
                         transport::relay_queue_counters(relay).drained_bytes >= before + frame.size();
    outcome = written ? RevokeOutcome::Written : RevokeOutcome::NotWritten;
  }
  transport::relay_request_shutdown(relay);
  turn(io, kRevokeAfterShutdown);
  relay = {};
  events.rx = {};
  work.reset();
  io.stop();
  return outcome;
}

Status report_revocation(RevokeOutcome outcome, uint64_t known) {
  const std::string count = std::to_string(known);
  switch (outcome) {
    case RevokeOutcome::Written:
      cli_print("asked the relay to revoke every pairing (" + count + " known in the per-user store)");
      return ok();
    case RevokeOutcome::NotWritten:
      cli_print("relay unreachable; pairings NOT revoked (" + count + " known in the per-user store)");
      return Error("the unpair-all request was not written to the relay");
    case RevokeOutcome::NotRegistered: break;
  }
  cli_print("relay unreachable; pairings NOT revoked (" + count + " known in the per-user store)");
  return Error("the relay did not accept the registration within " + std::to_string(kRevokeRegistrationWait.count()) +
               " s");
}

// A read of the per-user store the mode needs, on the worker within its deadline; a failure
// is printed ("could not <what> (<why>); nothing revoked") and fails the mode.
template <class T>
Result<T> read_for_revoke(async::DeadlineSequence& worker, std::function<Result<T>()> read, const std::string& what,
                          const std::string& path) {
  auto got = worker.call<T>(std::move(read), async::kUserFileDeadline, "read " + path);
  if (!got) {
    cli_print("could not " + what + " (" + got.error().one_line() + "); nothing revoked");
    return std::move(got).error().context("could not " + what);
  }
  return got;
}

}  // namespace

Status revoke_pairings_at_relay(const std::string& device_id, const std::string& relay_url, uint64_t known,
                                Clock& clock) {
  return report_revocation(exchange_with_relay(device_id, relay_url, clock), known);
}

Status revoke_pairings_cli(Clock& clock) {
  // The store is a user's, who can hold any file of it: every look at it runs on a worker
  // this mode waits for at most a deadline.
  async::DeadlineSequence worker(clock);
  auto found = find_per_user_store(worker);
  if (!found) {
    cli_print("could not look at the per-user store (" + found.error().one_line() + "); nothing revoked");
    return std::move(found).error().context("could not look at the per-user store");
  }
  const auto& store = *found;
  if (!store) {
    cli_print("no per-user identity found; nothing to revoke");
    return ok();
  }
  (void)storage::set_state_dir_override(*store);
  const auto in_store = [&](std::string_view key) { return storage::winpath::join(*store, key); };
  KV_TRY_ASSIGN(const std::string device_id, read_for_revoke<std::string>(worker, read_device_id, "read device id",
                                                                        in_store(storage::keys::kDeviceId)));
  KV_TRY_ASSIGN(const uint64_t known, read_for_revoke<uint64_t>(
                                          worker, []() -> Result<uint64_t> { return count_active_pairings(); },
                                          "read the roster", in_store(storage::keys::kPairedClients)));
  KV_TRY_ASSIGN(const std::string relay_url,
                read_for_revoke<std::string>(
                    worker, []() -> Result<std::string> { return runtime::resolve_relay_url(); },
                    "read the relay address", in_store(storage::keys::kRelayUrl)));
  // The relay's registration reads the agent token from the store too, and may write a
  // new one: the whole exchange gets its deadline, beyond its own waits.
  auto outcome = worker.call<RevokeOutcome>(
      [device_id, relay_url, &clock]() -> Result<RevokeOutcome> {
        return exchange_with_relay(device_id, relay_url, clock);
      },
      kRevokeExchangeDeadline, "end the exchange with the relay");
  if (!outcome) {
    cli_print("relay exchange did not end; pairings NOT known to be revoked (" + std::to_string(known) +
              " known in the per-user store)");
    return std::move(outcome).error();
  }
  return report_revocation(*outcome, known);
}

}  // namespace kv::service
