// The simulated Media Foundation core and its AAC encoder transform, driven through the
// documented interfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_video_encoders.hpp"
#include "platform/win/combase.hpp"
#include "platform/win/mf_sim.hpp"
#include "platform/win/mfapi.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::win {
namespace {

// Calls the simulated Media Foundation functions as a client would and compares result codes,
// values and leak counters with what is expected. The base fixture records how many COM objects
// and task memory blocks are alive before a test and demands the same numbers afterwards, so a
// test has to release what it obtained. A second fixture derives from it, creates one AAC encoder
// inside a COM apartment, and adds helpers that build media types, make input samples and pull one
// output. Encoding needs both types set before input is fed; output is then pulled until the
// transform asks for more input.
class SimMediaFoundation : public test::MachineTest {
 protected:
  // The counts are taken after the base setup, so anything that setup leaves alive belongs to the
  // baseline and is not reported as a leak.
  void SetUp() override {
    MachineTest::SetUp();
    live_ = winsim::live_com_objects();
    blocks_ = winsim::co_task_mem_outstanding();
  }
  // Runs after the test body has returned, so its local ComPtr objects are already released.
  // Objects and blocks are compared with the baseline, but buffer locks must be exactly zero.
  void TearDown() override {
    EXPECT_EQ(winsim::live_com_objects(), live_);
    EXPECT_EQ(winsim::co_task_mem_outstanding(), blocks_);
    EXPECT_EQ(winsim::mf_outstanding_buffer_locks(), 0);
    MachineTest::TearDown();
  }
  int64_t live_ = 0;
  int64_t blocks_ = 0;
};

// Two distinct keys with no meaning to the attribute store. kKey doubles as a class id that is not
// registered in the apartment test.
constexpr GUID kKey = guid_from_text("00112233-4455-6677-8899-aabbccddeeff");
constexpr GUID kOther = guid_from_text("ffeeddcc-bbaa-9988-7766-554433221100");

// The first three fields are compared as integers and the last eight bytes in the order of the
// text, so a reader that swapped bytes in the tail would fail here.
TEST_F(SimMediaFoundation, GuidsAreReadFromTheirText) {
  EXPECT_EQ(MFMediaType_Audio.Data1, 0x73647561u);
  EXPECT_EQ(MFMediaType_Audio.Data2, 0x0000);
  EXPECT_EQ(MFMediaType_Audio.Data3, 0x0010);
  const BYTE tail[8] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  EXPECT_EQ(std::memcmp(MFMediaType_Audio.Data4, tail, 8), 0);
  EXPECT_FALSE(MFMediaType_Audio == MFMediaType_Video);
}

// One store goes through the whole test and ends with three items: kKey, kOther and the friendly
// name. The final count depends on the steps before it.
TEST_F(SimMediaFoundation, AttributesKeepTypedValues) {
  ComPtr<IMFAttributes> a;
  ASSERT_EQ(MFCreateAttributes(a.put(), 4), S_OK);
  UINT32 u32 = 0;
  // An absent key is an error of its own, not a zero value.
  EXPECT_EQ(a->GetUINT32(kKey, &u32), MF_E_ATTRIBUTENOTFOUND);
  ASSERT_EQ(a->SetUINT32(kKey, 7), S_OK);
  ASSERT_EQ(a->GetUINT32(kKey, &u32), S_OK);
  EXPECT_EQ(u32, 7u);
  UINT64 u64 = 0;
  // The key exists but holds a UINT32. Reading it as a UINT64 is refused rather than widened.
  EXPECT_EQ(a->GetUINT64(kKey, &u64), MF_E_INVALIDTYPE);
  MF_ATTRIBUTE_TYPE type{};
  ASSERT_EQ(a->GetItemType(kKey, &type), S_OK);
  EXPECT_EQ(type, MF_ATTRIBUTE_UINT32);

  // Width and height share one UINT64 under a single key, the width in the upper half: 1920 and
  // 1080 are stored as (1920 << 32) | 1080.
  ASSERT_EQ(MFSetAttributeSize(a.get(), kOther, 1920, 1080), S_OK);
  UINT32 w = 0, h = 0;
  ASSERT_EQ(MFGetAttributeSize(a.get(), kOther, &w, &h), S_OK);
  EXPECT_EQ(w, 1920u);
  EXPECT_EQ(h, 1080u);

  const UINT8 blob[3] = {1, 2, 3};
  // Setting a blob under kOther replaces the packed size, its type included, and adds no item.
  ASSERT_EQ(a->SetBlob(kOther, blob, 3), S_OK);
  UINT8 small[2];
  // Two bytes of room for a three-byte blob: the call fails instead of cutting the value short.
  EXPECT_EQ(a->GetBlob(kOther, small, 2, nullptr), E_NOT_SUFFICIENT_BUFFER);
  UINT8* copy = nullptr;
  UINT32 n = 0;
  // The allocated copy belongs to the caller. Without CoTaskMemFree the block count in TearDown
  // would be one too high.
  ASSERT_EQ(a->GetAllocatedBlob(kOther, &copy, &n), S_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(copy[2], 3);
  CoTaskMemFree(copy);

  ASSERT_EQ(a->SetString(MFT_FRIENDLY_NAME_Attribute, u"encoder"), S_OK);
  // "encoder" needs 7 characters and a terminator, so 4 are too few.
  WCHAR text[4];
  UINT32 length = 0;
  EXPECT_EQ(a->GetString(MFT_FRIENDLY_NAME_Attribute, text, 4, &length), E_NOT_SUFFICIENT_BUFFER);
  LPWSTR s = nullptr;
  ASSERT_EQ(a->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &s, &length), S_OK);
  EXPECT_EQ(std::u16string(s), u"encoder");
  // The reported length leaves out the terminator.
  EXPECT_EQ(length, 7u);
  CoTaskMemFree(s);

  ComPtr<IMFAttributes> dest;
  // The initial size is only a hint: a store created with 0 still takes items.
  ASSERT_EQ(MFCreateAttributes(dest.put(), 0), S_OK);
  // kOther now exists in both stores with different types, so the copy has to overwrite it. The
  // result is 3 items, where appending would give 4.
  dest->SetUINT32(kOther, 1);
  ASSERT_EQ(a->CopyAllItems(dest.get()), S_OK);
  UINT32 count = 0;
  dest->GetCount(&count);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(dest->GetUINT32(kKey, &u32), S_OK);
}

TEST_F(SimMediaFoundation, MediaTypesAnswerForTheirAttributesAndCompare) {
  ComPtr<IMFMediaType> a, b;
  ASSERT_EQ(MFCreateMediaType(a.put()), S_OK);
  ASSERT_EQ(MFCreateMediaType(b.put()), S_OK);
  ComPtr<IMFAttributes> as_attributes;
  // A media type is itself an attribute store, reachable by asking the same object for the other
  // interface.
  ASSERT_EQ(a.as(&as_attributes), S_OK);
  GUID major{};
  // A type without a major type answers MF_E_INVALIDTYPE here, not the "attribute not found" code
  // of the plain getters.
  EXPECT_EQ(a->GetMajorType(&major), MF_E_INVALIDTYPE);
  for (auto* t : {a.get(), b.get()}) {
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
  }
  DWORD flags = 0;
  // Each set bit in flags reports one aspect that agrees. The test removes them from the top: 0xF
  // when all match, 0x7 once the user data differs, 0x3 once the channel count differs too.
  EXPECT_EQ(a->IsEqual(b.get(), &flags), S_OK);
  EXPECT_EQ(flags, 0xFu);
  const UINT8 user[2] = {0x11, 0x90};
  b->SetBlob(MF_MT_USER_DATA, user, 2);
  // S_FALSE is a success code, so a caller that only tests SUCCEEDED would take differing types
  // for equal.
  EXPECT_EQ(a->IsEqual(b.get(), &flags), S_FALSE);
  EXPECT_EQ(flags, 0x7u);
  b->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 1);
  EXPECT_EQ(a->IsEqual(b.get(), &flags), S_FALSE);
  EXPECT_EQ(flags, 0x3u);
}

