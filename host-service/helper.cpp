#include "host-service/helper.hpp"

#include "host-service/identity_settlement.hpp"
#include "host-service/logging.hpp"
#include "host-service/spawn.hpp"
#include "host-service/store_dacl.hpp"
#include "platform/log.hpp"

namespace kv::service {

Status run_helper_process(uint32_t session) {
  auto guard = init_service_logging("helper");
  // LocalSystem holds SeTcbPrivilege; the console user's token is only handed out while
  // it is enabled.
  if (auto st = enable_tcb_privilege(); !st.ok()) {
    KV_WARN(kHelperTarget, "could not enable SeTcbPrivilege; the console user's store cannot be looked up",
            log::field("error", st.error()));
  }
  KV_TRY(settle_machine_wide_identity(session));
  return Error("Helper is not available in this build");
}

}  // namespace kv::service
