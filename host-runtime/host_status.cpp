#include "host-runtime/host_status.hpp"

namespace kv::runtime {

std::string_view relay_state_text(uint8_t relay) {
  switch (relay) {
    case kRelayConnected: return "connected";
    case kRelayConnecting: return "connecting";
    default: return "disconnected";
  }
}

std::string_view last_error_kind_text(uint8_t kind) { return kind == 0 ? "capture" : "runtime"; }

namespace {

struct HostStatusCell {
  std::mutex mu;
  HostStatusSnapshot snapshot;
};

HostStatusCell& cell() {
  // Never destroyed: threads of the helper may still copy the status while the process exits.
  static HostStatusCell* c = new HostStatusCell;
  return *c;
}

}  // namespace

HostStatusGuard lock_host_status() {
  auto& c = cell();
  return HostStatusGuard(std::unique_lock<std::mutex>(c.mu), &c.snapshot);
}

}  // namespace kv::runtime
