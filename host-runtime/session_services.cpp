/*
 * Turns the optional service record into something callers can use without a null check. A null
 * record or an empty member leads to the absent object or the process clock. The absent objects
 * are built on first need and shared from then on.
 */
#include "host-runtime/session_services.hpp"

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

bool send_routed(ActionContext& context, std::optional<session::RoutedFrame> routed) {
  // False here means the sealer built nothing; otherwise the result is the route's own.
  if (!routed) return false;
  return send_on_route(context, routed->route, std::move(routed->frame));
}

}  // namespace kv::runtime
