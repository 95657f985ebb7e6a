/*
 * Simulates the Direct3D 11 video processor on the CPU: a blit crops, scales, turns and
 * colour-converts one BGRA texture into a BGRA or NV12 one. VideoDevice creates the enumerators,
 * processors and views, each tied to its device by the serial in DeviceCore, and objects of
 * another device are refused. The setters of VideoContext store their values in the Processor
 * under its mutex and record the call. VideoProcessorBlt copies that state, locks both textures,
 * builds a Painter from the rectangles and rotation, and passes it to paint_bgra or paint_nv12.
 * The call record and the counters are shared by the whole process and are read through the winsim
 * functions at the end.
 */
#include "platform/win/d3d11_video.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/sim/bounded_record.hpp"
#include "platform/win/d3d11_sim.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::win::sim {

namespace {

// Also the count of processors ever created: each constructor increments it first and keeps the
// result, so the first serial is 1.
std::atomic<uint64_t> g_processor_serial{0};
// Raised by Processor's constructor and lowered by its destructor, so a value that stays above
// zero shows a processor reference still held.
std::atomic<int64_t> g_live_processors{0};
// Counts blits that reached the end; a call that returned an error is not in it.
std::atomic<uint64_t> g_blts{0};

// Allocated once and never deleted, so a call made while the program's statics are being destroyed
// still finds a working mutex.
std::mutex& calls_mu() {
  static auto* m = new std::mutex;
  return *m;
}
// Hold calls_mu() while using the returned record; like the mutex, it is never destroyed.
winsim::BoundedRecord<winsim::VideoProcessorCall>& calls() {
  static auto* v = new winsim::BoundedRecord<winsim::VideoProcessorCall>(winsim::kVideoProcessorCallRecordCap);
  return *v;
}
// The setters call this with the processor's own mutex held, so the lock order is processor first,
// record second. Code holding calls_mu() must not lock a processor.
void record(winsim::VideoProcessorCall call) {
  std::lock_guard lock(calls_mu());
  calls().push(std::move(call));
}

// Packs the leading bytes of the colour space into one number for the call record. memcpy reads
// the bit pattern without the aliasing trouble a pointer cast would bring.
UINT colour_word(const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& cs) {
  UINT v = 0;
  std::memcpy(&v, &cs, sizeof v);
  return v;
}

// The interfaces every simulated video object answers besides its own.
template <class Self, class... Bases>
HRESULT answer_bases(Self* self, REFIID riid, void** out) {
  // The fold tries the bases from left to right and stops at the first match. The static_cast to
  // that base matters, as a base may sit at another address than the object itself. Without a
  // match *out is left as it was.
  bool found = false;
  (void)((riid == Bases::iid ? (*out = static_cast<Bases*>(self), found = true) : false) || ...);
  if (!found) return E_NOINTERFACE;
  // A successful query hands out a reference, which the caller has to release.
  self->AddRef();
  return S_OK;
}

// Child objects of a device: keep the device alive and hand it out.
class DeviceChildBase {
 public:
  // device_ is declared before core_ and so is initialised first. core_ reads device_ and not the
  // parameter, which has been moved from by then; swapping the two fields would look up the core
  // of a null device.
  explicit DeviceChildBase(ComPtr<ID3D11Device> device)
      : device_(std::move(device)), core_(device_core(device_.get())) {}
  const std::shared_ptr<DeviceCore>& core() const { return core_; }
  const ComPtr<ID3D11Device>& device() const { return device_; }

 protected:
  void give_device(ID3D11Device** out) const {
    // The caller receives a reference of its own. `out` is written unchecked, so it must not be
    // null.
    device_->AddRef();
    *out = device_.get();
  }

 private:
  ComPtr<ID3D11Device> device_;
  // Kept beside the device so that serial checks need no lookup on each call.
  std::shared_ptr<DeviceCore> core_;
};

// Carries a content description that VideoDevice has already checked. Creating a processor or a
// view requires an enumerator whose device serial matches the creating device's.
class Enumerator final : public ComObject<ID3D11VideoProcessorEnumerator>, public DeviceChildBase {
 public:
  Enumerator(ComPtr<ID3D11Device> device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc)
      : DeviceChildBase(std::move(device)), desc_(desc) {}
  void GetDevice(ID3D11Device** device) override { give_device(device); }
  HRESULT GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) override {
    if (!desc) return E_INVALIDARG;
    *desc = desc_;
    return S_OK;
  }
  HRESULT CheckVideoProcessorFormat(DXGI_FORMAT format, UINT* flags) override {
    const char* name = format == DXGI_FORMAT_NV12 ? "NV12"
                       : format == DXGI_FORMAT_B8G8R8A8_UNORM ? "B8G8R8A8_UNORM"
                                                              : "other";
    // The fault is looked up by format name, so a test can break one format and leave the others
    // working. A "fail" fault wins even over a null `flags`.
    const auto hit = winsim::fault_effect("CheckVideoProcessorFormat", name);
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    if (!flags) return E_INVALIDARG;
    *flags = 0;
    // A "null" fault reports success with no support bits, the same answer an unknown format gets.
    if (hit.kind == winsim::FaultKind::null) return S_OK;
    // These answers have to agree with the view creation below: input views take BGRA only, output
    // views take BGRA or NV12.
    if (format == DXGI_FORMAT_B8G8R8A8_UNORM)
      *flags = D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT | D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT;
    else if (format == DXGI_FORMAT_NV12)
      *flags = D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT;
    return S_OK;
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_bases<Enumerator, ID3D11DeviceChild>(this, riid, out);
  }

 private:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
};

// What the setters store for one input stream. A rectangle or rotation counts only while its
// enable flag is set; otherwise the blit uses the whole input, the target rectangle or no turn.
// Disabling leaves the stored value in place.
struct StreamState {
  bool source_enable = false;
  RECT source{};
  bool dest_enable = false;
  RECT dest{};
  // For an input stream the blit looks at RGB_Range: zero reads the bytes as 0-255, anything else
  // as 16-235.
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE colour{};
  bool auto_processing = true;
  bool rotation_enable = false;
  D3D11_VIDEO_PROCESSOR_ROTATION rotation = D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY;
};

