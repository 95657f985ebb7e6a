// Start-up: the session driver and the direct URL, mDNS and tailnet discovery, the "host
// up" line and the display topology a session start replays.
#include "host-runtime/mdns_advertise.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "host-runtime/tailnet_discovery_task.hpp"
#include "host-runtime/virtual_display_helpers.hpp"
#include "platform/base/log.hpp"

namespace kv::runtime::start_up {

void create_session_driver(StartContext& c, uint16_t port) {
  HostRuntimeState& st = c.st;
  // The identity is read here, so load_identity has to run first; later wiring takes this driver's
  // address.
  st.driver.emplace(session::new_session_driver(st.identity));
  session::set_host_codec_list(*st.driver, {0});
  st.lan_url = transport::lan_ws_url(port);
  st.pairing_port = port;
}

void start_discovery(StartContext& c, uint16_t port) {
  HostRuntimeState& st = c.st;
  // The advertised port has to be the one the listener really bound, which may differ from the
  // stored one. Both tasks are kept in the state because the exit aborts them through these
  // handles.
  st.mdns_task = spawn_mdns_advertiser(
      c.ex, MdnsAdvertiserConfig{st.identity.device_id, st.identity.host_name, port, kMdnsPeriod, &c.clock, {}});
  st.discovery_task = spawn_tailnet_discovery_task(c.ex, st.identity.device_id, st.identity.platform, port);
}

void announce_host_up(StartContext& c) {
  HostRuntimeState& st = c.st;
  (void)take_second_start_latch();
  // An absent direct URL is logged as an empty string; the optional is not dereferenced then.
  KV_INFO(kRuntimeLoopTarget, "host up", log::field("lan_url", st.lan_url ? *st.lan_url : std::string()), log::field("armed", false));
}

void set_start_display_info(StartContext& c) {
  HostRuntimeState& st = c.st;
  auto& world = c.world;
  const auto extent = world.capture_extent();
  // Writes into the driver, so create_session_driver must already have filled the optional.
  session::set_display_info(*st.driver,
                            advertise_display_topology(world, extent.width, extent.height, st.identity.host_name));
}

}  // namespace kv::runtime::start_up
