#include "host-service/supervisor.hpp"

#include <optional>

#include "host-service/host_status_removal.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/logging.hpp"
#include "platform/base/log.hpp"
#include "platform/win/kernel32.hpp"
#include "platform/win/process.hpp"
#include "platform/win/wtsapi.hpp"

namespace kv::service {

namespace {

using std::chrono::milliseconds;

constexpr uint32_t kSupervisorNoConsoleSession = 0xFFFFFFFF;

uint64_t whole_ms(milliseconds d) { return static_cast<uint64_t>(d.count()); }

// The helper's status document goes when its helper does, through the status writer: the
// console user (or one who was) may hold it so that its deletion waits for her, and this
// thread, which every helper depends on, never waits for that longer than a short wait on
// real time (as the process waits beside it do). A document not deleted by then is left
// to the next helper's writer, which replaces it.
void remove_status_document(bool wait) {
  static SystemClock real;
  if (remove_host_status_file_within(wait ? kHostStatusRemovalWait : milliseconds(0), real) || !wait) return;
  KV_WARN(kServiceTarget,
          "the host-status document is held, so it is left for the next helper to replace",
          log::field("waited_ms", whole_ms(kHostStatusRemovalWait)));
}

// Ends a helper: terminate with exit code 1 (a failure is ignored), wait until it is
// really gone, then release its handles.
void terminate_helper(std::optional<SpawnedProcess>& helper) {
  if (!helper) return;
  // Deleted first (not waited for): from here on the app sees no helper reporting, however
  // long the helper takes to go; one a reader holds is closed to everyone else until she
  // lets go.
  remove_status_document(false);
  (void)win::TerminateProcess(helper->process(), kHelperTerminateExitCode);
  (void)win::WaitForSingleObject(helper->process(),
                                 static_cast<win::DWORD>(milliseconds(kHelperTerminationWait).count()));
  helper.reset();
  // A terminated helper never ran its own clean-up: its status file would go on claiming
  // a helper that reports.
  remove_status_document(true);
}

class Supervisor {
 public:
  Supervisor(ServiceEventReceiver& rx, const SupervisorOptions& options)
      : rx_(rx),
        clock_(options.clock ? *options.clock : process_clock()),
        spawn_(options.spawn_helper ? options.spawn_helper : spawn_helper_process) {}

  void run() {
    for (;;) {
      // 1. A look at the channel without waiting.
      const auto first = try_receive_service_event(rx_);
      if (stops(first)) return stop();
      if (first.kind == ServiceEventWait::Kind::event)
        KV_INFO(kServiceTarget, "session-change: re-evaluating console session");

      // 2. The console session.
      const uint32_t session = win::WTSGetActiveConsoleSessionId();
      if (session == kSupervisorNoConsoleSession) {
        KV_DEBUG(kServiceTarget, "no active console session (0xFFFFFFFF); backing off");
        if (stops(receive_service_event_for(rx_, kNoConsolePoll, clock_))) return stop();
        continue;
      }

      // 3. A helper of another session is replaced at once.
      if (helper_ && session != helper_session_) {
        KV_INFO(kServiceTarget, "console session changed; respawning helper", log::field("old", helper_session_),
                log::field("new", session));
        terminate_helper(helper_);
      }

      // 4. Spawn when none runs.
      if (!helper_) {
        note_another_host();
        auto spawned = spawn_(session);
        if (!spawned) {
          KV_ERROR(kServiceTarget, "helper spawn failed", log::field("error", spawned.error()),
                   log::field("backoff_ms", whole_ms(backoff_)));
          if (back_off(session)) return stop();
          continue;
        }
        // The helper's life is counted from its spawn, before anything else (the line below
        // among them) can take time.
        spawned_at_ = clock_.mono_now();
        KV_INFO(kServiceTarget, "helper spawned", log::field("pid", spawned->pid()), log::field("session", session));
        helper_.emplace(std::move(spawned).value());
        helper_session_ = session;
      }

      // 5. One slice of waiting on the helper.
      const win::DWORD waited =
          win::WaitForSingleObject(helper_->process(), static_cast<win::DWORD>(kHelperWaitSlice.count()));
      if (waited == win::WAIT_TIMEOUT) {
        if (spawned_at_ &&
            std::chrono::duration_cast<std::chrono::seconds>(clock_.mono_now() - *spawned_at_) >= kBackoffResetLife)
          backoff_ = kBackoffStart;
        continue;
      }
      win::DWORD code = 0;
      if (waited == win::WAIT_OBJECT_0 && win::GetExitCodeProcess(helper_->process(), &code)) {
        KV_WARN(kServiceTarget, "helper exited; will respawn after back-off", log::field("code", code));
        helper_.reset();
        // A helper that crashed left its status file behind.
        remove_status_document(true);
      } else {
        KV_ERROR(kServiceTarget, "helper wait failed; treating as gone");
        // It may still run: end it, so that two helpers never live side by side.
        terminate_helper(helper_);
      }

      // 6. The helper is gone: back off before the next spawn.
      if (back_off(helper_session_)) return stop();
    }
  }

