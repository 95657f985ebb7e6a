// The frame pump: keeps one capture worker alive in the helper's console session while a
// user is logged on, and turns the worker's frame records into video for the host runtime.
// In a loop it waits for a user, creates the session's pipes, starts the worker as that
// user, accepts it (or notices that it ended first), starts the control pipe task for it
// and reads its frame records until the stream ends or the worker falls silent while
// capture is on (no record while it does not run, or none for long while it runs); then it
// releases the worker (its
// kill-on-close job ends it) and starts over after a back-off of 500 ms doubling to 30 s,
// back to 500 ms after a worker that lived 60 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/channel.hpp"
#include "host-runtime/media_ctl.hpp"
#include "host-runtime/worker_pipes.hpp"
#include "host-service/frame_pipe/display_pick_source.hpp"
#include "host-service/spawn.hpp"
#include "platform/base/clock.hpp"
#include "proto/media_frames.hpp"

namespace kv::displays {
class DisplayWorld;
}

namespace kv::service {

inline constexpr std::string_view kLifecycleTarget = "kelvara_host_service::helper";
inline constexpr std::chrono::milliseconds kFirstWorkerBackoff{500};
inline constexpr std::chrono::milliseconds kLastWorkerBackoff{30'000};
inline constexpr std::chrono::seconds kWorkerLivedLongEnough{60};
inline constexpr std::chrono::seconds kNoUserPoll{2};
inline constexpr std::chrono::seconds kFrameSendWait{1};
// While capture is on a record is due from the worker at least every 100 ms: after this
// long without one, while the worker did not run either (its CPU time stayed the same), it
// is released as hung or stopped; checked this often.
inline constexpr std::chrono::seconds kWorkerSilenceLimit{3};
// A worker that has sent nothing yet is still starting (its encoder and its first capture):
// it is given this long for its first record.
inline constexpr std::chrono::seconds kWorkerFirstRecordLimit{10};
// A worker that runs but sends nothing (a busy machine slows it; a loop of its own that no
// longer sends is stuck) is released after this long without a record.
inline constexpr std::chrono::seconds kWorkerRunningSilenceLimit{30};
inline constexpr std::chrono::milliseconds kWorkerSilenceCheck{100};
// A check that comes later than this after the one before was held up in the helper itself:
// only this much of the wait counts as the worker's silence.
inline constexpr std::chrono::milliseconds kWorkerSilenceStepCap{500};

// 500 ms, 1 s, 2 s, ... 30 s, 30 s.
std::chrono::milliseconds next_worker_backoff(std::chrono::milliseconds backoff);
// "500ms", "2s".
std::string backoff_text(std::chrono::milliseconds backoff);

// How long the capture worker's log may take to be made ready before a worker starts; one
// not ready by then is left to its thread and the worker logs to standard error.
inline constexpr std::chrono::milliseconds kWorkerLogDeadline{2000};

struct FramePumpParts {
  uint32_t session = 0;
  runtime::SharedMediaCtl media;
  async::Sender<proto::EncodedVideoPacket> frames;  // two slots to the media thread
  std::shared_ptr<runtime::VideoSource> source;
  std::shared_ptr<displays::DisplayWorld> world;  // capture target, extent and origin
  DisplayPickSource pick;
  Clock* clock = nullptr;  // the back-off, the polls and the send wait; null: the process clock
  std::function<Result<SpawnedProcess>(uint32_t session)> spawn = spawn_capture_worker_process;
  // Makes the worker's log ready before each spawn; none: nothing to make.
  std::function<Status(uint32_t session)> prepare_log = prepare_capture_worker_log;
  // Told the pid of each worker started, and 0 when it is gone, if given.
  std::function<void(uint32_t pid)> on_worker;
  // How long a worker may stay silent while capture is on, before and after its first record,
  // and while it runs.
  std::chrono::milliseconds silence_limit = kWorkerSilenceLimit;
  std::chrono::milliseconds first_record_limit = kWorkerFirstRecordLimit;
  std::chrono::milliseconds running_silence_limit = kWorkerRunningSilenceLimit;
};

// Never returns (until aborted).
boost::asio::awaitable<void> run_frame_pump(FramePumpParts parts);

}  // namespace kv::service
