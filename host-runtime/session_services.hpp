// What the session actions reach beyond the executor's context: the host's identity, the
// platform subsystems (displays, host facts), the LAN listener's facts, the runtime's
// executor and blocking pool for the work that must not hold the loop, and the run loop's
// own helpers (display wake, input accounting, host reporter). The run loop fills one
// record at start-up and points `ActionContext::services` at it. Every member may be left
// empty; an empty member takes its own road, written beside it.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/blocking_pool.hpp"
#include "host-core/clipboard/clipboard_backend.hpp"
#include "host-core/inventory/host_facts.hpp"
#include "host-core/session/host_identity.hpp"
#include "host-core/session/session_driver.hpp"
#include "host-core/transport/lan/local_addresses.hpp"
#include "host-runtime/evidence.hpp"
#include "host-windows/displays.hpp"
#include "platform/base/clock.hpp"

namespace kv::runtime {

struct ActionContext;

struct SessionServices {
  // Who the host is; null: an empty device id and no key (pairing rounds are refused).
  const HostIdentity* identity = nullptr;
  // Null: the absent display world (no outputs, lock state unknown, no owners).
  std::shared_ptr<displays::DisplayWorld> displays;
  // Null: the absent host facts (no MAC, no subnet broadcast, nothing mirrored).
  std::shared_ptr<inventory::HostFactsSource> host_facts;
  // The clock of the session actions (instants, Unix seconds). Null: the process clock.
  Clock* clock = nullptr;

  // The remote address of a direct connection; empty or none: unknown.
  std::function<std::optional<boost::asio::ip::address>(uint64_t conn)> lan_remote_addr;
  // The bound LAN listener's port; none while no listener is bound.
  std::optional<uint16_t> lan_port;
  // The tailnet direct URLs for a port. Empty: the host's own (advertised_tailnet_urls).
  std::function<transport::TailnetUrls(uint16_t port)> tailnet_urls;

  // The runtime's executor, for the tasks the actions spawn (connection summary, evidence
  // upload). Empty: those tasks are not started.
  boost::asio::any_io_executor executor;
  // The blocking pool of the Wake-on-LAN jobs. Null: no job is started (WARN).
  async::BlockingPool* blocking = nullptr;

  // The run loop's display wake: `display_wake_connected(true)` at session start (time
  // now, counters zero) and (false) at its end; `wake_display_on_connect` decides and
  // logs the wake itself. Empty: no wake.
  std::function<void(bool connected)> display_wake_connected;
  std::function<void(ActionContext& context)> wake_display_on_connect;
  // The run loop's input accounting: started with the session id; at the end the driver's
  // view-only drops are copied in and the whole accounting comes back (then it is logged
  // and reset). Empty: only the view-only drops are recorded.
  std::function<void(std::string_view session_id)> start_input_accounting;
  std::function<evidence::InputCounters(const session::ViewOnlyDrops& drops)> finish_input_accounting;
  // Spawns the run loop's host reporter; `force` sends the reports even when unchanged.
  // Empty: no report is sent.
  std::function<void(bool force)> spawn_host_reporter;
  // The session's clipboard-image transfers: opened at session start with its id and
  // whether images are accepted (the context's `clipboard_images` then points at them),
  // closed at its end. Empty: the context's transfers, if any, are only reset.
  std::function<clipboard::ClipboardImageTransfers*(std::string_view session_id, bool images_accepted)>
      open_clipboard_images;
  std::function<void()> close_clipboard_images;
};

// The display world of the services, else the absent one.
displays::DisplayWorld& display_world(const SessionServices* services);
// The host facts of the services, else the absent ones.
inventory::HostFactsSource& host_facts(const SessionServices* services);
// The services' clock, else the process clock.
Clock& services_clock(const SessionServices* services);

// The session's evidence recorder (held by the rate state, else by the context), else the
// absent one.
std::shared_ptr<evidence::EvidenceSink> session_evidence(const ActionContext& context);
// The transport class byte of the session's rate controller; 0 without one.
uint8_t session_rate_class_byte(const ActionContext& context);

// Sends a frame a driver sealer built on its route (send_on_route); nothing when it built
// none.
bool send_routed(ActionContext& context, std::optional<session::RoutedFrame> routed);

}  // namespace kv::runtime