// Input streams a processor offers.
constexpr UINT kMaxStreams = 8;

// Holds the state that VideoContext's setters write and VideoProcessorBlt reads. The serial names
// the processor in the call record, so calls on two processors can be told apart.
class Processor final : public ComObject<ID3D11VideoProcessor>, public DeviceChildBase {
 public:
  Processor(ComPtr<ID3D11Device> device, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc)
      : DeviceChildBase(std::move(device)), desc_(desc), serial_(++g_processor_serial) {
    ++g_live_processors;
  }
  void GetDevice(ID3D11Device** device) override { give_device(device); }
  void GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc) override {
    if (desc) *desc = desc_;
  }
  uint64_t serial() const { return serial_; }

  // Guards the four fields below. The blit holds it just long enough to copy them, so painting
  // does not block a setter.
  std::mutex mu;
  // While false, the blit targets the whole output texture.
  bool target_enable = false;
  RECT target{};
  D3D11_VIDEO_PROCESSOR_COLOR_SPACE output_colour{};
  // Each stream can be configured, but a blit accepts exactly one stream and takes its state from
  // element 0.
  std::array<StreamState, kMaxStreams> streams{};

 protected:
  // Protected, so outside code can neither delete a processor directly nor place one on the stack;
  // its life is governed by the reference count.
  ~Processor() override { --g_live_processors; }
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_bases<Processor, ID3D11DeviceChild>(this, riid, out);
  }

 private:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc_;
  uint64_t serial_;
};

template <class ViewInterface, class ViewDesc>
class View final : public ComObject<ViewInterface>, public DeviceChildBase {
 public:
  // `resource` arrives with a reference already taken by the creating method, and the view keeps
  // it. `storage` must be that resource's storage, because the blit works on the storage and never
  // asks the resource.
  View(ComPtr<ID3D11Device> device, ComPtr<ID3D11Resource> resource, std::shared_ptr<TextureStorage> storage,
       const ViewDesc& desc)
      : DeviceChildBase(std::move(device)), resource_(std::move(resource)), storage_(std::move(storage)), desc_(desc) {}
  void GetDevice(ID3D11Device** device) override { this->give_device(device); }
  void GetResource(ID3D11Resource** resource) override {
    // The caller gets its own reference; the view keeps the one it holds.
    resource_->AddRef();
    *resource = resource_.get();
  }
  void GetDesc(ViewDesc* desc) override {
    if (desc) *desc = desc_;
  }
  // The blit reaches the pixels through this; whoever touches the bytes must hold the storage's
  // `mu`.
  const std::shared_ptr<TextureStorage>& storage() const { return storage_; }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_bases<View, ID3D11View, ID3D11DeviceChild>(this, riid, out);
  }

 private:
  ComPtr<ID3D11Resource> resource_;
  std::shared_ptr<TextureStorage> storage_;
  ViewDesc desc_;
};

using InputView = View<ID3D11VideoProcessorInputView, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC>;
using OutputView = View<ID3D11VideoProcessorOutputView, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC>;

template <class T>
T* as_object(IUnknown* p) {
  // Gives null for a null pointer and also for an object of another class, so callers need one
  // check for both. An output view passed as an input view fails here too, since the two are
  // separate template classes.
  return p ? dynamic_cast<T*>(p) : nullptr;
}

// ---- the picture work ----

struct Rect {
  // Half-open: right and bottom lie just outside. The 64-bit fields let width() and height()
  // subtract any two 32-bit RECT edges without overflow.
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  int64_t width() const { return right - left; }
  int64_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
};

Rect to_rect(const RECT& r) { return Rect{r.left, r.top, r.right, r.bottom}; }

// Rectangles that are apart or merely touch give the all-zero rectangle. For example, columns
// 0-100 and 200-300 meet as left 200, right 100, which is empty.
Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.empty()) return Rect{};
  return r;
}

// One output coordinate's two source taps along a source axis, and the weight of the
// second.
struct Tap {
  // i1 equals i0 when the tap sits on the last source pixel. The weight is at least 0 and below 1,
  // and 0 means that i0 alone gives the value.
  uint32_t i0 = 0, i1 = 0;
  float w = 0;
};

// Bilinear taps: output positions [0, count) of a destination span mapped onto the source
// span [lo, lo + len); `reverse` walks the source span from its far end.
std::vector<Tap> taps(int64_t count, int64_t lo, int64_t len, bool reverse) {
  // `count` and `len` must both be above zero; Painter makes sure by leaving early on empty
  // rectangles. Example: count 2, lo 0, len 4 gives s = 0.5 and 2.5, so the taps are pixels 0 and
  // 1, then 2 and 3, each with weight 0.5.
  std::vector<Tap> out(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // Maps pixel centres, hence the added half here and the half taken off again below. With count
    // and len both 4, i = 1 gives t = 0.375 and s = 1.0, exactly source pixel 1.
    double t = (static_cast<double>(i) + 0.5) / static_cast<double>(count);
    if (reverse) t = 1.0 - t;
    double s = static_cast<double>(lo) + t * static_cast<double>(len) - 0.5;
    // An unscaled span lands on whole pixels, give or take the rounding of the division.
    if (const double whole = std::round(s); std::abs(s - whole) < 1e-9) s = whole;
    // Enlarging puts the outer centres beyond the span: count 4 over len 2 gives s = -0.25 first
    // and 1.25 last, clamped to 0 and 1. This keeps reads inside the source rectangle, so neither
    // pixels next to a crop nor bytes past the texture are mixed in; the minimum on i1 does the
    // same for the second tap.
    s = std::clamp(s, static_cast<double>(lo), static_cast<double>(lo + len - 1));
    const double f = std::floor(s);
    Tap tap;
    tap.i0 = static_cast<uint32_t>(f);
    tap.i1 = static_cast<uint32_t>(std::min<double>(f + 1, static_cast<double>(lo + len - 1)));
    tap.w = static_cast<float>(s - f);
    out[static_cast<size_t>(i)] = tap;
  }
  return out;
}

// Values can leave that range: a 16-235 source byte of 0 becomes -16/219. They are carried on
// unclamped, and to_byte clamps the final result.
struct Rgb {
  float r = 0, g = 0, b = 0;  // nominal 0..1
};