TEST_F(SimMediaFoundation, SamplesHoldTimesAndBuffers) {
  ComPtr<IMFSample> s;
  ASSERT_EQ(MFCreateSample(s.put()), S_OK);
  LONGLONG t = 0;
  // A new sample has neither time nor duration, and each getter has its own error for that. Time 0
  // is therefore a real value, distinct from "not set".
  EXPECT_EQ(s->GetSampleTime(&t), MF_E_NO_SAMPLE_TIMESTAMP);
  EXPECT_EQ(s->GetSampleDuration(&t), MF_E_NO_SAMPLE_DURATION);
  s->SetSampleTime(42);
  ASSERT_EQ(s->GetSampleTime(&t), S_OK);
  EXPECT_EQ(t, 42);
  ComPtr<IMFMediaBuffer> none;
  // With no buffer added there is nothing to join, and the call fails instead of returning an
  // empty buffer.
  EXPECT_EQ(s->ConvertToContiguousBuffer(none.put()), E_UNEXPECTED);

  // Adds two buffers of capacity 4 with 3 bytes used, filled with 1 and 2, so that both order and
  // used length show in the joined result.
  for (BYTE v : {BYTE{1}, BYTE{2}}) {
    ComPtr<IMFMediaBuffer> b;
    ASSERT_EQ(MFCreateMemoryBuffer(4, b.put()), S_OK);
    // The length may not exceed the capacity: 5 is refused for a buffer of 4.
    EXPECT_EQ(b->SetCurrentLength(5), E_INVALIDARG);
    EXPECT_EQ(b->Unlock(), MF_E_INVALIDREQUEST);
    BYTE* p = nullptr;
    // cur starts at 9 so that the 0 expected below must have been written by Lock.
    DWORD max = 0, cur = 9;
    ASSERT_EQ(b->Lock(&p, &max, &cur), S_OK);
    EXPECT_EQ(max, 4u);
    EXPECT_EQ(cur, 0u);
    std::memset(p, v, 3);
    b->Unlock();
    // Writing through the pointer does not change the length. Without this call the buffer would
    // still count as empty.
    b->SetCurrentLength(3);
    // The sample holds its own reference, since the local pointer is released at the end of each
    // pass.
    s->AddBuffer(b.get());
  }
  DWORD total = 0;
  s->GetTotalLength(&total);
  // Counts used bytes, 3 + 3, not the capacities, which would give 8.
  EXPECT_EQ(total, 6u);
  ComPtr<IMFMediaBuffer> joined;
  ASSERT_EQ(s->ConvertToContiguousBuffer(joined.put()), S_OK);
  DWORD count = 0;
  s->GetBufferCount(&count);
  EXPECT_EQ(count, 1u);  // the joined buffer replaced the two
  BYTE* p = nullptr;
  DWORD cur = 0;
  ASSERT_EQ(joined->Lock(&p, nullptr, &cur), S_OK);
  // The unused fourth byte of each buffer must not appear between or after the values.
  EXPECT_EQ(std::vector<BYTE>(p, p + cur), (std::vector<BYTE>{1, 1, 1, 2, 2, 2}));
  joined->Unlock();
}

