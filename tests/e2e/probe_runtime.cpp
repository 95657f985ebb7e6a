/*
 * Runs a polling loop in place of a host runtime, so a test can watch what a helper hands over and
 * steer the process through a plan file. Startup records the process, fills in the shared host
 * status, wraps the stub injector and installs the command sender. Each pass then takes queued
 * commands, the two frame queues and the plan, in that order. What it sees is gathered in one
 * growing string, and the frames file is rewritten whole from it when a pass added something.
 */
#include "tests/e2e/probe_runtime.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "core/async/channel.hpp"
#include "core/async/time.hpp"
#include "core/identity/identity.hpp"
#include "host-runtime/host_status.hpp"
#include "host-runtime/runtime_slots.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/peers/spawn_probe/probe_body.hpp"
#include "tests/support/hex.hpp"

namespace kv::test {

namespace {

// Accepts every event and does nothing with it, so a refusal recorded for a key press comes from
// the guard wrapped around it.
struct Recording final : session::InputInjector {
  session::InjectStatus key_event(const proto::KeyEvent&) override { return {}; }
  session::InjectStatus mouse_event(const proto::MouseEvent&) override { return {}; }
  session::InjectStatus release_held_keys() override { return {}; }
};

// A plan that can't be read counts as "sleep", which matches no command and keeps the loop idle.
// Trailing newlines and spaces are dropped, so "end\n" and "end" are the same plan and don't run
// twice.
std::string read_plan_text() {
  auto text = winsim::read_machine_file(probe_dir() / "plan").value_or("sleep");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::filesystem::path probe_frames_file(uint32_t pid) { return probe_dir() / (std::to_string(pid) + ".frames"); }

boost::asio::awaitable<Status> run_probe_runtime(runtime::HelperHooks hooks) {
  record_spawn_probe();
  {
    auto device = storage::load_or_create_device_id();
    auto status = runtime::lock_host_status();
    status->device_id = device ? *device : std::string();
    status->relay = runtime::kRelayConnecting;
  }
  std::unique_ptr<session::InputInjector> injector = std::make_unique<Recording>();
  // The factory takes ownership of the stub and returns the injector used from here on; without a
  // factory the stub is used directly.
  if (hooks.input_guard_factory) injector = std::exchange(hooks.input_guard_factory, nullptr)(std::move(injector));

  // Operator commands reach the probe as they reach the runtime.
  auto [cmd_tx, cmd_rx] = async::Channel<runtime::UiCmd>::unbounded();
  runtime::install_ui_cmd_sender(std::move(cmd_tx));
  // Empties the slot on every co_return below, while cmd_rx, declared earlier, still exists.
  struct ClearSlot {
    ~ClearSlot() { runtime::clear_ui_cmd_sender(); }
  } clear_slot;
  uint32_t rounds = 0;

  const auto frames_path = probe_frames_file(static_cast<uint32_t>(::getpid()));
  std::string recorded;
  std::string last_plan;
  for (;;) {
    bool changed = false;
    for (auto r = cmd_rx.try_recv(); r.has_item(); r = cmd_rx.try_recv()) {
      runtime::UiCmd cmd = r.take();
      recorded += "cmd " + std::string(runtime::ui_cmd_kind_name(cmd.kind())) + "\n";
      changed = true;
      if (cmd.is<runtime::ui_cmd::ArmPairing>()) {
        ++rounds;
        char code[7];
        std::snprintf(code, sizeof code, "%06u", 100000 + rounds);
        auto status = runtime::lock_host_status();
        status->pairing = runtime::PairingPanel{"<svg>" + std::string(code) + "</svg>", code, std::nullopt,
                                                unix_seconds(process_clock().wall_now()) + 300, std::nullopt};
      }
      if (cmd.is<runtime::ui_cmd::Teardown>()) {
        cmd.as<runtime::ui_cmd::Teardown>().ack.send({});
        (void)winsim::replace_machine_file(frames_path, recorded);
        co_return ok();
      }
    }
    auto drain = [&](const std::shared_ptr<async::Receiver<runtime::FrameBytes>>& rx, const char* tag) {
      // A helper may leave either queue unset.
      if (!rx) return;
      for (auto r = rx->try_recv(); r.has_item(); r = rx->try_recv()) {
        recorded += std::string(tag) + " " + kv::test::to_hex(r.take()) + "\n";
        changed = true;
      }
    };
    drain(hooks.control_frames, "control");
    drain(hooks.approved_frames, "approved");

    const std::string plan = read_plan_text();
    // The whole text is compared, including what follows '#', though only the part before it is
    // parsed.
    if (plan != last_plan) {
      last_plan = plan;
      std::istringstream words(plan.substr(0, plan.find('#')));
      std::string cmd, arg;
      words >> cmd >> arg;
      if (cmd == "end") co_return ok();
      // Drops "fail " and keeps the rest: "fail no relay" returns the error "no relay".
      if (cmd == "fail") co_return Error(plan.substr(5));
      if (cmd == "exit") ::_exit(std::atoi(arg.c_str()));
      if (cmd == "segv") {
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
      }
      if (cmd == "abort") {
        ::signal(SIGABRT, SIG_DFL);
        ::raise(SIGABRT);
      }
      // Without the hook the command is skipped and not retried, since last_plan already holds
      // this text.
      if (cmd == "confirm" && hooks.pairing_confirm) {
        const bool taken = hooks.pairing_confirm(session::FrameSource::relay(), kv::test::from_hex(arg));
        recorded += taken ? "confirm taken\n" : "confirm passed\n";
        changed = true;
      }
      if (cmd == "key") {
        auto r = injector->key_event({static_cast<uint16_t>(std::stoul(arg)), true, 0});
        recorded += "key " + arg + " " + (r.ok() ? std::string("ok") : r.error().error.one_line()) + "\n";
        changed = true;
      }
      if (cmd == "sas" && hooks.sas_request) hooks.sas_request();
    }
    if (changed) (void)winsim::replace_machine_file(frames_path, recorded);
    co_await async::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kv::test
