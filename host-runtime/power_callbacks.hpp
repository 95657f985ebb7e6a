// The relay hears about the machine's sleep: just before a suspend the host queues
// MSG_AGENT_SLEEP (opcode 15) so that viewers see it as asleep rather than gone, and after
// a wake with a user present it asks the relay task to register again, which clears the
// asleep mark. The power notifier calls both callbacks on its own thread: each owns one
// clone of the relay handle and touches nothing but that handle's queue and command
// channel, which any thread may use. Queueing never waits; the machine may suspend before
// the frame leaves.
#pragma once

#include <memory>

#include "host-core/transport/relay.hpp"
#include "host-windows/displays.hpp"
#include "platform/base/error.hpp"

namespace kv::runtime {

// The suspend callback's steps: one INFO line, then MSG_AGENT_SLEEP queued on the relay.
void announce_agent_sleep(transport::RelayHandle& relay);
// The full-wake callback's steps: one INFO line, then a re-registration request.
void reregister_after_full_wake(transport::RelayHandle& relay);

// Starts the power notifier with the suspend callback (over `suspend_relay`) and the
// full-wake callback (over `wake_relay`); the notifier's handle, or why it could not start.
Result<std::unique_ptr<displays::Notifier>> register_power_callbacks(displays::DisplayWorld& world,
                                                                     transport::RelayHandle suspend_relay,
                                                                     transport::RelayHandle wake_relay);

}  // namespace kv::runtime