struct Source {
  // Borrowed from the source texture's storage, so a Source is good only while the blit holds that
  // storage's lock.
  const uint8_t* bytes = nullptr;
  uint32_t pitch = 0;
  bool studio = false;  // 16-235 RGB

  // Four bytes a pixel in the order blue, green, red, alpha, which is why colour() takes red from
  // p[2]; alpha is ignored. Widening to size_t first keeps the offset from wrapping in 32 bits.
  Rgb at(uint32_t x, uint32_t y) const { return colour(bytes + size_t(y) * pitch + size_t(x) * 4); }
  Rgb colour(const uint8_t* p) const {
    constexpr float kStudio = 1.0f / 219.0f, kFull = 1.0f / 255.0f;
    // Studio range maps 16 to 0 and 235 to 1, as (235 - 16) / 219 = 1.
    if (studio) return Rgb{(p[2] - 16.0f) * kStudio, (p[1] - 16.0f) * kStudio, (p[0] - 16.0f) * kStudio};
    return Rgb{p[2] * kFull, p[1] * kFull, p[0] * kFull};
  }
  // Bilinear interpolation is linear, so it is done on the stored byte values and the
  // result is taken to nominal 0..1 once.
  Rgb sample(const Tap& tx, const Tap& ty) const {
    // a and b are the left and right pixels of the upper row, c and d those of the lower row.
    const uint8_t* r0 = bytes + size_t(ty.i0) * pitch;
    const uint8_t* r1 = bytes + size_t(ty.i1) * pitch;
    const uint8_t* a = r0 + size_t(tx.i0) * 4;
    const uint8_t* b = r0 + size_t(tx.i1) * 4;
    const uint8_t* c = r1 + size_t(tx.i0) * 4;
    const uint8_t* d = r1 + size_t(tx.i1) * 4;
    // Mixes along x in both rows, then along y. With a = 100, b = 200 and tx.w = 0.25 the upper
    // value is 125; with c = d = 100 and ty.w = 0.5 the result is 112.5. With both weights zero it
    // is exactly a[k], which lets fill_row skip the mix.
    auto mix = [&](int k) {
      const float top = float(a[k]) + float(int(b[k]) - int(a[k])) * tx.w;
      const float bottom = float(c[k]) + float(int(d[k]) - int(c[k])) * tx.w;
      return top + (bottom - top) * ty.w;
    };
    constexpr float kStudio = 1.0f / 219.0f, kFull = 1.0f / 255.0f;
    if (studio) return Rgb{(mix(2) - 16.0f) * kStudio, (mix(1) - 16.0f) * kStudio, (mix(0) - 16.0f) * kStudio};
    return Rgb{mix(2) * kFull, mix(1) * kFull, mix(0) * kFull};
  }
};

// Rounds to the nearest byte, halves away from zero, clamped to 0..255.
inline uint8_t to_byte(float v) {
  // Written as a negated comparison so that NaN also becomes 0; converting NaN to an integer would
  // be undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<uint32_t>(v + 0.5f));
}

// The picture of stream 0 over the output: for every output pixel of the target rectangle,
// the colour it gets (black outside the destination rectangle).
class Painter {
 public:
  // Works out the taps once for each output column and row, so painting a pixel is two table
  // lookups and a mix. After construction nothing changes, which lets the painting threads share
  // one Painter without a lock.
  Painter(const Source& src, const Rect& source, const Rect& dest, D3D11_VIDEO_PROCESSOR_ROTATION rotation)
      : src_(src), dest_(dest) {
    // An empty span would have taps() divide by zero or clamp to a reversed range. A blank painter
    // has no taps and gives background for every pixel.
    if (source.empty() || dest.empty()) {
      blank_ = true;
      return;
    }
    // Output x runs over the source's x axis (0, 180) or its y axis (90, 270).
    swap_ = rotation == D3D11_VIDEO_PROCESSOR_ROTATION_90 || rotation == D3D11_VIDEO_PROCESSOR_ROTATION_270;
    // Clockwise turns: 90 takes output x to source y read bottom-up and output y to
    // source x; 180 reverses both; 270 takes output x to source y and output y to source x
    // read right to left.
    bool rev_x = false, rev_y = false;
    // Example for 90: a source 4 wide and 2 high fills a destination 2 wide and 4 high. Output
    // pixel (0, 0) reads source x 0, y 1, so the bottom left corner moves to the top left, a
    // clockwise turn.
    switch (rotation) {
      case D3D11_VIDEO_PROCESSOR_ROTATION_90: rev_x = true; break;
      case D3D11_VIDEO_PROCESSOR_ROTATION_180: rev_x = rev_y = true; break;
      case D3D11_VIDEO_PROCESSOR_ROTATION_270: rev_y = true; break;
      default: break;
    }
    if (!swap_) {
      col_ = taps(dest.width(), source.left, source.width(), rev_x);
      row_ = taps(dest.height(), source.top, source.height(), rev_y);
    } else {
      // With the axes swapped, col_ holds source y positions and row_ holds source x positions.
      // Every reader of the two tables has to allow for that.
      col_ = taps(dest.width(), source.top, source.height(), rev_x);
      row_ = taps(dest.height(), source.left, source.width(), rev_y);
    }
    // Whole positions do not prove an unscaled picture: shrinking 9 columns to 3 lands exactly on
    // 1, 4 and 7. The loop below therefore also demands that neighbouring columns read
    // neighbouring pixels before a row may be read as one run.
    exact_cols_ = std::all_of(col_.begin(), col_.end(), [](const Tap& t) { return t.w == 0.0f; });
    straight_cols_ = exact_cols_ && !swap_;
    for (size_t i = 1; straight_cols_ && i < col_.size(); ++i) straight_cols_ = col_[i].i0 == col_[i - 1].i0 + 1;
  }

  const Source& source() const { return src_; }

