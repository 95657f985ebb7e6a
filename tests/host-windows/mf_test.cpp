/*
 * Checks the process-wide Media Foundation start and two helpers, one that frees activation arrays
 * and one that copies a sample's bytes. The outcome of the first start is kept for the life of the
 * process, so the failing start runs in a child process and the other tests are not affected by
 * it. Simulator call counters show whether a call really reached the platform, and the fixture's
 * teardown catches leaked objects, blocks and buffer locks.
 */
#include "host-windows/mf.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host-windows/audio_encoder/aac_encoder.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/host-windows/media_fixture.hpp"

namespace kv::host_windows::mf {
namespace {

using namespace kv::win;

class MediaFoundationStartup : public test::MediaTest {};

// Runs in a fresh process of its own, so the failed start stays out of this one.
int failed_start_is_kept() {
  // Each check returns its own code from 10 to 14, so the child's exit status tells which one
  // failed; 0 means that all passed.
  if (!winsim::add_fault_rule({"MFStartup", "", 0x80004005u, 1, 1}).ok()) return 10;
  for (int i = 0; i < 3; ++i) {
    audio_encoder::AacEncoder encoder;
    auto asc = audio_encoder::configure_aac_encoder(encoder, 48000, 2, 128000);
    // A failed configuration must also leave the encoder without a transform.
    if (asc.ok() || encoder.transform) return 11;
    if (asc.error().one_line() != "MFStartup failed: HRESULT 0x80004005") {
      std::fprintf(stderr, "got %s\n", asc.error().one_line().c_str());
      return 12;
    }
  }
  // The fault is used up by now, so a new start attempt would not meet it; getting the same error
  // shows that the first result was stored.
  auto again = ensure_media_foundation_started();
  if (again.ok() || again.error().one_line() != "MFStartup failed: HRESULT 0x80004005") return 13;
  // The rule fired once; the later calls never reached MFStartup.
  if (winsim::mf_startup_calls() != 1) {
    std::fprintf(stderr, "MFStartup called %llu times\n", static_cast<unsigned long long>(winsim::mf_startup_calls()));
    return 14;
  }
  return 0;
}

TEST_F(MediaFoundationStartup, AFailedStartIsKeptForEveryLaterCreation) {
  // The threadsafe style runs the test binary again for the child, so no start made earlier in
  // this process carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(failed_start_is_kept()), ::testing::ExitedWithCode(0), "");
}

TEST_F(MediaFoundationStartup, ConcurrentFirstCallersShareOneStart) {
  const uint64_t before = winsim::mf_startup_calls();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (!ensure_media_foundation_started().ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // If an earlier test has already started Media Foundation, the count must not move; otherwise
  // the eight threads together account for exactly one call.
  EXPECT_EQ(winsim::mf_startup_calls(), before == 0 ? 1u : before);
  EXPECT_EQ(winsim::mf_shutdown_calls(), 0u);
}

TEST_F(MediaFoundationStartup, ActivateArraysAreFreedOnlyWhenThere) {
  // A zero-entry array that was still allocated is freed.
  uint64_t frees = winsim::co_task_mem_free_calls();
  // A request for zero bytes still yields a real block, which has to be freed like any other.
  auto** empty = static_cast<IMFActivate**>(CoTaskMemAlloc(0));
  ASSERT_NE(empty, nullptr);
  release_activate_array(empty, 0);
  EXPECT_EQ(winsim::co_task_mem_free_calls(), frees + 1);

  // A null array is not.
  frees = winsim::co_task_mem_free_calls();
  release_activate_array(nullptr, 0);
  EXPECT_EQ(winsim::co_task_mem_free_calls(), frees);

  // Every non-null entry is released, a null entry skipped, the array freed; the fixture
  // checks that no object or block is left.
  IMFActivate** found = nullptr;
  UINT32 count = 0;
  ASSERT_EQ(MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER, MFT_ENUM_FLAG_SYNCMFT, nullptr, nullptr, &found, &count), S_OK);
  ASSERT_EQ(count, 1u);
  auto** mixed = static_cast<IMFActivate**>(CoTaskMemAlloc(3 * sizeof(IMFActivate*)));
  // Each array slot owns one reference. The enumeration supplied one, and the two slots in mixed
  // need one more each, which makes three releases in all.
  found[0]->AddRef();
  mixed[0] = found[0];
  mixed[1] = nullptr;
  found[0]->AddRef();
  mixed[2] = found[0];
  // Frees the found array itself, so its entry had to be copied into mixed before; the object
  // lives on through the references held there.
  release_activate_array(found, count);
  release_activate_array(mixed, 3);
}

// Each inner vector becomes one media buffer of the sample; want is their bytes joined in order.
struct CopyCase {
  const char* name;
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<uint8_t> want;
};

TEST_F(MediaFoundationStartup, SampleBytesAreCopiedWhole) {
  const CopyCase cases[] = {
      {"one buffer", {{1, 2, 3}}, {1, 2, 3}},
      {"two buffers made contiguous", {{1, 2}, {3, 4, 5}}, {1, 2, 3, 4, 5}},
      {"current length 0", {{}}, {}},
  };
  for (const auto& c : cases) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(sample.put()), S_OK);
    for (const auto& bytes : c.buffers) {
      ComPtr<IMFMediaBuffer> b;
      // The 16 spare bytes make the capacity larger than the content: three bytes sit in a 19-byte
      // buffer, so a copy by capacity instead of current length would come out too long.
      ASSERT_EQ(MFCreateMemoryBuffer(static_cast<DWORD>(bytes.size() + 16), b.put()), S_OK);
      BYTE* p = nullptr;
      ASSERT_EQ(b->Lock(&p, nullptr, nullptr), S_OK);
      // An empty vector may have a null data pointer, which must not be passed to memcpy.
      if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
      b->Unlock();
      // A new buffer has a current length of 0, and writing through the locked pointer does not
      // change that.
      b->SetCurrentLength(static_cast<DWORD>(bytes.size()));
      sample->AddBuffer(b.get());
    }
    auto got = copy_sample_bytes(sample.get());
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().one_line();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(MediaFoundationStartup, LockFailuresAreReported) {
  ComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(sample.put()), S_OK);
  ComPtr<IMFMediaBuffer> b;
  ASSERT_EQ(MFCreateMemoryBuffer(8, b.put()), S_OK);
  sample->AddBuffer(b.get());

