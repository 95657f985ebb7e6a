// One capture worker's frame stream, once the worker is accepted on the frame pipe: the
// frame pump reads its records (the 134-byte header, then the payload, which grows with the
// bytes that came), publishes what each says, relays its pictures to the media thread (a
// keyframe first whenever the worker becomes the source, none captured before that), and
// watches the worker for silence while capture is on. The worker's process is the user's:
// every byte of the stream may be anything.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "host-service/frame_pipe/frame_pump.hpp"
#include "host-service/frame_pipe/record_use.hpp"
#include "host-service/frame_pipe/records.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/win/types.hpp"

namespace kv::service {

class WorkerFrameStream {
 public:
  enum class End {
    stream_ended,  // the stream ended, failed, broke a record or fell silent
    runtime_gone,  // the runtime no longer takes frames
  };

  WorkerFrameStream(FramePumpParts& parts, Clock& clock);

  // Reads and handles the worker's records until its stream ends or fails ("worker stream
  // ended", then `on_stream_end`, then "frame pipe connection closed"; the worker is then no
  // longer connected) or the runtime's frame channel is gone. `process` is the worker's:
  // its CPU time tells a worker that runs from one that is hung.
  boost::asio::awaitable<End> pump(boost::asio::local::stream_protocol::socket& stream, win::HANDLE process,
                                   const std::function<void()>& on_stream_end);

  // What tests look at: the record headers read, what the payload buffer holds, and whether
  // the pump waits for the media thread to take the picture of the last record read.
  uint64_t records_read() const { return records_; }
  size_t payload_capacity() const { return buffer_.capacity(); }
  bool relaying() const { return relaying_; }

 private:
  struct Counters {
    uint64_t frames = 0, bytes = 0, keyframes = 0, stalled = 0;
    uint64_t skipped = 0;  // pictures not relayed while a keyframe was awaited
    uint64_t window_frames = 0, window_bytes = 0;
  };

  boost::asio::awaitable<void> watch_silence(boost::asio::local::stream_protocol::socket& stream, win::HANDLE process);
  std::chrono::milliseconds silence_limit() const { return heard_ ? p_.silence_limit : p_.first_record_limit; }
  Error read_cut_short(const boost::system::error_code& ec);
  boost::asio::awaitable<Result<FrameRecordHeader>> read_frame_record(boost::asio::local::stream_protocol::socket& stream);
  // One record; false when the runtime no longer takes frames.
  boost::asio::awaitable<bool> handle(const FrameRecordHeader& h);

  FramePumpParts& p_;
  Clock& clock_;
  std::vector<uint8_t> buffer_;
  Counters c_;
  // A picture was discarded, or the worker became the source again: the ones after it wait
  // for a keyframe.
  bool awaiting_keyframe_ = false;
  // The switch to the worker that the pictures relayed last came after.
  std::optional<uint64_t> relayed_since_;
  // Since when the pump waits for the worker's next record (none while it handles one).
  std::optional<Clock::MonoTime> waiting_since_;
  bool silent_ = false;  // the silence watch closed the stream
  bool heard_ = false;   // a record's header came from this worker
  bool relaying_ = false;  // waiting to hand a picture to the media thread
  uint64_t records_ = 0;  // record headers read
  std::chrono::milliseconds cut_by_{0};  // the limit the silence watch closed the stream at
  Clock::MonoTime start_{}, last_report_{};
  WorkerRecordUse record_use_;
};

}  // namespace kv::service