  // Where output row y's pixels for columns [x0, x1) lie in the source, one after another,
  // when they are the source's own pixels in order (an unscaled, unturned picture); else
  // null.
  const uint8_t* straight_row(int64_t y, int64_t x0, int64_t x1) const {
    // The whole column range must lie inside the destination, because background pixels have no
    // place in the source to point at. The range must not be empty, as x0 is used as an index.
    if (blank_ || !straight_cols_ || y < dest_.top || y >= dest_.bottom || x0 < dest_.left || x1 > dest_.right)
      return nullptr;
    const Tap& row = row_[static_cast<size_t>(y - dest_.top)];
    // Only this row's weight matters: rows may be skipped or repeated by vertical scaling, as long
    // as this one falls on a single source row.
    if (row.w != 0.0f) return nullptr;
    return src_.bytes + size_t(row.i0) * src_.pitch + size_t(col_[static_cast<size_t>(x0 - dest_.left)].i0) * 4;
  }

  Rgb at(int64_t x, int64_t y) const {
    // The blank_ test has to come first, since the tap tables are empty then.
    if (blank_ || x < dest_.left || x >= dest_.right || y < dest_.top || y >= dest_.bottom) return background();
    const Tap& c = col_[static_cast<size_t>(x - dest_.left)];
    const Tap& r = row_[static_cast<size_t>(y - dest_.top)];
    // sample() wants the source x tap first; on a quarter turn that is the output row's tap.
    return swap_ ? src_.sample(r, c) : src_.sample(c, r);
  }

  // The colours of output row y over columns [x0, x1), into out[0, x1 - x0).
  void fill_row(int64_t y, int64_t x0, int64_t x1, Rgb* out) const {
    // A null row stands for a row of pure background; the loop at the end then gets black from
    // at().
    const Tap* row = (blank_ || y < dest_.top || y >= dest_.bottom) ? nullptr : &row_[static_cast<size_t>(y - dest_.top)];
    // A swapped picture is kept out because the lookup below takes source x from the column tap.
    if (row && !swap_ && exact_cols_ && row->w == 0.0f) {
      // Every tap of this row falls on a source pixel (an unscaled picture): read the
      // pixels themselves, the very values the mix gives with weights of zero.
      for (int64_t x = x0; x < x1; ++x)
        out[x - x0] = (x < dest_.left || x >= dest_.right) ? background()
                                                            : src_.at(col_[static_cast<size_t>(x - dest_.left)].i0, row->i0);
      return;
    }
    for (int64_t x = x0; x < x1; ++x) out[x - x0] = at(x, y);
  }

  // Nominal black, which each painter scales like any other colour: in 16-235 output it becomes
  // byte 16, and in NV12 its chroma is 128.
  static Rgb background() { return Rgb{}; }

 private:
  // A copy of the small descriptor; the pixels stay in the source storage.
  Source src_;
  Rect dest_;
  bool blank_ = false;
  bool swap_ = false;
  bool exact_cols_ = false;
  bool straight_cols_ = false;
  // Indexed from the destination's left and top edges, not the output's, and empty while blank_ is
  // set.
  std::vector<Tap> col_, row_;
};

// Two rows of `w` (even) source pixels into two luma rows and one interleaved chroma row,
// with the arithmetic of the general painter below (Source::colour, then luma and the
// average of each 2x2 block); the products of a byte's nominal value come from tables
// made with that very arithmetic.
struct StraightTables {
  // Indexed by the raw byte. A luma value is then three lookups and two additions before scaling,
  // with the channel weights already multiplied in.
  float nominal[256], red[256], green[256], blue[256];  // value, kr x, kg x, kb x value
  StraightTables(bool studio, float kr, float kg, float kb) {
    constexpr float kStudio = 1.0f / 219.0f, kFull = 1.0f / 255.0f;
    for (int v = 0; v < 256; ++v) {
      nominal[v] = studio ? (static_cast<uint8_t>(v) - 16.0f) * kStudio : static_cast<uint8_t>(v) * kFull;
      red[v] = kr * nominal[v];
      green[v] = kg * nominal[v];
      blue[v] = kb * nominal[v];
    }
  }
};

// `w` must be even, since each step reads two pixels from both rows and writes two bytes to each
// of l0, l1 and crow. The source rows must hold w * 4 bytes each.
void straight_block_pair(const StraightTables& t, const uint8_t* s0, const uint8_t* s1, int64_t w, float kr, float kg,
                         float kb, float y_scale, float y_offset, float c_scale, uint8_t* l0, uint8_t* l1,
                         uint8_t* crow) {
  // Brings blue minus luma and red minus luma to -0.5..0.5. With kb = 0.114, pure blue has luma
  // 0.114, and 0.886 / 1.772 = 0.5, which at a scale of 224 is byte 240.
  const float cb_div = 2.0f * (1.0f - kb), cr_div = 2.0f * (1.0f - kr);
  auto luma = [&](const uint8_t* p) {
    return to_byte(y_offset + (t.red[p[2]] + t.green[p[1]] + t.blue[p[0]]) * y_scale);
  };
  for (int64_t x = 0; x < w; x += 2) {
    const uint8_t* a = s0 + x * 4;
    const uint8_t* c = s1 + x * 4;
    l0[x] = luma(a);
    l0[x + 1] = luma(a + 4);
    l1[x] = luma(c);
    l1[x + 1] = luma(c + 4);
    const float* n = t.nominal;
    // Float addition depends on its order, so this adds in the sequence of the general painter's
    // loop: upper left, upper right, lower left, lower right. Index 6 is the red byte of the next
    // pixel, 4 + 2.
    const float r = (((0.0f + n[a[2]]) + n[a[6]]) + n[c[2]] + n[c[6]]) / 4;
    const float g = (((0.0f + n[a[1]]) + n[a[5]]) + n[c[1]] + n[c[5]]) / 4;
    const float b = (((0.0f + n[a[0]]) + n[a[4]]) + n[c[0]] + n[c[4]]) / 4;
    const float yv = kr * r + kg * g + kb * b;
    // NV12 stores the blue difference at the even byte and the red difference after it.
    crow[x] = to_byte(128.0f + (b - yv) / cb_div * c_scale);
    crow[x + 1] = to_byte(128.0f + (r - yv) / cr_div * c_scale);
  }
}

// The simulated video engine spreads a large blit over up to four threads, as a graphics
// card spreads it over its shader cores: rows [begin, end) are cut into bands, each
// painted by a thread of its own (small pictures are painted on the caller's thread).
constexpr int64_t kParallelPixels = int64_t{1} << 18;
// Includes the caller's thread, so at most three are started. The pixel threshold above is 262144,
// the size of a 512 x 512 picture.
constexpr int64_t kBltThreads = 4;

