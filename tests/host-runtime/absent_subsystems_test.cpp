// The runtime's seams to later subsystems, as a build without them answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host-runtime/action_executor.hpp"
#include "host-runtime/evidence.hpp"
#include "host-runtime/helper_hooks.hpp"
#include "host-runtime/worker_pipes.hpp"

namespace kv::runtime {
namespace {

// Without a capture worker the helper captures by itself: the worker never becomes the
// source, whatever the desktop says.
TEST(AbsentWorkerPipes, HelperCapturesByItself) {
  auto pipes = absent_worker_pipes();
  auto source = std::make_shared<VideoSource>();
  source->desktop_ok = true;
  pipes->set_video_source(*source);
  EXPECT_FALSE(source->active->load());
  EXPECT_FALSE(pipes->worker_video_feed(1, source).has_value());
  EXPECT_FALSE(static_cast<bool>(pipes->file_service_factory(1, [](bool) { return true; })));

  // The hooks the helper then hands over carry neither.
  HelperHooks hooks;
  hooks.video_feed = pipes->worker_video_feed(1, source);
  hooks.file_service_factory = pipes->file_service_factory(1, [](bool) { return true; });
  EXPECT_FALSE(hooks.video_feed.has_value());
  EXPECT_FALSE(static_cast<bool>(hooks.file_service_factory));
}

TEST(AbsentEvidence, NothingIsRecordedOrPosted) {
  auto sink = evidence::absent_evidence_sink();
  sink->begin_session_record("s1", std::string_view("client-1"), "lan");
  sink->record_session_end_and_flush("s1", false);
  EXPECT_EQ(sink->snapshot_open_session_record(), nullptr);
  EXPECT_EQ(sink->take_host_load_sample(), evidence::HostLoadSample{});

  // The upload bodies end at once without touching the network.
  boost::asio::io_context io;
  int finished = 0;
  boost::asio::co_spawn(io, sink->post_host_section(proto::EvidenceRequestRecord{"r", "s1", 0, 0, "t"}, true),
                        [&](std::exception_ptr e) { finished += e ? 100 : 1; });
  boost::asio::co_spawn(io, sink->post_connection_summary("wss://relay.invalid/ws", "s1", nullptr),
                        [&](std::exception_ptr e) { finished += e ? 100 : 1; });
  io.run();
  EXPECT_EQ(finished, 2);
}

}  // namespace
}  // namespace kv::runtime