 private:
  static bool stops(const ServiceEventWait& w) {
    return w.kind == ServiceEventWait::Kind::closed ||
           (w.kind == ServiceEventWait::Kind::event && w.event == ServiceEvent::Stop);
  }

  // Waits out the back-off (true: stop). A session change ends the wait early only when the
  // active console session is no longer the one the wait began in, so lock and unlock
  // storms cannot defeat the back-off. The back-off then doubles.
  bool back_off(uint32_t session) {
    const auto deadline = clock_.mono_now() + backoff_;
    for (;;) {
      const auto left = deadline - clock_.mono_now();
      const auto got = receive_service_event_for(rx_, left, clock_);
      if (stops(got)) return true;
      if (got.kind != ServiceEventWait::Kind::event) break;
      if (win::WTSGetActiveConsoleSessionId() != session) break;
    }
    backoff_ = next_backoff(backoff_);
    return false;
  }

  // No helper of this host runs here, so a hold on the machine's single-instance guard is
  // another host's: each helper waits for it, ends and is started again until that host
  // stops. Said once, and again only after the guard was seen free.
  void note_another_host() {
    const auto held = another_host_holds_guard(milliseconds(0));
    if (!held) return;  // not to be looked at: nothing known to say
    if (*held && !told_another_host_) {
      KV_WARN(kServiceTarget,
              "another host is serving this machine: this host's helper waits for it and ends, and is started again "
              "until that host stops (kelvara-host-service --stop stops the service, Ctrl+C a console host)",
              log::field("lock", instance_guard_path().value_or("")));
    }
    told_another_host_ = *held;
  }

  void stop() {
    if (!helper_) return;
    KV_INFO(kServiceTarget, "stopping helper");
    terminate_helper(helper_);
  }

  ServiceEventReceiver& rx_;
  Clock& clock_;
  std::function<Result<SpawnedProcess>(uint32_t)> spawn_;
  std::optional<SpawnedProcess> helper_;
  uint32_t helper_session_ = 0;
  std::optional<Clock::MonoTime> spawned_at_;
  milliseconds backoff_ = kBackoffStart;
  bool told_another_host_ = false;
};

}  // namespace

milliseconds next_backoff(milliseconds backoff) {
  const milliseconds doubled = backoff * 2;
  return doubled > kBackoffCap ? milliseconds(kBackoffCap) : doubled;
}

void supervise_console_helper(ServiceEventReceiver& rx) { supervise_console_helper(rx, SupervisorOptions{}); }

void supervise_console_helper(ServiceEventReceiver& rx, const SupervisorOptions& options) {
  Supervisor(rx, options).run();
}

}  // namespace kv::service