template <class PaintBand>
void in_bands(int64_t begin, int64_t end, int64_t pixels, const PaintBand& paint) {
  const int64_t n = end - begin;
  // Limited to n so that no band is planned without a row; an empty range ends up on the caller's
  // thread.
  const int64_t parts = pixels >= kParallelPixels ? std::min(kBltThreads, n) : 1;
  if (parts <= 1) {
    paint(begin, end);
    return;
  }
  // Rounded up so the bands cover everything: 10 rows in 4 parts give a step of 3 and bands of 3,
  // 3, 3 and 1. Five rows give a step of 2 and only three bands.
  const int64_t step = (n + parts - 1) / parts;
  std::vector<std::thread> threads;
  for (int64_t b = begin + step; b < end; b += step) {
    const int64_t e = std::min(end, b + step);
    try {
      // `paint` is captured by reference, which holds because each thread is joined before this
      // function returns. The band's ends are copied, as they change or go away with the loop.
      threads.emplace_back([&paint, b, e] { paint(b, e); });
    } catch (const std::system_error&) {
      paint(b, e);  // no thread to be had: this band on the caller's
    }
  }
  // The caller paints the first band after the others have started, so it works alongside them.
  paint(begin, std::min(end, begin + step));
  for (auto& t : threads) t.join();
}

// `target` must lie within the output, since rows and columns index the bytes directly; the blit
// clips it beforehand. Each target pixel is written, with black where the destination rectangle
// does not reach, and nothing outside the target is touched.
void paint_bgra(const Painter& painter, const Rect& target, bool studio, TextureStorage& out) {
  // White becomes 16 + 219 = 235 in studio range and 255 in full range; black becomes 16 or 0.
  const float scale = studio ? 219.0f : 255.0f;
  const float offset = studio ? 16.0f : 0.0f;
  const int64_t w = target.width();
  in_bands(target.top, target.bottom, w * target.height(), [&](int64_t top, int64_t bottom) {
    // One row buffer for each band, so the threads share nothing they write to apart from separate
    // rows of the output.
    std::vector<Rgb> colours(static_cast<size_t>(w));
    for (int64_t y = top; y < bottom; ++y) {
      painter.fill_row(y, target.left, target.right, colours.data());
      uint8_t* row = out.bytes.data() + size_t(y) * out.pitch;
      for (int64_t x = target.left; x < target.right; ++x) {
        const Rgb& c = colours[static_cast<size_t>(x - target.left)];
        uint8_t* p = row + size_t(x) * 4;
        p[0] = to_byte(offset + c.b * scale);
        p[1] = to_byte(offset + c.g * scale);
        p[2] = to_byte(offset + c.r * scale);
        // The output is opaque whatever alpha the source had.
        p[3] = 255;
      }
    }
  });
}

void paint_nv12(const Painter& painter, const Rect& target, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& cs,
                TextureStorage& out) {
  // Any nonzero matrix value picks the BT.709 weights, zero the BT.601 ones.
  const bool bt709 = cs.YCbCr_Matrix != 0;
  // Only this one value gives full range; every other, the zero of a fresh processor's colour
  // space included unless it equals that constant, gives the 16-235 scaling.
  const bool full = cs.Nominal_Range == D3D11_VIDEO_PROCESSOR_NOMINAL_RANGE_0_255;
  const float kr = bt709 ? 0.2126f : 0.299f;
  const float kb = bt709 ? 0.0722f : 0.114f;
  // Derived so that the three weights add up to 1, which puts white at the very top of the luma
  // range, 235 or 255.
  const float kg = 1.0f - kr - kb;
  const float y_scale = full ? 255.0f : 219.0f, y_offset = full ? 0.0f : 16.0f;
  const float c_scale = full ? 255.0f : 224.0f;
  const uint32_t height = out.desc.Height;
  uint8_t* luma = out.bytes.data();
  // The chroma plane starts after all luma rows at the same pitch: with pitch 2048 and height 1080
  // that is byte 2211840.
  uint8_t* chroma = out.bytes.data() + size_t(out.pitch) * height;

  const int64_t w = target.width();
  const StraightTables tables(painter.source().studio, kr, kg, kb);
  // Bands of whole row pairs: a pair's chroma row is written by the thread that paints
  // both its luma rows.
  const int64_t first_pair = target.top / 2, end_pair = (target.bottom + 1) / 2;
  // The range counts row pairs, rounded outwards: a target of rows 3 to 7 (bottom 8) gives pairs 1
  // to 3. Splitting by single rows could leave two threads writing the same chroma row.
  in_bands(first_pair, end_pair, w * target.height(), [&](int64_t pair_begin, int64_t pair_end) {
    std::vector<Rgb> rows[2] = {std::vector<Rgb>(static_cast<size_t>(w)), std::vector<Rgb>(static_cast<size_t>(w))};
    auto luma_of = [&](const Rgb& c) { return to_byte(y_offset + (kr * c.r + kg * c.g + kb * c.b) * y_scale); };
    for (int64_t pair = pair_begin; pair < pair_end; ++pair) {
      const uint8_t* straight[2] = {nullptr, nullptr};
      // A chroma sample covers columns 2n and 2n + 1, so the fast path needs an even left edge and
      // an even width; otherwise a block at the edge would be cut in half.
      if (target.left % 2 == 0 && w % 2 == 0)
        for (int k = 0; k < 2; ++k) straight[k] = painter.straight_row(pair * 2 + k, target.left, target.right);
      if (straight[0] && straight[1]) {
        // Both rows are source pixels as they stand: each 2x2 block at once, with the
        // same arithmetic as below, without the colours written out between.
        uint8_t* l0 = luma + size_t(pair) * 2 * out.pitch + target.left;
        // Chroma has half as many columns with two bytes each, so the byte offset equals the luma
        // column. Being even, it lands on a blue-difference byte.
        uint8_t* crow = chroma + size_t(pair) * out.pitch + target.left;
        straight_block_pair(tables, straight[0], straight[1], w, kr, kg, kb, y_scale, y_offset, c_scale, l0,
                            l0 + out.pitch, crow);
        continue;
      }
      // Remembers which rows of the pair were painted here, because the other row buffer still
      // holds colours from an earlier pair or none at all.
      bool have[2] = {false, false};
      for (int k = 0; k < 2; ++k) {
        const int64_t y = pair * 2 + k;
        if (y < target.top || y >= target.bottom) continue;
        have[k] = true;
        uint8_t* lrow = luma + size_t(y) * out.pitch;
        painter.fill_row(y, target.left, target.right, rows[k].data());
        for (int64_t x = target.left; x < target.right; ++x) {
          const Rgb& c = rows[k][static_cast<size_t>(x - target.left)];
          lrow[x] = luma_of(c);
        }
      }
      uint8_t* crow = chroma + size_t(pair) * out.pitch;
      // Starts at the block holding the left edge, even if that edge is odd. For columns 3 to 5
      // the blocks are cx = 1, averaging column 3 alone, and cx = 2, averaging columns 4 and 5.
      for (int64_t cx = target.left / 2; cx * 2 < target.right; ++cx) {
        Rgb sum;
        int n = 0;
        for (int k = 0; k < 2; ++k) {
          if (!have[k]) continue;
          for (int64_t x = cx * 2; x < cx * 2 + 2; ++x) {
            if (x < target.left || x >= target.right) continue;
            const Rgb& c = rows[k][static_cast<size_t>(x - target.left)];
            sum.r += c.r;
            sum.g += c.g;
            sum.b += c.b;
            ++n;
          }
        }
        if (n == 0) continue;
        // Divides by the number of pixels really added, 1, 2 or 4, so a block cut by the target's
        // edge keeps its brightness instead of fading towards black.
        const float r = sum.r / n, g = sum.g / n, b = sum.b / n;
        const float yv = kr * r + kg * g + kb * b;
        const float pb = (b - yv) / (2.0f * (1.0f - kb));
        const float pr = (r - yv) / (2.0f * (1.0f - kr));
        crow[cx * 2] = to_byte(128.0f + pb * c_scale);
        crow[cx * 2 + 1] = to_byte(128.0f + pr * c_scale);
      }
    }
  });
}

