// The run loop's handlers on a fresh simulated machine: the session actions' fixture (a
// driver with our own XX initiator as the viewer, the relay's queue read back, direct
// connections that record what is queued), an executor that records every action list it
// is handed (and carries it out when asked to), and the loop's handles over all of it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "host-runtime/loop_handles.hpp"
#include "tests/host-runtime/session_actions_fixture.hpp"

namespace kv::runtime::test {

using session::test::K;
using session::test::kinds;

class RecordingExecutor final : public ::kv::runtime::ActionExecutor {
 public:
  std::vector<std::vector<K>> lists;
  std::vector<std::vector<K>> pre_applied;
  // The lists themselves, kept while they are not carried out.
  std::vector<session::SessionActions> kept;
  bool carry_out = true;

  void pre_apply_actions(const session::SessionActions& actions, PreApplyContext& context) override {
    pre_applied.push_back(kinds(actions));
    if (carry_out) real_.pre_apply_actions(actions, context);
  }
  void apply_actions(session::SessionActions actions, ActionContext& context) override {
    lists.push_back(kinds(actions));
    if (carry_out) {
      real_.apply_actions(std::move(actions), context);
    } else {
      kept.push_back(std::move(actions));
    }
  }
  // Every kind handed over since the last call, in order.
  std::vector<K> take() {
    std::vector<K> out;
    for (auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    lists.clear();
    pre_applied.clear();
    return out;
  }

 private:
  SessionActionExecutor real_;
};

class LoopTest : public SessionActionsTest {
 protected:
  void SetUp() override {
    SessionActionsTest::SetUp();
    auto [tx, rx] = async::Channel<proto::EncodedVideoPacket>::bounded(4);
    video_tx_.emplace(std::move(tx));
    video_rx_.emplace(std::move(rx));
    loop_.driver = &d_;
    loop_.executor = &executor_;
    loop_.actions = &context_;
    loop_.pairing_round = &round_;
    loop_.video = &*video_rx_;
    loop_.clock = &clock_;
  }

  // Lines logged since the last call.
  std::vector<std::string> new_lines() {
    auto lines = sink_->lines();
    std::vector<std::string> out(lines.begin() + static_cast<std::ptrdiff_t>(seen_), lines.end());
    seen_ = lines.size();
    return out;
  }
  size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }

  RecordingExecutor executor_;
  std::optional<pairing::PairingCode> round_;
  std::optional<async::Sender<proto::EncodedVideoPacket>> video_tx_;
  std::optional<async::Receiver<proto::EncodedVideoPacket>> video_rx_;
  LoopHandles loop_;
  size_t seen_ = 0;
};

}  // namespace kv::runtime::test