TEST_F(SimMediaFoundation, EventQueuesWaitOrAnswerAtOnce) {
  winsim::MediaEventQueue q;
  ComPtr<IMFMediaEvent> e;
  // With the no-wait flag an empty queue answers at once instead of blocking.
  EXPECT_EQ(q.get(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_NO_EVENTS_AVAILABLE);
  // The delay gives get time to start waiting. If the event arrives first, get finds it queued and
  // still succeeds, so the result does not hang on the timing.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.queue(METransformHaveOutput);
  });
  ASSERT_EQ(q.get(0, e.put()), S_OK);
  later.join();
  MediaEventType type = 0;
  e->GetType(&type);
  EXPECT_EQ(type, METransformHaveOutput);
  // This event is still pending when the queue shuts down. The next get reports the shutdown and
  // not the event.
  q.queue(METransformNeedInput);
  q.shutdown();
  EXPECT_EQ(q.get(MF_EVENT_FLAG_NO_WAIT, e.put()), MF_E_SHUTDOWN);
  // A queue that is shut down also refuses new events and says so with false.
  EXPECT_FALSE(q.queue(METransformNeedInput));
}

TEST_F(SimMediaFoundation, StartupIsCountedAndChecksTheVersion) {
  // The counter covers the whole process, so only the difference is checked. Refused calls count
  // as well: one wrong version and one success make 2, and MFShutdown takes nothing off.
  const uint64_t before = winsim::mf_startup_calls();
  EXPECT_EQ(MFStartup(0x00010070, MFSTARTUP_LITE), MF_E_BAD_STARTUP_VERSION);
  ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), S_OK);
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(winsim::mf_startup_calls(), before + 2);
  // The fault rule makes a call with the right version fail with the code the rule names. A failed
  // start owes no MFShutdown.
  ASSERT_TRUE(winsim::add_fault_rule({"MFStartup", "", 0x80004005u, 1, 1}).ok());
  EXPECT_EQ(MFStartup(MF_VERSION, MFSTARTUP_LITE), static_cast<HRESULT>(0x80004005u));
}

