// The one place the installation's calls on files another account can open are made: the
// installed executable and driver files, which every user may read (the console user's
// worker runs from them), and so may hold with an opportunistic lock she never lets go of,
// which makes an open, rename or delete by anyone else wait. Each call runs off the
// caller's thread and is waited for at most a deadline; one that does not end in time is
// left behind and its result dropped, so a call must own what it touches (captured by
// value or shared) and leave nothing the caller relies on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/async/deadline_calls.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"

namespace kv::service {

// How long one open, rename or delete of an installed file may take.
inline constexpr std::chrono::milliseconds kInstalledFileDeadline = async::kUserFileDeadline;

// Runs `call` within kInstalledFileDeadline on `clock`. A call that did not end in time
// fails with "could not <doing> within <deadline>" and sets `late` (when given).
template <class T>
Result<T> installed_file_call(std::function<Result<T>()> call, const std::string& doing, Clock& clock,
                              bool* late = nullptr) {
  async::DeadlineSequence worker(clock);
  auto out = worker.call<T>(std::move(call), kInstalledFileDeadline, doing);
  if (late) *late = worker.gave_up();
  return out;
}

// "<path> did not answer within 5 s: another account that may read it holds it (an
// opportunistic lock it does not let go of)".
inline std::string no_answer_text(std::string_view path) {
  return std::string(path) + " did not answer within " + async::deadline_text(kInstalledFileDeadline) +
         ": another account that may read it holds it (an opportunistic lock it does not let go of)";
}

}  // namespace kv::service
