// Start-up: the transport ingress and the operator's command queue.
#include "host-runtime/start_up/runtime_state.hpp"

namespace kv::runtime::start_up {

void open_ingress(StartContext& c) {
  HostRuntimeState& st = c.st;
  auto ingress = transport::make_ingress();
  st.own_ingress = ingress.tx;
  st.ingress = std::move(ingress.rx);
}

void open_operator_commands(StartContext& c) {
  HostRuntimeState& st = c.st;
  auto [tx, rx] = async::Channel<UiCmd>::unbounded();
  install_ui_cmd_sender(std::move(tx));
  st.commands = std::move(rx);
}

}  // namespace kv::runtime::start_up