TEST_F(SimMediaFoundation, EnumerationListsRegisteredTransforms) {
  // The machine's own H.264 encoder transforms stay out of this enumeration.
  winsim::VideoEncoderSettings no_builtin;
  no_builtin.hardware.clear();
  no_builtin.software.present = false;
  ASSERT_TRUE(winsim::set_video_encoder_settings(no_builtin).ok());
  static constexpr CLSID kHw = guid_from_text("0000aaaa-0000-0000-0000-000000000001");
  static constexpr CLSID kSw = guid_from_text("0000aaaa-0000-0000-0000-000000000002");
  winsim::register_mft_provider("test-video", [] {
    // Builds entries that differ only in class id, kind and name, so any difference in the
    // enumeration results comes from those.
    auto entry = [](CLSID id, UINT32 kind, const char* name) {
      winsim::MftEntry e;
      e.category = MFT_CATEGORY_VIDEO_ENCODER;
      e.clsid = id;
      e.kind = kind;
      e.friendly_name = name;
      e.inputs = {{MFMediaType_Video, MFVideoFormat_NV12}};
      e.outputs = {{MFMediaType_Video, MFVideoFormat_H264}};
      // The error returned here is what ActivateObject must pass on below, which shows that the
      // entry's own callback ran.
      e.create = [](IMFTransform**) { return E_NOTIMPL; };
      // Runs on the activation object, whose attributes the caller can read before activating
      // anything.
      e.decorate = [](IMFAttributes* a) { a->SetUINT64(MFT_ENUM_ADAPTER_LUID, 0x1234); };
      return e;
    };
    // Same kind as the hardware entry, but it appears in the result as a null pointer.
    auto null_one = entry(kHw, MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE, "null");
    null_one.null_entry = true;
    // The software entry is supplied first, so finding the hardware one at index 0 proves that the
    // result was sorted.
    return std::vector<winsim::MftEntry>{entry(kSw, MFT_ENUM_FLAG_SYNCMFT, "software"),
                                         entry(kHw, MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE, "hardware"),
                                         null_one};
  });
  const MFT_REGISTER_TYPE_INFO h264{MFMediaType_Video, MFVideoFormat_H264};
  IMFActivate** list = nullptr;
  UINT32 n = 0;
  // The hardware entry is asynchronous and is still found without the async flag, because the
  // hardware flag admits it.
  ASSERT_EQ(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SYNCMFT |
                                                      MFT_ENUM_FLAG_SORTANDFILTER,
                      nullptr, &h264, &list, &n),
            S_OK);
  ASSERT_EQ(n, 3u);
  UINT32 len = 0;
  LPWSTR name = nullptr;
  ASSERT_NE(list[0], nullptr);
  ASSERT_EQ(list[0]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &len), S_OK);
  EXPECT_EQ(std::u16string(name), u"hardware");  // hardware first
  CoTaskMemFree(name);
  UINT64 luid = 0;
  EXPECT_EQ(list[0]->GetUINT64(MFT_ENUM_ADAPTER_LUID, &luid), S_OK);
  EXPECT_EQ(luid, 0x1234u);
  // The null slot is included in n, so a caller has to check each element before using it.
  EXPECT_EQ(list[1], nullptr);
  ComPtr<IMFTransform> t;
  EXPECT_EQ(list[2]->ActivateObject(IMFTransform::iid, t.put_void()), E_NOTIMPL);
  // The caller owns a reference to each element as well as the array. The elements go first, since
  // their pointers live in the array.
  for (UINT32 i = 0; i < n; ++i)
    if (list[i]) list[i]->Release();
  CoTaskMemFree(list);

  // Only the synchronous one without the hardware flag; nothing for another output.
  ASSERT_EQ(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, 0, nullptr, &h264, &list, &n), S_OK);
  ASSERT_EQ(n, 1u);
  list[0]->Release();
  CoTaskMemFree(list);
  const MFT_REGISTER_TYPE_INFO aac{MFMediaType_Audio, MFAudioFormat_AAC};
  // No match is still a success, with a count of 0 and a null list, so there is nothing to free.
  ASSERT_EQ(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_ALL, nullptr, &aac, &list, &n), S_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(list, nullptr);
  // Registers an empty list under the same name, so the entries above are not offered to tests
  // that run later in this process.
  winsim::register_mft_provider("test-video", [] { return std::vector<winsim::MftEntry>{}; });
}