// The creating methods share one pattern: a "fail" fault returns before the arguments are looked
// at, then the out pointer is cleared, so later errors leave null there. A "null" fault returns
// S_OK with that null pointer.
class VideoDevice final : public ComObject<ID3D11VideoDevice> {
 public:
  explicit VideoDevice(ComPtr<ID3D11Device> device) : device_(std::move(device)), core_(device_core(device_.get())) {}

  HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* desc,
                                         ID3D11VideoProcessorEnumerator** enumerator) override {
    const auto hit = winsim::fault_effect("CreateVideoProcessorEnumerator");
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    if (!desc || !enumerator) return E_INVALIDARG;
    *enumerator = nullptr;
    // Here the "null" fault comes before the size checks; in the other creating methods it comes
    // after the arguments are checked.
    if (hit.kind == winsim::FaultKind::null) return S_OK;
    // The sizes only have to be nonzero. They are not compared with the textures later, since the
    // blit works from the textures' own sizes.
    if (desc->InputWidth == 0 || desc->InputHeight == 0 || desc->OutputWidth == 0 || desc->OutputHeight == 0 ||
        desc->InputFrameFormat > D3D11_VIDEO_FRAME_FORMAT_INTERLACED_BOTTOM_FIELD_FIRST ||
        desc->Usage > D3D11_VIDEO_USAGE_OPTIMAL_QUALITY)
      return E_INVALIDARG;
    *enumerator = new Enumerator(device_, *desc);
    return S_OK;
  }

  HRESULT CreateVideoProcessor(ID3D11VideoProcessorEnumerator* enumerator, UINT rate_conversion_index,
                               ID3D11VideoProcessor** processor) override {
    const auto hit = winsim::fault_effect("CreateVideoProcessor");
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    if (!processor) return E_INVALIDARG;
    *processor = nullptr;
    auto* e = as_object<Enumerator>(enumerator);
    // Devices are compared by serial, which differs for every device of the process. Index 0 is
    // the only rate conversion offered.
    if (!e || e->core()->serial != core_->serial || rate_conversion_index != 0) return E_INVALIDARG;
    if (hit.kind == winsim::FaultKind::null) return S_OK;
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC desc{};
    // The processor gets a copy of the description, so the enumerator may be released straight
    // afterwards.
    e->GetVideoProcessorContentDesc(&desc);
    *processor = new Processor(device_, desc);
    return S_OK;
  }

  HRESULT CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                        const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* desc,
                                        ID3D11VideoProcessorInputView** view) override {
    const auto hit = winsim::fault_effect("CreateVideoProcessorInputView");
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    if (!view) return E_INVALIDARG;
    *view = nullptr;
    // Both lookups give null for anything but a simulated texture, so they are tested before the
    // serial is read.
    auto storage = texture_storage(resource);
    auto owner = texture_device(resource);
    auto* e = as_object<Enumerator>(enumerator);
    if (!storage || !owner || owner->serial != core_->serial || !e || e->core()->serial != core_->serial || !desc)
      return E_INVALIDARG;
    if (desc->FourCC != 0 || desc->ViewDimension != D3D11_VPIV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0 ||
        desc->Texture2D.ArraySlice != 0)
      return E_INVALIDARG;
    // Matches CheckVideoProcessorFormat, which offers input support for BGRA alone.
    if (storage->desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM || storage->desc.Usage == D3D11_USAGE_STAGING)
      return E_INVALIDARG;
    if (hit.kind == winsim::FaultKind::null) return S_OK;
    // attach() takes over a reference without adding one, so this AddRef gives the view its own
    // and leaves the caller's untouched.
    resource->AddRef();
    *view = new InputView(device_, ComPtr<ID3D11Resource>::attach(resource), std::move(storage), *desc);
    return S_OK;
  }

  HRESULT CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator* enumerator,
                                         const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* desc,
                                         ID3D11VideoProcessorOutputView** view) override {
    const auto hit = winsim::fault_effect("CreateVideoProcessorOutputView");
    if (hit.kind == winsim::FaultKind::fail) return static_cast<HRESULT>(hit.code);
    if (!view) return E_INVALIDARG;
    *view = nullptr;
    auto storage = texture_storage(resource);
    auto owner = texture_device(resource);
    auto* e = as_object<Enumerator>(enumerator);
    if (!storage || !owner || owner->serial != core_->serial || !e || e->core()->serial != core_->serial || !desc)
      return E_INVALIDARG;
    if (desc->ViewDimension != D3D11_VPOV_DIMENSION_TEXTURE2D || desc->Texture2D.MipSlice != 0) return E_INVALIDARG;
    const auto& td = storage->desc;
    if (td.Format != DXGI_FORMAT_B8G8R8A8_UNORM && td.Format != DXGI_FORMAT_NV12) return E_INVALIDARG;
    // The output has to be a default-usage texture created as a render target; other textures are
    // refused here, so the blit need not check again.
    if (!(td.BindFlags & D3D11_BIND_RENDER_TARGET) || td.Usage != D3D11_USAGE_DEFAULT) return E_INVALIDARG;
    if (hit.kind == winsim::FaultKind::null) return S_OK;
    resource->AddRef();
    *view = new OutputView(device_, ComPtr<ID3D11Resource>::attach(resource), std::move(storage), *desc);
    return S_OK;
  }

 private:
  ComPtr<ID3D11Device> device_;
  std::shared_ptr<DeviceCore> core_;
};

