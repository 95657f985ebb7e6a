// The frame pump's reading of one worker's frame stream, in this process: a socket pair
// stands for the frame pipe, the test writes the worker's records on its end, and the media
// thread's channel is read directly.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/async/channel.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-runtime/worker_pipes.hpp"
#include "host-service/frame_pipe/records.hpp"
#include "host-service/frame_pipe/worker_stream.hpp"
#include "host-windows/desktop_outputs.hpp"
#include "platform/base/clock.hpp"
#include "proto/media_frames.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace worker_stream_test {

namespace asio = boost::asio;
using service::FrameRecordHeader;
using service::WorkerFrameStream;

class WorkerStream : public test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    media_->running.store(true);
    source_->active_since_us.store(1);
    source_->active->store(true);
    auto channel = async::Channel<proto::EncodedVideoPacket>::bounded(2);
    rx_.emplace(std::move(channel.rx));
    parts_.session = 1;
    parts_.media = media_;
    parts_.frames = std::move(channel.tx);
    parts_.source = source_;
    parts_.world = displays::desktop_output_world();
    parts_.clock = &clock_;
  }

  // The worker's end writes `bytes` and closes; the pump reads to the end of the stream.
  WorkerFrameStream::End pump(WorkerFrameStream& stream, const std::vector<uint8_t>& bytes) {
    asio::local::stream_protocol::socket reader(io_), writer(io_);
    asio::local::connect_pair(reader, writer);
    std::optional<WorkerFrameStream::End> end;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { end = co_await stream.pump(reader, nullptr, {}); }, asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(writer, asio::buffer(bytes), asio::use_awaitable);
          writer.shutdown(asio::socket_base::shutdown_send);
        },
        asio::detached);
    io_.restart();
    io_.run();
    EXPECT_TRUE(end.has_value());
    return end.value_or(WorkerFrameStream::End::runtime_gone);
  }

  static void put_record(std::vector<uint8_t>& out, FrameRecordHeader h, size_t config, size_t data) {
    h.config_len = static_cast<uint32_t>(config);
    h.data_len = static_cast<uint32_t>(data);
    const auto head = service::encode_frame_record_header(h);
    out.insert(out.end(), head.begin(), head.end());
    for (size_t i = 0; i < config + data; ++i) out.push_back(static_cast<uint8_t>(i * 7 + h.timestamp_us));
  }

  std::vector<proto::EncodedVideoPacket> relayed() {
    std::vector<proto::EncodedVideoPacket> out;
    for (auto got = rx_->try_recv(); got.has_item(); got = rx_->try_recv()) out.push_back(got.take());
    return out;
  }

  ManualClock clock_;
  runtime::SharedMediaCtl media_ = runtime::new_media_ctl();
  std::shared_ptr<runtime::VideoSource> source_ = std::make_shared<runtime::VideoSource>();
  std::optional<async::Receiver<proto::EncodedVideoPacket>> rx_;
  service::FramePumpParts parts_;
  asio::io_context io_;
};

// Records back to back become pictures byte for byte: the configuration apart from the
// frame's data, the time and the keyframe flag as written.
TEST_F(WorkerStream, RelaysEachRecordWhole) {
  std::vector<uint8_t> bytes;
  FrameRecordHeader key;
  key.flags = service::kFrameKeyframe;
  key.timestamp_us = 10;
  put_record(bytes, key, 3, 5);
  FrameRecordHeader next;
  next.timestamp_us = 20;
  put_record(bytes, next, 0, 4);
  WorkerFrameStream stream(parts_, clock_);
  EXPECT_EQ(pump(stream, bytes), WorkerFrameStream::End::stream_ended);
  EXPECT_EQ(stream.records_read(), 2u);
  const auto frames = relayed();
  ASSERT_EQ(frames.size(), 2u);
  const size_t first = service::kFrameRecordHeaderSize;
  EXPECT_EQ(frames[0].codec_config, std::vector<uint8_t>(bytes.begin() + first, bytes.begin() + first + 3));
  EXPECT_EQ(frames[0].data, std::vector<uint8_t>(bytes.begin() + first + 3, bytes.begin() + first + 8));
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_EQ(frames[0].pts, 10u);
  EXPECT_FALSE(frames[1].codec_config.has_value());
  EXPECT_EQ(frames[1].data, std::vector<uint8_t>(bytes.end() - 4, bytes.end()));
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_FALSE(source_->worker_connected.load());
}

// A header may announce up to 32 MiB of configuration and as much data, and the worker is
// the user's process: the pump holds memory for what came, by steps of 1 MiB, never for
// what was announced. A record cut short is not relayed, and the stream ends there.
TEST_F(WorkerStream, TrustsNoLengthPastWhatCame) {
  struct Case {
    const char* what;
    uint32_t config;
    uint32_t data;
    size_t sent;
  };
  const Case cases[] = {
      {"both lengths at the limit, ten bytes sent", service::kMaxFramePayload, service::kMaxFramePayload, 10},
      {"data at the limit, nothing sent", 0, service::kMaxFramePayload, 0},
      {"data at the limit, two steps and a byte sent", 0, service::kMaxFramePayload, (2u << 20) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source_->active->store(true);  // the stream before let the worker go
    std::vector<uint8_t> bytes;
    FrameRecordHeader key;
    key.flags = service::kFrameKeyframe;
    key.timestamp_us = 10;
    put_record(bytes, key, 0, 4);
    FrameRecordHeader big;
    big.flags = service::kFrameKeyframe;
    big.timestamp_us = 20;
    big.config_len = c.config;
    big.data_len = c.data;
    const auto head = service::encode_frame_record_header(big);
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.resize(bytes.size() + c.sent, 0x5A);
    WorkerFrameStream stream(parts_, clock_);
    EXPECT_EQ(pump(stream, bytes), WorkerFrameStream::End::stream_ended);
    EXPECT_EQ(stream.records_read(), 2u);
    EXPECT_LE(stream.payload_capacity(), std::max<size_t>(2 * c.sent, c.sent + (1u << 20)));
    EXPECT_EQ(relayed().size(), 1u) << "only the whole record";
  }
}

}  // namespace worker_stream_test
}  // namespace kv