TEST_F(SimMediaFoundation, ComNeedsAnApartmentOnTheCallingThread) {
  // Apartments belong to a thread, so a fresh thread is the sure way to start without one.
  std::thread([] {
    ComPtr<IMFTransform> t;
    EXPECT_EQ(CoCreateInstance(CLSID_AACMFTEncoder, nullptr, CLSCTX_INPROC_SERVER, IMFTransform::iid, t.put_void()),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Repeating the same mode returns S_FALSE but still counts and needs its own CoUninitialize.
    // The refused mode change does not, hence two calls at the end and not three.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoCreateInstance(kKey, nullptr, CLSCTX_ALL, IMFTransform::iid, t.put_void()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_AACMFTEncoder, nullptr, CLSCTX_INPROC_SERVER, IMFTransform::iid, t.put_void()),
              S_OK);
    // The object has to be released while the apartment still exists.
    t.reset();
    CoUninitialize();
    CoUninitialize();
  }).join();
}

// ---- The AAC encoder transform.

class SimAacTransform : public SimMediaFoundation {
 protected:
  // The base setup takes its counts before the encoder is created, so the encoder itself counts as
  // a leak unless TearDown releases it first.
  void SetUp() override {
    SimMediaFoundation::SetUp();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(CoCreateInstance(CLSID_AACMFTEncoder, nullptr, CLSCTX_INPROC_SERVER, IMFTransform::iid, t_.put_void()),
              S_OK);
  }
  // Undoes SetUp in reverse: the encoder goes before its apartment, and both go before the base
  // class compares the counts.
  void TearDown() override {
    t_.reset();
    CoUninitialize();
    SimMediaFoundation::TearDown();
  }
  static ComPtr<IMFMediaType> pcm(UINT32 rate, UINT32 channels, UINT32 bits = 16) {
    ComPtr<IMFMediaType> t;
    MFCreateMediaType(t.put());
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
    t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    return t;
  }
  // avg_bytes is in bytes per second: 16000 means 128 kbit/s.
  static ComPtr<IMFMediaType> aac(UINT32 rate, UINT32 channels, UINT32 avg_bytes) {
    ComPtr<IMFMediaType> t;
    MFCreateMediaType(t.put());
    t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, avg_bytes);
    return t;
  }
  // `frames` of silence as a sample at `time`.
  static ComPtr<IMFSample> chunk(DWORD frames, UINT32 channels, LONGLONG time) {
    ComPtr<IMFSample> s;
    ComPtr<IMFMediaBuffer> b;
    MFCreateSample(s.put());
    MFCreateMemoryBuffer(frames * channels * 2, b.put());
    // A new buffer has length 0, so the length must be set. Samples are 16-bit: 1024 stereo frames
    // take 1024 * 2 * 2 = 4096 bytes.
    b->SetCurrentLength(frames * channels * 2);
    s->AddBuffer(b.get());
    s->SetSampleTime(time);
    return s;
  }
  // Makes a single attempt to pull one unit into a fresh buffer of `size` bytes. bytes and time
  // change only on success, and the raw result is returned so that callers can tell "needs more
  // input" from "buffer too small".
  HRESULT output(DWORD size, std::vector<uint8_t>* bytes, LONGLONG* time) {
    ComPtr<IMFSample> s;
    ComPtr<IMFMediaBuffer> b;
    MFCreateSample(s.put());
    MFCreateMemoryBuffer(size, b.put());
    s->AddBuffer(b.get());
    MFT_OUTPUT_DATA_BUFFER out{0, s.get(), 0, nullptr};
    DWORD status = 0;
    const HRESULT hr = t_->ProcessOutput(0, 1, &out, &status);
    if (SUCCEEDED(hr)) {
      winsim::read_sample_bytes(s.get(), bytes);
      s->GetSampleTime(time);
    }
    return hr;
  }
  ComPtr<IMFTransform> t_;
};