// The setters cannot return an error: a wrong processor, stream or argument is counted as a
// violation, and the call then neither changes state nor enters the record.
class VideoContext final : public ComObject<ID3D11VideoContext> {
 public:
  explicit VideoContext(ComPtr<ID3D11Device> device) : device_(std::move(device)), core_(device_core(device_.get())) {}
  void GetDevice(ID3D11Device** device) override {
    device_->AddRef();
    *device = device_.get();
  }

  void VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor* processor, BOOL enable, const RECT* rect) override {
    auto* p = mine(processor, "VideoProcessorSetOutputTargetRect");
    if (!p) return;
    // A null rectangle is accepted when disabling.
    if (enable && !rect) return count_violation("VideoProcessorSetOutputTargetRect: no rectangle");
    std::lock_guard lock(p->mu);
    p->target_enable = enable != FALSE;
    // Disabling with null keeps the earlier rectangle in the processor, while the recorded call
    // shows an all-zero one.
    if (rect) p->target = *rect;
    // Recorded with the lock still held, so for one processor the record has the same order as the
    // state changes.
    record({p->serial(), "VideoProcessorSetOutputTargetRect", 0, enable != FALSE, rect ? *rect : RECT{}, 0});
  }

  void VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* processor,
                                         const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) override {
    auto* p = mine(processor, "VideoProcessorSetOutputColorSpace");
    if (!p) return;
    if (!cs) return count_violation("VideoProcessorSetOutputColorSpace: no colour space");
    std::lock_guard lock(p->mu);
    p->output_colour = *cs;
    // Rectangle and enable flag do not apply to this call and are recorded as zero and false; the
    // packed colour space is the value.
    record({p->serial(), "VideoProcessorSetOutputColorSpace", 0, false, RECT{}, colour_word(*cs)});
  }

  void VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* processor, UINT stream,
                                         const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* cs) override {
    auto* p = stream_of(processor, stream, "VideoProcessorSetStreamColorSpace");
    if (!p) return;
    if (!cs) return count_violation("VideoProcessorSetStreamColorSpace: no colour space");
    std::lock_guard lock(p->mu);
    p->streams[stream].colour = *cs;
    record({p->serial(), "VideoProcessorSetStreamColorSpace", stream, false, RECT{}, colour_word(*cs)});
  }

  void VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                         const RECT* rect) override {
    auto* p = stream_of(processor, stream, "VideoProcessorSetStreamSourceRect");
    if (!p) return;
    if (enable && !rect) return count_violation("VideoProcessorSetStreamSourceRect: no rectangle");
    std::lock_guard lock(p->mu);
    p->streams[stream].source_enable = enable != FALSE;
    if (rect) p->streams[stream].source = *rect;
    record({p->serial(), "VideoProcessorSetStreamSourceRect", stream, enable != FALSE, rect ? *rect : RECT{}, 0});
  }

  void VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                       const RECT* rect) override {
    auto* p = stream_of(processor, stream, "VideoProcessorSetStreamDestRect");
    if (!p) return;
    if (enable && !rect) return count_violation("VideoProcessorSetStreamDestRect: no rectangle");
    std::lock_guard lock(p->mu);
    // The rectangle is stored as given, without clipping, because its full size sets the scale of
    // the picture.
    p->streams[stream].dest_enable = enable != FALSE;
    if (rect) p->streams[stream].dest = *rect;
    record({p->serial(), "VideoProcessorSetStreamDestRect", stream, enable != FALSE, rect ? *rect : RECT{}, 0});
  }

  void VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor* processor, UINT stream, BOOL enable) override {
    auto* p = stream_of(processor, stream, "VideoProcessorSetStreamAutoProcessingMode");
    if (!p) return;
    std::lock_guard lock(p->mu);
    p->streams[stream].auto_processing = enable != FALSE;
    record({p->serial(), "VideoProcessorSetStreamAutoProcessingMode", stream, enable != FALSE, RECT{}, 0});
  }

  void VideoProcessorSetStreamRotation(ID3D11VideoProcessor* processor, UINT stream, BOOL enable,
                                       D3D11_VIDEO_PROCESSOR_ROTATION rotation) override {
    auto* p = stream_of(processor, stream, "VideoProcessorSetStreamRotation");
    if (!p) return;
    // Checked even when rotation is being disabled, so a bad value is never stored.
    if (rotation > D3D11_VIDEO_PROCESSOR_ROTATION_270)
      return count_violation("VideoProcessorSetStreamRotation: not a rotation");
    std::lock_guard lock(p->mu);
    p->streams[stream].rotation_enable = enable != FALSE;
    p->streams[stream].rotation = rotation;
    record({p->serial(), "VideoProcessorSetStreamRotation", stream, enable != FALSE, RECT{}, rotation});
  }

  // Checks everything that can give E_INVALIDARG before taking a lock, then paints while holding
  // both textures.
  HRESULT VideoProcessorBlt(ID3D11VideoProcessor* processor, ID3D11VideoProcessorOutputView* view, UINT,
                            UINT stream_count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) override {
    if (auto code = winsim::fault("VideoProcessorBlt")) return static_cast<HRESULT>(*code);
    auto* p = as_object<Processor>(processor);
    auto* out = as_object<OutputView>(view);
    if (!p || !out || p->core()->serial != core_->serial || out->core()->serial != core_->serial) return E_INVALIDARG;
    if (stream_count != 1 || !streams) return E_INVALIDARG;
    const auto& s = streams[0];
    // Frames before or after the current one and a second, right-eye surface are not accepted.
    if (!s.Enable || !s.pInputSurface || s.PastFrames || s.FutureFrames || s.pInputSurfaceRight) return E_INVALIDARG;
    auto* in = as_object<InputView>(s.pInputSurface);
    if (!in || in->core()->serial != core_->serial) return E_INVALIDARG;
    auto& src = *in->storage();
    auto& dst = *out->storage();
    // Compares storages and not views, since two textures opened from one shared handle have the
    // same bytes. Going on would also lock the same mutex twice below.
    if (&src == &dst) return E_INVALIDARG;

    StreamState st;
    bool target_enable;
    RECT target_rect;
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE output_colour;
    {
      // The state is copied and this lock released before the textures are locked, so the
      // processor lock and the texture locks are never held together.
      std::lock_guard lock(p->mu);
      st = p->streams[0];
      target_enable = p->target_enable;
      target_rect = p->target;
      output_colour = p->output_colour;
    }

    // Locks both without risk of deadlock, even if another thread blits between the same two
    // textures the other way round.
    std::scoped_lock lock(src.mu, dst.mu);
    if (!src.accessible_by_locked(core_->serial) || !dst.accessible_by_locked(core_->serial))
      count_violation("VideoProcessorBlt: keyed mutex not held by this device");
    if (src.mapped || dst.mapped) count_violation("VideoProcessorBlt: a mapped texture");
    // Pending pictures are drawn first. The destination needs it as well: the target may cover
    // only part of it, and a picture drawn later would overwrite the result.
    src.materialize_locked();
    dst.materialize_locked();

    const Rect out_full{0, 0, dst.desc.Width, dst.desc.Height};
    const Rect in_full{0, 0, src.desc.Width, src.desc.Height};
    // The target and source are clipped because they index bytes directly, but the destination is
    // not, as clipping would change the scale. A source 100 wide sent to a destination 200 wide,
    // with a target 100 wide, shows its left half at double size rather than all of it squeezed
    // in.
    const Rect target = target_enable ? intersect(to_rect(target_rect), out_full) : out_full;
    const Rect dest = st.dest_enable ? to_rect(st.dest) : target;
    const Rect source = st.source_enable ? intersect(to_rect(st.source), in_full) : in_full;
    const auto rotation = st.rotation_enable ? st.rotation : D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY;

    const Source picture{src.bytes.data(), src.pitch, st.colour.RGB_Range != 0};
    const Painter painter(picture, source, dest, rotation);
    // An empty target paints nothing, yet the blit succeeds and is counted.
    if (!target.empty()) {
      if (dst.desc.Format == DXGI_FORMAT_NV12) paint_nv12(painter, target, output_colour, dst);
      else paint_bgra(painter, target, output_colour.RGB_Range != 0, dst);
    }
    ++g_blts;
    return S_OK;
  }

 protected:
  HRESULT extra_query(REFIID riid, void** out) override {
    return answer_bases<VideoContext, ID3D11DeviceChild>(this, riid, out);
  }

 private:
  // Returns the processor if it belongs to this device, else counts a violation named after the
  // call and returns null.
  Processor* mine(ID3D11VideoProcessor* processor, const char* call) {
    auto* p = as_object<Processor>(processor);
    if (!p || p->core()->serial != core_->serial) {
      count_violation(std::string(call) + ": not a processor of this device");
      return nullptr;
    }
    return p;
  }
  Processor* stream_of(ID3D11VideoProcessor* processor, UINT stream, const char* call) {
    auto* p = mine(processor, call);
    // Tests `p` first, so a wrong processor is counted once and not again for its stream. A caller
    // with a non-null result may index `streams` directly.
    if (p && stream >= kMaxStreams) {
      count_violation(std::string(call) + ": no such stream");
      return nullptr;
    }
    return p;
  }

  ComPtr<ID3D11Device> device_;
  std::shared_ptr<DeviceCore> core_;
};

}  // namespace

