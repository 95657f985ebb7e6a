// kelvara-host-service-e2e: the host's own command line and modes, with the helper role
// bound to the spawn probe (it records who it is and sleeps until it is ended), so the
// service and console modes can be run end to end with a helper that stays alive.
#include <string>
#include <vector>

#include "host-service/dispatch.hpp"
#include "tests/peers/spawn_probe/probe_body.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kv::service::ModeOperations ops = kv::service::default_mode_operations();
  ops.run_helper_process = [](uint32_t) -> kv::Status {
    const int code = kv::test::run_spawn_probe();
    if (code != 0) return kv::Error("the probe helper ended with " + std::to_string(code));
    return kv::ok();
  };
  return kv::service::dispatch_command_line(args, ops);
}
