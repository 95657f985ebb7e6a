#include "host-runtime/media_ctl.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace kv::runtime {
namespace {

using capture::Extent;

TEST(MediaCtl, FreshBlockReadsAllZero) {
  auto ctl = new_media_ctl();
  EXPECT_FALSE(ctl->running.load());
  EXPECT_EQ(ctl->codec.load(), 0);
  EXPECT_FALSE(ctl->force_keyframe().load());
  EXPECT_FALSE(ctl->resync_keyframe().load());
  EXPECT_EQ(ctl->produced_bytes.load() + ctl->produced_packets.load() + ctl->routed_video_bytes.load() +
                ctl->capture_latency_max.load() + ctl->extent.load() + ctl->extent_generation.load(),
            0u);
  EXPECT_EQ(ctl->forced_frames.load() + ctl->capture_failures.load() + ctl->fps.load() + ctl->bitrate.load(), 0u);
  EXPECT_EQ(media_run_reason_text(ctl->running_reason.load()), "unwritten");
  // Three cells of their own, all zero: the capturer is handed these very cells.
  ASSERT_TRUE(ctl->source_extent && ctl->encode_extent && ctl->scale_target);
  EXPECT_NE(ctl->source_extent.get(), ctl->encode_extent.get());
  EXPECT_EQ(ctl->source_extent->load() + ctl->encode_extent->load() + ctl->scale_target->load(), 0u);
  // A second block shares nothing with the first.
  auto other = new_media_ctl();
  EXPECT_NE(other->source_extent.get(), ctl->source_extent.get());
}

TEST(MediaCtl, ExtentPacksWidthHigh) {
  EXPECT_EQ(capture::pack_extent(1920, 1080), (uint64_t{1920} << 32) | 1080);
  EXPECT_EQ(capture::unpack_extent(capture::pack_extent(0xFFFF'FFFFu, 7)), (Extent{0xFFFF'FFFFu, 7}));
  EXPECT_TRUE((Extent{0, 1080}).empty());
  EXPECT_FALSE((Extent{1, 1}).empty());
}

// The generation counts real changes only: a frame that repeats the extent wakes nobody.
TEST(MediaCtl, ExtentGenerationRisesOnlyWhenTheExtentChanges) {
  MediaCtl ctl;
  struct Step {
    Extent extent;
    bool changed;
    uint64_t generation;
  } steps[] = {
      {{1920, 1080}, true, 1},  {{1920, 1080}, false, 1}, {{1920, 1080}, false, 1}, {{1280, 720}, true, 2},
      {{1920, 1080}, true, 3},  {{0, 1080}, true, 4},     {{0, 1080}, false, 4},    {{0, 0}, true, 5},
      {{0, 0}, false, 5},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.extent.width << "x" << s.extent.height);
    EXPECT_EQ(publish_extent(ctl, s.extent), s.changed);
    const auto r = read_extent(ctl);
    EXPECT_EQ(r.extent, s.extent);
    EXPECT_EQ(r.generation, s.generation);
  }
}

// The media thread and the frame pump may publish at the same time: every change they
// make is counted exactly once.
TEST(MediaCtl, ConcurrentPublishersCountEachChangeOnce) {
  MediaCtl ctl;
  constexpr std::array<Extent, 3> kExtents = {Extent{1920, 1080}, Extent{1280, 720}, Extent{2560, 1440}};
  std::array<uint64_t, 4> changes{};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < changes.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20'000; ++i) {
        if (publish_extent(ctl, kExtents[(i + t) % kExtents.size()])) ++changes[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  const uint64_t total = changes[0] + changes[1] + changes[2] + changes[3];
  const auto r = read_extent(ctl);
  EXPECT_EQ(r.generation, total);
  EXPECT_GT(total, 0u);
  EXPECT_NE(std::find(kExtents.begin(), kExtents.end(), r.extent), kExtents.end());
}

// A reading never pairs a generation with an extent older than the one that raised it.
// The writer waits for a fresh reading after every batch, so readings fall among the
// publishes however the two threads are scheduled (on a loaded machine the writer could
// otherwise finish before the reader read once).
TEST(MediaCtl, ReadingNeverPairsANewGenerationWithAnOldExtent) {
  MediaCtl ctl;
  constexpr uint32_t kPublishes = 200'000;
  constexpr uint32_t kBatch = 1'000;
  std::atomic<uint64_t> readings{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t i = 1; i <= kPublishes; ++i) {
      publish_extent(ctl, Extent{i, i});
      if (i % kBatch != 0 || i == kPublishes) continue;
      // The reader never stops before `done`, so this wait ends.
      const uint64_t seen = readings.load();
      while (readings.load() == seen) std::this_thread::yield();
    }
    done = true;
  });
  std::optional<ExtentReading> mismatch;
  uint64_t mid_stream = 0;
  while (!done.load()) {
    const auto r = read_extent(ctl);
    if (uint64_t{r.extent.width} < r.generation && !mismatch) mismatch = r;
    if (r.generation > 0 && r.generation < kPublishes) ++mid_stream;
    readings.fetch_add(1);
  }
  writer.join();
  EXPECT_FALSE(mismatch.has_value()) << "generation " << mismatch->generation << " with extent width "
                                     << mismatch->extent.width;
  EXPECT_EQ(read_extent(ctl).generation, kPublishes);
  EXPECT_GT(mid_stream, 0u) << "no reading fell among the publishes";
}

TEST(MediaCtl, RunReasonTexts) {
  const std::pair<uint8_t, std::string_view> cases[] = {
      {0, "unwritten"}, {1, "session_established"}, {2, "session_ended"}, {3, "stop_host"},
      {4, "teardown"},  {5, "unwritten"},           {255, "unwritten"},
  };
  for (const auto& [stored, text] : cases) EXPECT_EQ(media_run_reason_text(stored), text) << int(stored);
  EXPECT_EQ(static_cast<uint8_t>(MediaRunReason::Teardown), 4);
}

}  // namespace
}  // namespace kv::runtime
