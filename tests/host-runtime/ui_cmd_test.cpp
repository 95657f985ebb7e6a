/*
 * Checks how commands are numbered and how their replies reach the sender. A sender's callback
 * goes into a Reply, which travels inside a command; sending calls it with a value, while
 * destroying or overwriting a pending Reply calls it with an empty optional. The tests record
 * these calls in an Inbox, which must outlive the replies that point to it. A sender is thus woken
 * exactly once, whatever becomes of its command.
 */
#include "host-runtime/ui_cmd.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kv::runtime {
namespace {

// The order of the commands, of the names and of the kind values must agree; a new kind needs an
// entry in both lists here.
TEST(UiCmd, FifteenVariantsNumberedInOrder) {
  std::vector<UiCmd> commands;
  commands.emplace_back(ui_cmd::ArmPairing{});
  commands.emplace_back(ui_cmd::Unpair{"client-1"});
  commands.emplace_back(ui_cmd::UnpairAll{});
  commands.emplace_back(ui_cmd::StopHost{});
  commands.emplace_back(ui_cmd::StartHost{});
  commands.emplace_back(ui_cmd::SetClipboardAutoSync{true});
  commands.emplace_back(ui_cmd::SetAllowFileTransfer{true});
  commands.emplace_back(ui_cmd::SetAllowControllerDelete{false});
  commands.emplace_back(ui_cmd::SetTailnetPairingDoor{true});
  commands.emplace_back(ui_cmd::SendClipboard{});
  commands.emplace_back(ui_cmd::TakeOverLocalScreen{});
  commands.emplace_back(ui_cmd::ToggleVirtualDisplay{});
  commands.emplace_back(ui_cmd::Teardown{});
  commands.emplace_back(ui_cmd::DecideTailnetPairing{{}, true});
  commands.emplace_back(ui_cmd::ReportHostFacts{});
  const char* names[] = {"ArmPairing",           "Unpair",
                         "UnpairAll",            "StopHost",
                         "StartHost",            "SetClipboardAutoSync",
                         "SetAllowFileTransfer", "SetAllowControllerDelete",
                         "SetTailnetPairingDoor", "SendClipboard",
                         "TakeOverLocalScreen",  "ToggleVirtualDisplay",
                         "Teardown",             "DecideTailnetPairing",
                         "ReportHostFacts"};
  // Fails when a kind is added without extending this test, and keeps the index into names in
  // range.
  ASSERT_EQ(commands.size(), kUiCmdKinds);
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(commands[i].kind()), i);
    EXPECT_EQ(ui_cmd_kind_name(commands[i].kind()), names[i]);
  }
  // The payloads must also survive the vector's growth, which relocates commands already stored.
  EXPECT_EQ(commands[1].as<ui_cmd::Unpair>().client_device_id, "client-1");
  EXPECT_TRUE(commands[13].as<ui_cmd::DecideTailnetPairing>().approve);
}

// What a waiting sender sees, in order.
template <class T>
struct Inbox {
  // An empty optional records a sender woken without an answer.
  std::vector<std::optional<T>> got;
  typename Reply<T>::Deliver deliverer() {
    // The callback keeps a pointer to this Inbox, so the Inbox must not move or go away while a
    // reply is pending.
    return [this](std::optional<T> v) { got.push_back(std::move(v)); };
  }
};

TEST(UiCmd, ReplyIsAnsweredOnce) {
  Inbox<uint64_t> inbox;
  UiCmd cmd(ui_cmd::UnpairAll{Reply<uint64_t>(inbox.deliverer())});
  // A reference, so the reply is answered in place inside the command.
  auto& reply = cmd.as<ui_cmd::UnpairAll>().reply;
  EXPECT_TRUE(reply.pending());
  reply.send(3);
  // The first send used up the callback: 4 is dropped and 3 stays the sole answer.
  reply.send(4);
  EXPECT_FALSE(reply.pending());
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0], 3u);
}

// A reply dropped unanswered (the loop ended first) still wakes its sender, once.
TEST(UiCmd, DroppedReplyWakesTheSenderWithNothing) {
  Inbox<std::monostate> inbox;
  {
    // With std::monostate an answer carries no data, yet it still differs from the empty optional
    // of a dropped reply.
    UiCmd cmd(ui_cmd::Teardown{Reply<std::monostate>(inbox.deliverer())});
    UiCmd moved = std::move(cmd);  // the moved-from command answers nothing
  }
  // Both commands ended at the brace, and a single delivery shows that the move took the callback
  // along.
  ASSERT_EQ(inbox.got.size(), 1u);
  EXPECT_FALSE(inbox.got[0].has_value());

  // Overwriting a pending reply abandons it.
  Inbox<uint64_t> first, second;
  Reply<uint64_t> r(first.deliverer());
  // The first sender is woken empty at once, while the second keeps waiting until r.send(9).
  r = Reply<uint64_t>(second.deliverer());
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_FALSE(first.got[0].has_value());
  EXPECT_TRUE(second.got.empty());
  r.send(9);
  ASSERT_EQ(second.got.size(), 1u);
  EXPECT_EQ(second.got[0], 9u);

  // Nobody waits: answering or dropping does nothing.
  Reply<uint64_t> nobody;
  EXPECT_FALSE(nobody.pending());
  nobody.send(1);
}

// The result has two layers: the optional tells whether an answer came, the Status inside whether
// it was a success. A refusal is therefore a real answer, unlike a dropped reply.
TEST(UiCmd, DecisionReplyCarriesTheRefusalText) {
  Inbox<Status> inbox;
  UiCmd cmd(ui_cmd::DecideTailnetPairing{DecisionReply(inbox.deliverer()), false});
  cmd.as<ui_cmd::DecideTailnetPairing>().reply.send(
      Error("there is no pairing request waiting for a decision on this machine"));
  ASSERT_EQ(inbox.got.size(), 1u);
  ASSERT_TRUE(inbox.got[0].has_value());
  ASSERT_FALSE(inbox.got[0]->ok());
  EXPECT_EQ(inbox.got[0]->error().one_line(), "there is no pairing request waiting for a decision on this machine");
}

}  // namespace
}  // namespace kv::runtime
