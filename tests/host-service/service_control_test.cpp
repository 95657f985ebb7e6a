/*
 * Feeds control codes straight to the service's control handler and checks two results: the code
 * it returns and what reaches the receiving end of an event channel. A context built over the
 * sending end is passed as the handler's pointer argument, and the receiver is drained after a
 * control to see what was sent. Stop, shutdown and preshutdown make the context give up its
 * sender, so the order of controls matters. The last test instead compares the running and stopped
 * status reports field by field.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host-service/service.hpp"

namespace kv::service {
namespace {

using win::DWORD;

// What the receiver holds now, in order, and whether the channel is closed.
std::vector<ServiceEvent> drain(ServiceEventReceiver& rx, bool* closed = nullptr) {
  std::vector<ServiceEvent> out;
  for (;;) {
    auto w = try_receive_service_event(rx);
    if (w.kind != ServiceEventWait::Kind::event) {
      // Written only on the way out, so it tells an open but empty channel from a closed one after
      // the queued events were taken.
      if (closed) *closed = w.kind == ServiceEventWait::Kind::closed;
      return out;
    }
    out.push_back(w.event);
  }
}

DWORD control(ServiceControlContext& ctx, DWORD code, DWORD event_type = 0, bool with_data = true) {
  // The first member is the structure's own size, which the handler checks before it accepts a
  // session change.
  win::WTSSESSION_NOTIFICATION note{sizeof note, 1};
  return handle_service_control(code, event_type, with_data ? &note : nullptr, &ctx);
}

TEST(ServiceControl, EachSessionChangeReasonSendsOneEvent) {
  auto [tx, rx] = make_service_event_channel();
  ServiceControlContext ctx(tx);
  for (DWORD reason = 1; reason <= 11; ++reason) {
    EXPECT_EQ(control(ctx, win::SERVICE_CONTROL_SESSIONCHANGE, reason), 0u) << reason;
    // Comparing the whole drained list catches a duplicate as well as a missing event, and leaves
    // the channel empty for the next reason.
    EXPECT_EQ(drain(rx), std::vector<ServiceEvent>{ServiceEvent::SessionChange}) << reason;
  }
  // Reasons outside 1..11, and event data that cannot be read, send nothing.
  struct Refused {
    DWORD reason;
    bool with_data;
  } refused[] = {{0, true}, {12, true}, {0xFFFFFFFF, true}, {5, false}};
  // Reason 5 was accepted above with data, so its refusal here comes from the null pointer alone.
  for (const auto& r : refused) {
    EXPECT_EQ(control(ctx, win::SERVICE_CONTROL_SESSIONCHANGE, r.reason, r.with_data), 120u) << r.reason;
    EXPECT_TRUE(drain(rx).empty()) << r.reason;
  }
  // Reason 5 is valid and the pointer is not null, so only the stated size of 4, less than the
  // structure's, can cause the refusal.
  win::WTSSESSION_NOTIFICATION short_note{4, 1};
  EXPECT_EQ(handle_service_control(win::SERVICE_CONTROL_SESSIONCHANGE, 5, &short_note, &ctx), 120u);
  EXPECT_TRUE(drain(rx).empty());
}

TEST(ServiceControl, OnlyStopAndShutdownStopTheSupervisor) {
  struct Case {
    DWORD control;
    DWORD answer;
    std::vector<ServiceEvent> sent;
    bool sender_kept;
  } cases[] = {
      {win::SERVICE_CONTROL_INTERROGATE, 0, {}, true},
      {win::SERVICE_CONTROL_PAUSE, 120, {}, true},
      {win::SERVICE_CONTROL_CONTINUE, 120, {}, true},
      {win::SERVICE_CONTROL_PARAMCHANGE, 120, {}, true},
      {99, 120, {}, true},
      {win::SERVICE_CONTROL_PRESHUTDOWN, 120, {}, false},
      {win::SERVICE_CONTROL_STOP, 0, {ServiceEvent::Stop}, false},
      {win::SERVICE_CONTROL_SHUTDOWN, 0, {ServiceEvent::Stop}, false},
  };
  for (const auto& c : cases) {
    // A new channel and context for each case, since a stop in one would leave no sender for the
    // next.
    auto ch = make_service_event_channel();
    auto* ctx = make_process_lifetime_control_context(ch.tx);
    ch.tx = ServiceEventSender();  // the handler holds the only sending end
    EXPECT_EQ(control(*ctx, c.control), c.answer) << c.control;
    bool closed = false;
    EXPECT_EQ(drain(ch.rx, &closed), c.sent) << c.control;
    EXPECT_EQ(ctx->has_sender(), c.sender_kept) << c.control;
    EXPECT_EQ(closed, !c.sender_kept) << c.control;  // dropping it closes the channel
  }
}

TEST(ServiceControl, LateControlsReachNoOne) {
  auto [tx, rx] = make_service_event_channel();
  auto* ctx = make_process_lifetime_control_context(tx);
  ASSERT_EQ(control(*ctx, win::SERVICE_CONTROL_STOP), 0u);
  // Takes the first Stop out, so that any event found in the loop below came from a late control.
  ASSERT_EQ(drain(rx), std::vector<ServiceEvent>{ServiceEvent::Stop});
  // With the sender gone, stop and shutdown still answer 0, but interrogate and session change,
  // which answered 0 before, now answer 120.
  struct Late {
    DWORD control;
    DWORD event_type;
    DWORD answer;
  } late[] = {{win::SERVICE_CONTROL_STOP, 0, 0},
              {win::SERVICE_CONTROL_SHUTDOWN, 0, 0},
              {win::SERVICE_CONTROL_SESSIONCHANGE, 5, 120},
              {win::SERVICE_CONTROL_INTERROGATE, 0, 120},
              {win::SERVICE_CONTROL_PRESHUTDOWN, 0, 120}};
  for (const auto& l : late) {
    EXPECT_EQ(control(*ctx, l.control, l.event_type), l.answer) << l.control;
    EXPECT_TRUE(drain(rx).empty()) << l.control;
  }
  // A handler whose receiver is gone answers as before; nothing is lost or kept.
  auto other = make_service_event_channel();
  auto* orphan = make_process_lifetime_control_context(other.tx);
  other.rx = ServiceEventReceiver();
  EXPECT_EQ(control(*orphan, win::SERVICE_CONTROL_SESSIONCHANGE, 7), 0u);
  EXPECT_EQ(control(*orphan, win::SERVICE_CONTROL_STOP), 0u);
  // The first stop dropped the sender, so this one takes the path without a sender and must still
  // answer 0.
  EXPECT_EQ(control(*orphan, win::SERVICE_CONTROL_STOP), 0u);
}

TEST(ServiceControl, ReportsCarryTheServiceTable) {
  const auto r = running_status();
  // Only the state and the accepted controls differ between the reports: 4 and 0x85 while running,
  // 1 and 0 once stopped.
  EXPECT_EQ((std::vector<DWORD>{r.dwServiceType, r.dwCurrentState, r.dwControlsAccepted, r.dwWin32ExitCode,
                                r.dwServiceSpecificExitCode, r.dwCheckPoint, r.dwWaitHint}),
            (std::vector<DWORD>{0x10, 4, 0x85, 0, 0, 0, 10000}));
  const auto s = stopped_status();
  EXPECT_EQ((std::vector<DWORD>{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                                s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint}),
            (std::vector<DWORD>{0x10, 1, 0, 0, 0, 0, 10000}));
}

}  // namespace
}  // namespace kv::service