TEST_F(SimAacTransform, TypesAreCheckedInEitherOrder) {
  ComPtr<IMFMediaType> avail;
  // Output types are derived from the input type, so none can be listed yet.
  EXPECT_EQ(t_->GetOutputAvailableType(0, 0, avail.put()), MF_E_TRANSFORM_TYPE_NOT_SET);
  EXPECT_EQ(t_->SetInputType(0, pcm(48000, 2, 24).get(), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(t_->SetInputType(0, pcm(32000, 2).get(), 0), MF_E_INVALIDMEDIATYPE);
  // 15000 bytes per second is refused while 16000, otherwise the same type, passes on the next
  // line.
  EXPECT_EQ(t_->SetOutputType(0, aac(48000, 2, 15000).get(), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(t_->SetOutputType(0, aac(48000, 2, 16000).get(), MFT_SET_TYPE_TEST_ONLY), S_OK);
  ComPtr<IMFMediaType> current;
  EXPECT_EQ(t_->GetOutputCurrentType(0, current.put()), MF_E_TRANSFORM_TYPE_NOT_SET);  // only a test
  ASSERT_EQ(t_->SetOutputType(0, aac(48000, 2, 16000).get(), 0), S_OK);
  EXPECT_EQ(t_->SetInputType(0, pcm(44100, 2).get(), 0), MF_E_INVALIDMEDIATYPE);  // must match the output
  ASSERT_EQ(t_->SetInputType(0, pcm(48000, 2).get(), 0), S_OK);
  // The list ends at index 3 with 24000 bytes per second; index 4 is the first past the end.
  ASSERT_EQ(t_->GetOutputAvailableType(0, 3, avail.put()), S_OK);
  EXPECT_EQ(MFGetAttributeUINT32(avail.get(), MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0), 24000u);
  EXPECT_EQ(t_->GetOutputAvailableType(0, 4, avail.put()), MF_E_NO_MORE_TYPES);
  ASSERT_EQ(t_->GetOutputCurrentType(0, current.put()), S_OK);
  UINT8 blob[14];
  UINT32 size = 0;
  // aac() never sets this blob, so the transform must have added it to the type it hands back.
  ASSERT_EQ(current->GetBlob(MF_MT_USER_DATA, blob, 14, &size), S_OK);
  EXPECT_EQ(size, 14u);
  const UINT8 want[14] = {0, 0, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x90};
  EXPECT_EQ(std::memcmp(blob, want, 14), 0);
}

TEST_F(SimAacTransform, EncodesWholeUnitsAndDrainsTheRest) {
  // Input type first this time, the reverse of the test above; both orders have to work.
  ASSERT_EQ(t_->SetInputType(0, pcm(48000, 1).get(), 0), S_OK);
  ASSERT_EQ(t_->SetOutputType(0, aac(48000, 1, 12000).get(), 0), S_OK);
  std::vector<uint8_t> bytes;
  LONGLONG time = 0;
  EXPECT_EQ(output(8192, &bytes, &time), MF_E_TRANSFORM_NEED_MORE_INPUT);
  // 10 units and a half of input, starting at 1 s.
  ASSERT_EQ(t_->ProcessInput(0, chunk(10 * 1024 + 512, 1, 10'000'000).get(), 0), S_OK);
  std::vector<LONGLONG> times;
  for (;;) {
    // Only the request for more input ends the loop normally. Any other failure stops the test
    // instead of looping on.
    const HRESULT hr = output(8192, &bytes, &time);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) break;
    ASSERT_EQ(hr, S_OK);
    EXPECT_FALSE(bytes.empty());
    times.push_back(time);
  }
  EXPECT_GE(times.size(), 9u);  // the encoder's own delay holds one back
  // Times are in 100 ns units and one unit of 1024 frames lasts 213333.3 of them. Multiplying
  // before dividing keeps the rounding from adding up: unit 3 is at +640000, not 3 * 213333 =
  // 639999.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 10'000'000 + static_cast<LONGLONG>(i) * 1024 * 10'000'000 / 48000);
  // The last 512 frames do not fill a unit and only come out after a drain.
  ASSERT_EQ(t_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
  size_t drained = 0;
  while (output(8192, &bytes, &time) == S_OK) ++drained;
  // 10 * 1024 + 512 frames are 10.5 units, so at least 11 outputs are needed to hold them. It is a
  // lower bound because the encoder's delay can add one.
  EXPECT_GE(times.size() + drained, 11u);
}

TEST_F(SimAacTransform, AnOutputBufferTooSmallKeepsTheUnit) {
  ASSERT_EQ(t_->SetInputType(0, pcm(48000, 2).get(), 0), S_OK);
  ASSERT_EQ(t_->SetOutputType(0, aac(48000, 2, 16000).get(), 0), S_OK);
  ComPtr<IMFSample> s;
  EXPECT_EQ(t_->ProcessInput(0, nullptr, 0), E_POINTER);
  // 4096 frames are four whole units, enough for output without a drain.
  ASSERT_EQ(t_->ProcessInput(0, chunk(4096, 2, 0).get(), 0), S_OK);
  std::vector<uint8_t> bytes;
  LONGLONG time = 0;
  EXPECT_EQ(output(1, &bytes, &time), MF_E_BUFFERTOOSMALL);
  // The retry returns time 0, so the failed pull kept the first unit. Had it been dropped, the
  // next would start at 213333.
  EXPECT_EQ(output(8192, &bytes, &time), S_OK);
  EXPECT_EQ(time, 0);
}

TEST_F(SimAacTransform, InputBeforeTypesIsRefused) {
  EXPECT_EQ(t_->ProcessInput(0, chunk(1024, 2, 0).get(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  MFT_OUTPUT_STREAM_INFO info{};
  EXPECT_EQ(t_->GetOutputStreamInfo(0, &info), MF_E_TRANSFORM_TYPE_NOT_SET);
  // With this setting the order is no longer free: the input type is refused until an output type
  // is set, and the same call then succeeds.
  ASSERT_TRUE(winsim::set_aac_refuse_input_first(true).ok());
  EXPECT_EQ(t_->SetInputType(0, pcm(48000, 2).get(), 0), MF_E_TRANSFORM_TYPE_NOT_SET);
  ASSERT_EQ(t_->SetOutputType(0, aac(48000, 2, 16000).get(), 0), S_OK);
  EXPECT_EQ(t_->SetInputType(0, pcm(48000, 2).get(), 0), S_OK);
  ASSERT_EQ(t_->GetOutputStreamInfo(0, &info), S_OK);
  // Neither flag is set, so the caller must bring the output sample, as output() does.
  EXPECT_EQ(info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES), 0u);
  EXPECT_EQ(info.cbSize, 1536u);
}

}  // namespace
}  // namespace kv::win
