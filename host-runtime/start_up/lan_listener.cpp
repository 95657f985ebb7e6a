// Start-up: the direct-connection listener on the port a previous run kept, else on a new
// one, and its accept loop.
#include <charconv>

#include "core/storage/state_store.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf.hpp"

namespace kv::runtime::start_up {

// The whole trimmed text must be one number that fits 16 bits, with one leading plus allowed: "
// +8080 " gives 8080, while "80a", "70000", "++80" and an empty text give none. A failed read also
// gives none, so the caller treats it like a first start.
std::optional<uint16_t> parse_lan_port(const Result<std::string>& read) {
  if (!read.ok()) return std::nullopt;
  std::string_view t = trim_white_space(*read);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return port;
}

Result<uint16_t> open_lan_listener(StartContext& c) {
  HostRuntimeState& st = c.st;
  st.stored_lan_port = parse_lan_port(storage::read_state_key("lan-port"));
  std::optional<transport::LanListener> listener;
  if (st.stored_lan_port) {
    auto bound = transport::bind_lan_listener(*st.stored_lan_port);
    if (bound.ok()) {
      listener.emplace(std::move(*bound));
    } else {
      KV_WARN(kRuntimeLoopTarget, "preferred LAN port unavailable — falling back to ephemeral", log::field("port", *st.stored_lan_port),
              log::field("error", bound.error().one_line()));
    }
  }
  // Reached with no stored port or when binding it failed. Port 0 lets the system pick a free one;
  // only a failure here ends the step with an error.
  if (!listener) {
    auto bound = transport::bind_lan_listener(0);
    if (!bound.ok()) return std::move(bound).error();
    listener.emplace(std::move(*bound));
  }
  // Asked of the listener because the system may have picked the number, and before the listener
  // is moved into the accept loop.
  const uint16_t port = listener->port();
  st.lan = std::make_unique<LanServer>(c.clock);
  st.lan->port = port;
  {
    // Needs the ingress opened and the server record created, as the loop is handed both the
    // sender and the registry.
    auto accept = transport::spawn_lan_accept_loop(c.ex, std::move(*listener), async::Semaphore(transport::kLanMaxConnections),
                                                   st.own_ingress, st.lan->registry);
    if (!accept.ok()) return std::move(accept).error();
    st.lan->accept_loop = std::move(*accept);
  }
  // Written only on a change: with 5000 stored but busy and 52011 bound, 52011 is kept and tried
  // first next time. A failed write costs only that preference.
  if (!st.stored_lan_port || *st.stored_lan_port != port) {
    if (auto wrote = storage::write_state_key("lan-port", std::to_string(port)); !wrote.ok()) {
      KV_WARN(kRuntimeLoopTarget, "failed to persist LAN port", log::field("error", wrote.error().one_line()));
    }
  }
  return port;
}

}  // namespace kv::runtime::start_up
