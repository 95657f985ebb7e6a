#include "host-service/service_install.hpp"

#include <optional>

#include "host-service/cli_output.hpp"
#include "host-service/firewall.hpp"
#include "host-service/instance_guard.hpp"
#include "host-service/scm_handle.hpp"
#include "host-service/service_state_wait.hpp"
#include "host-service/vdd_install.hpp"
#include "host-windows/service_probe.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/handleapi.hpp"
#include "platform/win/process.hpp"

namespace kv::service {

namespace {

const std::string kName(host_windows::kHostServiceName);

Status create_service_step() {
  const std::string exe = host_windows::expected_service_binary_path();
  auto scm = open_service_manager(win::SC_MANAGER_CONNECT | win::SC_MANAGER_CREATE_SERVICE);
  if (!scm) return std::move(scm).error().context("open SCM (needs elevation)");
  const std::u16string name(kName.begin(), kName.end());
  const std::u16string display(kServiceDisplayName.begin(), kServiceDisplayName.end());
  const auto command = utf8_to_utf16(service_command_line(exe)).value_or(u"");
  // The recovery actions restart the service, so the new handle may start it too.
  ScHandle svc(win::CreateServiceW(scm->get(), name.c_str(), display.c_str(),
                                   win::SERVICE_CHANGE_CONFIG | win::SERVICE_QUERY_STATUS | win::SERVICE_START,
                                   win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_AUTO_START, win::SERVICE_ERROR_NORMAL,
                                   command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) return last_win32_error().context("create_service");
  win::SC_ACTION actions[3] = {{win::SC_ACTION_RESTART, kRecoveryRestartDelayMs},
                               {win::SC_ACTION_RESTART, kRecoveryRestartDelayMs},
                               {win::SC_ACTION_NONE, 0}};
  win::SERVICE_FAILURE_ACTIONSW failure{kRecoveryResetPeriodSeconds, nullptr, nullptr, 3, actions};
  if (!win::ChangeServiceConfig2W(svc.get(), win::SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    KV_WARN(kInstallTarget, "could not set service recovery actions", log::field("error", last_win32_error()));
  KV_INFO(kInstallTarget, "service registered", log::field("service", kName), log::field("exe", exe));
  return ok();
}

// Starts the service a mode stopped, and waits until it runs again.
Status start_again(const ScHandle& scm, Clock& clock) {
  auto svc = open_named_service(scm, kName, win::SERVICE_START | win::SERVICE_QUERY_STATUS);
  if (!svc) return std::move(svc).error().context("open the service to start it");
  if (!win::StartServiceW(svc->get(), 0, nullptr)) return last_win32_error().context("start service");
  auto wait = wait_for_service_state(*svc, win::SERVICE_RUNNING, clock, clock.mono_now() + kServiceStateWait,
                                     OnQueryError::EndTheWait);
  if (wait.query_error) return std::move(*wait.query_error).context("query_status");
  if (wait.reached) return ok();
  return Error(missed_state_text(win::SERVICE_RUNNING, wait));
}

}  // namespace

Error failed_after_stop(Error failure, const ScHandle& scm, std::string_view what, Clock& clock, bool* started_again) {
  const std::string mode(what);
  auto started = start_again(scm, clock);
  if (started_again) *started_again = started.ok();
  if (started) {
    KV_INFO(kInstallTarget, "the service stopped for the " + mode + " was started again", log::field("service", kName));
    cli_print("started " + kName + " again after the failed " + mode);
    return failure;
  }
  KV_ERROR(kInstallTarget, "the service stopped for the " + mode + " could not be started again",
           log::field("service", kName), log::field("error", started.error()));
  return std::move(failure).context(kName + " was stopped for the " + mode + " and could not be started again (" +
                                    started.error().one_line() + "): start it (sc start " + kName + ")");
}

namespace {

// Whether another host (a console run) holds the machine's single-instance guard while no
// helper of this service runs: the service then starts, but its helper ends until that
// host stops. A service this install stopped may take a moment to let go of it.
bool another_host_serving(bool stopped_here) {
  const auto wait = stopped_here ? std::chrono::milliseconds(kEndingHostWait) : std::chrono::milliseconds(0);
  auto held = another_host_holds_guard(wait);
  if (!held) {
    KV_WARN(kInstallTarget, "could not look at the single-instance guard", log::field("error", held.error()));
    return false;
  }
  if (*held) {
    KV_WARN(kInstallTarget, "another host of this machine holds the single-instance guard; the service waits for it",
            log::field("lock", instance_guard_path().value_or("")));
  }
  return *held;
}

// Whether the service is seen stopped now (or cannot be looked at).
bool service_is_stopped() {
  auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
  if (!scm) return true;
  auto svc = open_named_service(*scm, kName, win::SERVICE_QUERY_STATUS);
  if (!svc) return true;
  const auto state = query_service_state(*svc);
  return !state || *state == win::SERVICE_STOPPED;
}

void say_another_host_serves() {
  cli_print("another host of this machine is running, so the service does not serve yet: it serves once that host "
            "stops (Ctrl+C where `make run` or kelvara-host-service --console runs)");
}

// A step that failed after `mode` stopped the running service: the service is started again
// (and said so), or the failure says first that it is stopped and how to start it.
Error start_again_after(Error failure, std::string_view mode, Clock& clock) {
  auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
  if (!scm) {
    return std::move(failure).context(kName + " was stopped for the " + std::string(mode) +
                                      " and could not be started again (" +
                                      Error(scm.error()).context("open SCM (needs elevation)").one_line() +
                                      "): start it (sc start " + kName + ")");
  }
  return failed_after_stop(std::move(failure), *scm, mode, clock, nullptr);
}

}  // namespace

std::string service_state_name(uint32_t state) {
  switch (state) {
    case 1: return "Stopped";
    case 2: return "StartPending";
    case 3: return "StopPending";
    case 4: return "Running";
    case 5: return "ContinuePending";
    case 6: return "PausePending";
    case 7: return "Paused";
  }
  return "Unknown(" + std::to_string(state) + ")";
}

std::string_view install_step_name(InstallStep step) {
  switch (step) {
    case InstallStep::StopLiveService: return "StopLiveService";
    case InstallStep::StageBinary: return "StageBinary";
    case InstallStep::EnsureFirewall: return "EnsureFirewall";
    case InstallStep::CreateService: return "CreateService";
    case InstallStep::StartService: return "StartService";
  }
  return "StartService";
}

std::vector<InstallStep> install_plan(ServiceRegistration registration) {
  using S = InstallStep;
  switch (registration) {
    case ServiceRegistration::Absent: return {S::StageBinary, S::EnsureFirewall, S::CreateService, S::StartService};
    case ServiceRegistration::Stopped: return {S::StageBinary, S::EnsureFirewall, S::StartService};
    case ServiceRegistration::Live:
      return {S::StopLiveService, S::StageBinary, S::EnsureFirewall, S::StartService};
  }
  return {};
}

void free_protected_binary_after_stop(Clock& clock) {
  const std::string dest = host_windows::expected_service_binary_path();
  // Run from the protected copy, this process holds that image itself: it is not being
  // replaced, and no wait can free it. Told by the file's identity: the name this process
  // was started by may lie in a folder another account holds.
  if (runs_from(dest, clock)) {
    KV_INFO(kInstallTarget, "running from the protected service binary itself; it is not replaced, nothing to free",
            log::field("dest", dest));
    return;
  }
  BinaryHold hold = BinaryHold::Free;
  if (ensure_protected_binary_free(dest, clock, &hold)) {
    KV_INFO(kInstallTarget, "protected service binary is free and can be replaced", log::field("dest", dest));
    return;
  }
  if (hold == BinaryHold::NoAnswer) return;  // said, with who holds it
  KV_WARN(kInstallTarget,
          "protected service binary is STILL HELD after the stop — the next start will run the OLD build and the "
          "update will be silently partial",
          log::field("dest", dest));
  cli_print("WARNING " + dest + " is still held; the update would be silently partial");
}

namespace {

// --stop; `stopped` tells whether this stop brought a running service down.
Status stop_service(Clock& clock, bool* stopped) {
  if (stopped) *stopped = false;
  auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
  if (!scm) return std::move(scm).error().context("open SCM (needs elevation)");
  auto svc = open_named_service(*scm, kName, win::SERVICE_STOP | win::SERVICE_QUERY_STATUS);
  if (!svc) {
    // Only a service that is not registered has nothing to stop; a refused open is the
    // operator's missing rights, not an absent service.
    if (svc.error().os_code() != win::ERROR_SERVICE_DOES_NOT_EXIST)
      return std::move(svc).error().context("open service (needs elevation)");
    KV_INFO(kInstallTarget, "service not installed; nothing to stop", log::field("error", svc.error()),
            log::field("service", kName));
    cli_print(kName + " not installed; nothing to stop");
    return ok();
  }
  auto state = query_service_state(*svc);
  if (!state) return std::move(state).error().context("query_status");
  if (*state == win::SERVICE_STOPPED) {
    cli_print(kName + " already stopped");
    free_protected_binary_after_stop(clock);
    return ok();
  }
  // The service's own process reports Stopped before it has ended: it is waited for (within
  // the stop's deadline) before anything still running the binary counts as left behind.
  win::OwnedHandle process;
  if (const auto pid = query_service_process_id(*svc); pid && *pid != 0)
    process = win::OwnedHandle(win::OpenProcess(win::SYNCHRONIZE, 0, *pid));
  win::SERVICE_STATUS status{};
  if (!win::ControlService(svc->get(), win::SERVICE_CONTROL_STOP, &status))
    return last_win32_error().context("stop service");
  const auto deadline = clock.mono_now() + kServiceStateWait;
  auto wait = wait_for_service_state(*svc, win::SERVICE_STOPPED, clock, deadline, OnQueryError::EndTheWait);
  if (wait.query_error) return std::move(*wait.query_error).context("query_status");
  if (!wait.reached) {
    return Error(kName + " " + missed_state_text(win::SERVICE_STOPPED, wait) +
                 " — refusing to report success while its binary may still be locked");
  }
  if (stopped) *stopped = true;
  KV_INFO(kInstallTarget, "service stopped", log::field("service", kName));
  cli_print("stopped " + kName);
  wait_for_process_end(process, clock, deadline);
  process.reset();
  free_protected_binary_after_stop(clock);
  return ok();
}

// How a start goes about its work.
struct StartWork {
  bool firewall = true;                 // the rules made current first
  bool stage = true;                    // the protected binary made current (else as it is)
  PreparedStaging* prepared = nullptr;  // staged from this (read before), else read now
  bool stale_build_fails = false;       // a staging that failed fails the mode once it runs
  // Whether another host serves the machine is told after the start ("started" alone
  // would say the service serves); `stopped_here`: the service's own helper may still be
  // letting go.
  bool tell_another_host = true;
  bool stopped_here = false;
};

Status start_service(Clock& clock, const StartWork& work) {
  auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
  if (!scm) return std::move(scm).error().context("open SCM (needs elevation)");
  auto svc = open_named_service(*scm, kName, win::SERVICE_START | win::SERVICE_QUERY_STATUS);
  if (!svc) {
    if (svc.error().os_code() != win::ERROR_SERVICE_DOES_NOT_EXIST)
      return std::move(svc).error().context("open service (needs elevation)");
    KV_INFO(kInstallTarget, "service not installed; nothing to start", log::field("error", svc.error()),
            log::field("service", kName));
    cli_print(kName + " not installed; nothing to start");
    return ok();
  }
  // A service on its way down is not running: it would stop right after "already running".
  // Refused before anything is changed.
  const auto stopping = [&](uint32_t state) {
    return Error(kName + " is stopping (last state " + service_state_name(state) +
                 "), so it was not started: run --start again once it has stopped");
  };
  const std::string protected_path = host_windows::expected_service_binary_path();
  const auto first = query_service_state(*svc);
  if (first && *first == win::SERVICE_STOP_PENDING) return stopping(*first);
  if (work.firewall) {
    // A running service keeps the rules of the binary it runs; a stopped one gets the
    // rules of the binary about to start.
    std::string firewall_program = protected_path;
    if (first && *first != win::SERVICE_STOPPED)
      firewall_program = host_windows::query_service_binary_path().value_or(protected_path);
    (void)ensure_firewall_rules(firewall_program);
  }

  auto state = query_service_state(*svc);
  if (!state) return std::move(state).error().context("query_status");
  if (*state == win::SERVICE_STOP_PENDING) return stopping(*state);
  if (*state != win::SERVICE_STOPPED) {
    cli_print(kName + " already running");
    return ok();
  }
  std::optional<Error> stale;
  if (work.stage) {
    Result<std::string> staged = Error("");
    if (work.prepared) {
      staged = commit_protected_staging(*work.prepared, clock);
    } else if (auto prepared = prepare_protected_staging(clock); prepared) {
      staged = commit_protected_staging(*prepared, clock);
    } else {
      staged = std::move(prepared).error();
    }
    if (!staged) {
      stale = staged.error();
      const std::string chained = staged.error().one_line();
      KV_WARN(kInstallTarget,
              "could not refresh/re-point the protected service binary; starting the existing registration — THIS "
              "MACHINE WILL RUN THE OLD BUILD",
              log::field("error", chained));
      cli_print("WARNING the protected binary was NOT refreshed (" + chained +
                "); starting the EXISTING build. This machine is running a different build from the app.");
    }
  }
  // Looked at before the start: once started, the service's own helper holds it.
  const bool another_host = work.tell_another_host && another_host_serving(work.stopped_here);
  install_vdd_driver(protected_path);
  if (!win::StartServiceW(svc->get(), 0, nullptr)) return last_win32_error().context("start service");
  auto wait = wait_for_service_state(*svc, win::SERVICE_RUNNING, clock, clock.mono_now() + kServiceStateWait,
                                     OnQueryError::EndTheWait);
  if (wait.query_error) return std::move(*wait.query_error).context("query_status");
  if (!wait.reached) return Error(kName + " " + missed_state_text(win::SERVICE_RUNNING, wait));
  KV_INFO(kInstallTarget, "service started", log::field("service", kName));
  cli_print("started " + kName);
  if (another_host) say_another_host_serves();
  // A refresh that started the old build did not do what it was asked.
  if (stale && work.stale_build_fails)
    return Error(*stale).context("the protected binary was NOT refreshed; the existing build was started");
  return ok();
}

}  // namespace

Status stop_service_cli(Clock& clock) { return stop_service(clock, nullptr); }

Status start_service_cli(Clock& clock) { return start_service(clock, StartWork{}); }

Status refresh_service_cli(Clock& clock) {
  // What the start stages is read from the folder this build runs from before anything is
  // stopped: a file there that cannot be read (in time) refuses the refresh with the
  // service as it was. Only for a service this process may control: any other is left to
  // the stop to report.
  std::optional<PreparedStaging> prepared;
  {
    auto scm = open_service_manager(win::SC_MANAGER_CONNECT);
    if (!scm) return std::move(scm).error().context("open SCM (needs elevation)").context("refresh: stop");
    auto svc = open_named_service(*scm, kName, win::SERVICE_STOP | win::SERVICE_START | win::SERVICE_QUERY_STATUS);
    if (!svc && svc.error().os_code() != win::ERROR_SERVICE_DOES_NOT_EXIST)
      return std::move(svc).error().context("open service (needs elevation)").context("refresh: stop");
    if (svc) {
      auto staging = prepare_protected_staging(clock);
      if (!staging) {
        return std::move(staging).error().context("refresh: stage (nothing was stopped or changed)");
      }
      prepared = std::move(*staging);
    }
  }
  bool stopped_here = false;
  if (auto st = stop_service(clock, &stopped_here); !st) return std::move(st).context("refresh: stop");
  StartWork work;
  work.prepared = prepared ? &*prepared : nullptr;
  work.stage = prepared.has_value();
  work.stale_build_fails = true;
  work.stopped_here = stopped_here;
  if (auto st = start_service(clock, work); !st) {
    Error failed = std::move(st).error().context("refresh: stage + start");
    // A running service this refresh stopped is started again, or said to be stopped.
    if (stopped_here && service_is_stopped()) return start_again_after(std::move(failed), "refresh", clock);
    return failed;
  }
  return ok();
}

Status install_service(Clock& clock) {
  KV_TRY_ASSIGN(const ServiceRegistration registration, open_service_and_query());
  const std::string reg_name(registration_name(registration));
  KV_INFO(kInstallTarget, "install: SCM state before any change", log::display("registration", reg_name));
  // Everything the install takes from the folder this build runs from is read and checked
  // first: nothing is stopped or made for a build that could not be read (in time).
  KV_TRY_ASSIGN(PreparedStaging prepared, prepare_protected_staging(clock));
  bool another_host = false;
  bool stopped_live = false;
  // A step that fails after this install stopped the running service starts it again: a
  // failed install leaves a running service running.
  const auto after_stop = [&](Error failure) -> Error {
    if (!stopped_live) return failure;
    return start_again_after(std::move(failure), "install", clock);
  };
  for (const InstallStep step : install_plan(registration)) {
    switch (step) {
      case InstallStep::StopLiveService:
        if (auto st = stop_service_cli(clock); !st) return std::move(st).context("install: stop the live service");
        stopped_live = true;
        break;
      case InstallStep::StageBinary:
        if (auto st = commit_protected_staging(prepared, clock); !st) return after_stop(std::move(st).error());
        break;
      case InstallStep::EnsureFirewall: (void)ensure_firewall_rules(host_windows::expected_service_binary_path()); break;
      case InstallStep::CreateService: KV_TRY(create_service_step()); break;
      case InstallStep::StartService: {
        // Looked at before the start: once started, the service's own helper holds it.
        another_host = another_host_serving(registration == ServiceRegistration::Live);
        // The rules and the binary were made current by the steps before.
        StartWork work;
        work.firewall = false;
        work.stage = false;
        work.tell_another_host = false;
        if (auto st = start_service(clock, work); !st) {
          Error failed = std::move(st).error().context("install: start");
          // A running service this install stopped is started again, or said to be stopped.
          if (stopped_live && service_is_stopped()) return start_again_after(std::move(failed), "install", clock);
          return failed;
        }
        break;
      }
    }
  }
  KV_INFO(kInstallTarget, "service installed", log::field("service", kName), log::display("registration", reg_name));
  cli_print("installed and started service " + kName);
  if (another_host) say_another_host_serves();
  return ok();
}

}  // namespace kv::service
