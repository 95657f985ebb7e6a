// Operator commands: what the desktop app (through the helper's pairing command pipe) and
// the helper itself ask of the run loop. They travel on one unbounded channel and are
// handled one at a time in arrival order. Three of them carry a one-shot reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.hpp"

namespace kv::runtime {

// A one-shot answer to the sender of a command. Whoever sends the command decides where
// the answer goes (usually a send on a channel of its own that it then awaits); the run
// loop answers at most once. The deliverer is called exactly once: with the answer, or with
// nothing when the reply is dropped unanswered (the loop ended first), so a waiting sender
// always wakes. An empty reply (nobody waits) drops the answer.
template <class T>
class Reply {
 public:
  using Deliver = std::function<void(std::optional<T>)>;

  Reply() = default;
  explicit Reply(Deliver deliver) : deliver_(std::move(deliver)) {}
  Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      abandon();
      deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { abandon(); }

  // Answers; a second answer, or an answer on a moved-from reply, does nothing.
  void send(T value) {
    if (auto d = std::exchange(deliver_, nullptr)) d(std::optional<T>(std::move(value)));
  }
  // Whether an answer can still be given.
  bool pending() const { return static_cast<bool>(deliver_); }

 private:
  void abandon() {
    if (auto d = std::exchange(deliver_, nullptr)) d(std::nullopt);
  }
  Deliver deliver_;
};

// The answer to a tailnet pairing decision: success, or the error text for the operator.
using DecisionReply = Reply<Status>;

// The variants, numbered as their discriminants.
enum class UiCmdKind : uint8_t {
  ArmPairing = 0,
  Unpair = 1,
  UnpairAll = 2,
  StopHost = 3,
  StartHost = 4,
  SetClipboardAutoSync = 5,
  SetAllowFileTransfer = 6,
  SetAllowControllerDelete = 7,
  SetTailnetPairingDoor = 8,
  SendClipboard = 9,
  TakeOverLocalScreen = 10,
  ToggleVirtualDisplay = 11,
  Teardown = 12,
  DecideTailnetPairing = 13,
  ReportHostFacts = 14,
};
inline constexpr size_t kUiCmdKinds = 15;

// The variant's name as declared ("ArmPairing", ...).
std::string_view ui_cmd_kind_name(UiCmdKind kind);

namespace ui_cmd {

struct ArmPairing {};
struct Unpair {
  std::string client_device_id;
};
// Answered with the number of clients unpaired.
struct UnpairAll {
  Reply<uint64_t> reply;
};
struct StopHost {};
struct StartHost {};
struct SetClipboardAutoSync {
  bool enabled = false;
};
struct SetAllowFileTransfer {
  bool enabled = false;
};
struct SetAllowControllerDelete {
  bool enabled = false;
};
struct SetTailnetPairingDoor {
  bool enabled = false;
};
struct SendClipboard {};
struct TakeOverLocalScreen {};
struct ToggleVirtualDisplay {};
// Acknowledged with an empty value once the transports are released.
struct Teardown {
  Reply<std::monostate> ack;
};
// Answered with success, or with the error text when nothing was waiting for a decision.
struct DecideTailnetPairing {
  DecisionReply reply;
  bool approve = false;
};
struct ReportHostFacts {};

}  // namespace ui_cmd

// One command; the variant's index is its kind number.
struct UiCmd {
  using Payload =
      std::variant<ui_cmd::ArmPairing, ui_cmd::Unpair, ui_cmd::UnpairAll, ui_cmd::StopHost, ui_cmd::StartHost,
                   ui_cmd::SetClipboardAutoSync, ui_cmd::SetAllowFileTransfer, ui_cmd::SetAllowControllerDelete,
                   ui_cmd::SetTailnetPairingDoor, ui_cmd::SendClipboard, ui_cmd::TakeOverLocalScreen,
                   ui_cmd::ToggleVirtualDisplay, ui_cmd::Teardown, ui_cmd::DecideTailnetPairing,
                   ui_cmd::ReportHostFacts>;
  static_assert(std::variant_size_v<Payload> == kUiCmdKinds);

  Payload payload;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, UiCmd>)
  UiCmd(T value) : payload(std::move(value)) {}

  UiCmdKind kind() const { return static_cast<UiCmdKind>(payload.index()); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(payload);
  }
  template <class T>
  T& as() {
    return std::get<T>(payload);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(payload);
  }
};

}  // namespace kv::runtime
