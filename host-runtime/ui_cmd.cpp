/*
 * Turns a command kind into its declared name by using the kind's number as a table index.
 */
#include "host-runtime/ui_cmd.hpp"

#include <array>

namespace kv::runtime {

std::string_view ui_cmd_kind_name(UiCmdKind kind) {
  // The entries must follow the enum's order, since nothing else ties a name to its number.
  static constexpr std::array<std::string_view, kUiCmdKinds> kNames = {
      "ArmPairing",           "Unpair",          "UnpairAll",           "StopHost",
      "StartHost",            "SetClipboardAutoSync", "SetAllowFileTransfer", "SetAllowControllerDelete",
      "SetTailnetPairingDoor", "SendClipboard",  "TakeOverLocalScreen", "ToggleVirtualDisplay",
      "Teardown",             "DecideTailnetPairing", "ReportHostFacts",
  };
  const auto i = static_cast<size_t>(kind);
  // A value beyond the table yields "Unknown".
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

}  // namespace kv::runtime