// Converts to the interface before the pointer becomes void*, since the caller will read it back
// as ID3D11VideoDevice* and the address has to be that of this base.
HRESULT make_video_device(const ComPtr<ID3D11Device>& device, void** out) {
  *out = static_cast<ID3D11VideoDevice*>(new VideoDevice(device));
  return S_OK;
}

// The caller must read *out back as ID3D11VideoContext*. The context keeps its own reference to
// the device.
HRESULT make_video_context(const ComPtr<ID3D11Device>& device, void** out) {
  *out = static_cast<ID3D11VideoContext*>(new VideoContext(device));
  return S_OK;
}

}  // namespace kv::win::sim

namespace kv::winsim {

// Compares the rectangle field by field, as RECT has no equality of its own. The processor serial
// takes part, so equal settings on two processors are different calls.
bool VideoProcessorCall::operator==(const VideoProcessorCall& o) const {
  return processor == o.processor && call == o.call && stream == o.stream && enable == o.enable &&
         rect.left == o.rect.left && rect.top == o.rect.top && rect.right == o.rect.right &&
         rect.bottom == o.rect.bottom && value == o.value;
}

std::vector<VideoProcessorCall> take_video_processor_calls() {
  // The same mutex as in record(), so a setter on another thread cannot add a call halfway
  // through.
  std::lock_guard lock(win::sim::calls_mu());
  return win::sim::calls().take();
}

// Serials rise by one for each processor, so the last one given out is the number created.
uint64_t video_processors_created() { return win::sim::g_processor_serial.load(); }
int64_t live_video_processors() { return win::sim::g_live_processors.load(); }
uint64_t video_processor_blts() { return win::sim::g_blts.load(); }

}  // namespace kv::winsim
