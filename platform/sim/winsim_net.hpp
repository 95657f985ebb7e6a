// The simulated machine's network state: which network namespace is the machine's own
// (its "real" interfaces), and whether multicast and broadcast are allowed there.
//
// Tests and `make run` never multicast or broadcast on a real interface. The socket layer
// (platform/net/socket_options.hpp) therefore refuses to join a multicast group, to turn
// broadcasting on or to send to a multicast or broadcast address while the calling thread
// is in the machine's initial network namespace, unless `winsim net multicast on` was set.
// A test that needs multicast runs in network namespaces of its own (tests/support
// NetnsPair), where everything is allowed.
//
// The initial namespace is the one `winsim init` (init_machine) ran in, recorded under the
// machine root, and also the kernel's own initial namespace where the kernel gives it a
// fixed identity. When neither can be told, the calling namespace counts as initial.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/base/error.hpp"

namespace kv::winsim {

struct NetNamespaceId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const NetNamespaceId&) const = default;
};

// The network namespace of the calling thread.
std::optional<NetNamespaceId> current_net_namespace();

// Records the calling thread's namespace as the machine's initial one, unless one is
// already recorded (init_machine calls it).
Status record_initial_net_namespace();
std::optional<NetNamespaceId> recorded_initial_net_namespace();

// Whether the calling thread is in the machine's initial network namespace.
bool in_initial_net_namespace();

// `winsim net multicast on|off`: allows multicast and broadcast in the initial namespace.
bool multicast_allowed_on_machine();
Status set_multicast_allowed_on_machine(bool allowed);

// Whether multicast and broadcast may be used from the calling thread now.
bool multicast_permitted_here();

}  // namespace kv::winsim