  // Lock succeeds here but gives no pointer, so the helper must report an error without an HRESULT
  // to quote.
  winsim::FaultRule null_pointer{"IMFMediaBuffer::Lock", "", 0, 1, 1};
  null_pointer.effect = "null";
  ASSERT_TRUE(winsim::add_fault_rule(null_pointer).ok());
  auto got = copy_sample_bytes(sample.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().one_line(), "output IMFMediaBuffer::Lock returned a null pointer");

  // The first rule fired once and is spent, so the same sample now meets a plain failure code
  // instead.
  ASSERT_TRUE(winsim::add_fault_rule({"IMFMediaBuffer::Lock", "", 0x8007000Eu, 1, 1}).ok());
  got = copy_sample_bytes(sample.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().one_line(),
            "IMFMediaBuffer::Lock: Not enough memory resources are available to complete this operation. "
            "(0x8007000E)");

  // With no buffer in the sample, the joining step fails before any Lock, and the error names that
  // call.
  ComPtr<IMFSample> bufferless;
  ASSERT_EQ(MFCreateSample(bufferless.put()), S_OK);
  got = copy_sample_bytes(bufferless.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().one_line(), "IMFSample::ConvertToContiguousBuffer: Catastrophic failure (0x8000FFFF)");
}

}  // namespace
}  // namespace kv::host_windows::mf
