// kelvara-host-service-e2e: the host's own command line and modes, with the helper's host
// runtime bound to the probe runtime (tests/e2e/probe_runtime.hpp) and the helper's other
// hooks as the product has them, so that the service, the console supervisor and the
// helper run end to end with a runtime that stays alive until the test's plan ends it.
#include <string>
#include <vector>

#include "host-service/dispatch.hpp"
#include "host-service/helper.hpp"
#include "tests/e2e/probe_runtime.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kv::service::ModeOperations ops = kv::service::default_mode_operations();
  ops.run_helper_process = [](uint32_t session) -> kv::Status {
    kv::service::HelperOptions options = kv::service::default_helper_options();
    options.runtime = kv::test::run_probe_runtime;
    return kv::service::run_helper_process(session, std::move(options));
  };
  return kv::service::dispatch_command_line(args, ops);
}
