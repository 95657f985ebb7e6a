#include <gtest/gtest.h>

#include <variant>

#include "host-runtime/media_threads.hpp"
#include "platform/base/clock.hpp"

namespace kv::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeHelpers, PushMinVersionTable) {
  struct Row {
    const char* min;
    const char* host;
    bool updater;
    PushVerdict want;
  };
  const char* const kOlder = "this host is older than the push's min_version_for_push";
  const char* const kIncomparable = "min_version_for_push could not be compared with this host's version";
  const Row rows[] = {
      {"", "garbage", true, PushAccept{7}},           // no minimum: nothing to compare
      {"1.4.0", "1.4", true, PushAccept{7}},          // a missing component counts as 0
      {"1.4.0", "1.4.0+build.9", true, PushAccept{7}},  // build metadata is not compared
      {" 1.4.1 ", "1.4.1", false, PushHandOff{}},     // no updater here: the desktop app takes it
      {"1.10", "1.9.99", true, PushRefuse{kOlder}},   // numeric, not text order
      {"1.4.1", "2", true, PushAccept{7}},
      {"1.x", "1.4", true, PushRefuse{kIncomparable}},
      {"1.4", "", true, PushRefuse{kIncomparable}},
      {"1..4", "1.4", true, PushRefuse{kIncomparable}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.min) + " vs " + row.host);
    EXPECT_EQ(check_push_min_version(row.min, 7, row.host, row.updater), row.want);
  }
}

TEST(RuntimeHelpers, AudioWaitStopsWithinOneSleepOfTheFlag) {
  ManualClock clock;
  int checks = 0;
  // The flag rises on the fourth look.
  EXPECT_FALSE(sleep_unless_audio_stopped([&] { return ++checks >= 4; }, 5, clock));
  auto sleeps = clock.take_sleeps();
  ASSERT_EQ(sleeps.size(), 3u);
  for (const auto& s : sleeps) EXPECT_LE(s.duration, 50ms);

  // Not stopped: the whole time passes in sleeps of at most 50 ms.
  const auto start = clock.mono_now();
  EXPECT_TRUE(sleep_unless_audio_stopped([] { return false; }, 2, clock));
  EXPECT_EQ(clock.mono_now() - start, 2s);
  sleeps = clock.take_sleeps();
  EXPECT_EQ(sleeps.size(), 40u);
}

TEST(RuntimeHelpers, AudioContinueOrStop) {
  ManualClock clock;
  MediaCtl media;
  EXPECT_EQ(audio_continue_or_stop(media, [] { return true; }, clock), 2);
  media.running.store(true);
  EXPECT_EQ(audio_continue_or_stop(media, [] { return false; }, clock), 0);
  EXPECT_TRUE(clock.take_sleeps().empty());
  // Idle until media runs: polled every 100 ms, then 1.
  media.running.store(false);
  int looks = 0;
  EXPECT_EQ(audio_continue_or_stop(media,
                                   [&] {
                                     if (++looks == 5) media.running.store(true);
                                     return false;
                                   },
                                   clock),
            1);
  const auto sleeps = clock.take_sleeps();
  ASSERT_FALSE(sleeps.empty());
  for (const auto& s : sleeps) EXPECT_EQ(s.duration, 100ms);
}

}  // namespace
}  // namespace kv::runtime
