#include "host-runtime/session_services.hpp"

#include "host-core/transport/relay.hpp"
#include "host-runtime/action_executor.hpp"

namespace kv::runtime {

displays::DisplayWorld& display_world(const SessionServices* services) {
  if (services && services->displays) return *services->displays;
  static const std::shared_ptr<displays::DisplayWorld> absent = displays::absent_display_world();
  return *absent;
}

inventory::HostFactsSource& host_facts(const SessionServices* services) {
  if (services && services->host_facts) return *services->host_facts;
  static const std::shared_ptr<inventory::HostFactsSource> absent = inventory::absent_host_facts();
  return *absent;
}

Clock& services_clock(const SessionServices* services) {
  if (services && services->clock) return *services->clock;
  return process_clock();
}

bool send_routed(ActionContext& context, const session::FrameSource& route, std::vector<uint8_t> frame) {
  if (route.is_relay()) {
    if (!context.relay || !*context.relay) return false;
    return transport::relay_send_frame(*context.relay, std::move(frame));
  }
  if (route.is_lan()) {
    if (!context.services || !context.services->lan_enqueue) return false;
    return context.services->lan_enqueue(route.conn, std::move(frame));
  }
  return false;
}

bool send_routed(ActionContext& context, std::optional<session::RoutedFrame> routed) {
  if (!routed) return false;
  return send_routed(context, routed->route, std::move(routed->frame));
}

}  // namespace kv::runtime
