#include "platform/base/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/base/clock.hpp"
#include "platform/base/utf.hpp"

namespace kv::log {

namespace {

// Never destroyed: threads that are never joined (a worker's pipe readers) may still log
// while the process exits, after static objects have gone.
struct Installed {
  std::mutex mu;
  std::shared_ptr<Sink> sink;
};
Installed& installed_sink() {
  static Installed* i = new Installed;
  return *i;
}
std::atomic<Level> g_lowest{Level::Info};  // INFO is the ceiling; only tests lower it

const char* level_text(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

class StreamSink : public Sink {
 public:
  StreamSink(FILE* stream, bool colour) : stream_(stream), colour_(colour) {}
  void write(const Record& r) override {
    const std::string line = format_line(r, colour_);
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }
  void flush() override {
    std::lock_guard lock(mu_);
    std::fflush(stream_);
  }

 private:
  std::mutex mu_;
  FILE* stream_;
  bool colour_;
};

}  // namespace

bool install(std::shared_ptr<Sink> sink) {
  auto& in = installed_sink();
  std::lock_guard lock(in.mu);
  if (in.sink) return false;
  in.sink = std::move(sink);
  return true;
}

bool installed() {
  auto& in = installed_sink();
  std::lock_guard lock(in.mu);
  return in.sink != nullptr;
}

void uninstall_for_tests() {
  auto& in = installed_sink();
  std::lock_guard lock(in.mu);
  in.sink.reset();
  g_lowest = Level::Info;
  reset_sites_for_tests();  // the next logger starts with every place's budget full
}

void set_lowest_level_for_tests(Level lowest) { g_lowest = lowest; }

bool enabled(Level level) {
  if (level < g_lowest.load()) return false;
  auto& in = installed_sink();
  std::lock_guard lock(in.mu);
  return in.sink != nullptr;
}

namespace {

std::atomic<Clock*> g_limit_clock{nullptr};
std::atomic<Site*> g_sites{nullptr};
std::atomic<uint64_t> g_held_total{0};

int64_t limit_now_ns() {
  Clock* c = g_limit_clock.load(std::memory_order_acquire);
  const auto now = c ? c->mono_now() : process_clock().mono_now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

void write_to_sink(Level level, std::string_view target, std::string_view message, std::vector<Field>* fields) {
  std::shared_ptr<Sink> sink;
  {
    auto& in = installed_sink();
    std::lock_guard lock(in.mu);
    sink = in.sink;
  }
  if (!sink) return;
  Record r{std::chrono::system_clock::now(), level, target, message, fields};
  sink->write(r);
}

// The limit states of the places that write through log::event, found by their source
// location and message. Their number is that of the places in the program; text made at
// run time could make more, so past kMaxKeyedSites they share one state.
constexpr size_t kMaxKeyedSites = 4096;
struct SiteKey {
  const char* file;
  uint32_t line;
  uint32_t column;
  size_t message;
  bool operator==(const SiteKey&) const = default;
};
struct SiteKeyHash {
  size_t operator()(const SiteKey& k) const noexcept {
    size_t h = std::hash<const void*>{}(k.file);
    h = h * 31 + k.line;
    h = h * 31 + k.column;
    return h * 31 + k.message;
  }
};
struct KeyedSites {
  std::mutex mu;
  std::unordered_map<SiteKey, Site*, SiteKeyHash> sites;
  Site overflow;
};
KeyedSites& keyed_sites() {
  static KeyedSites* k = new KeyedSites;  // never destroyed, as the sink
  return *k;
}

Site& keyed_site(const char* file, uint32_t line, uint32_t column, std::string_view message) {
  auto& k = keyed_sites();
  const SiteKey key{file, line, column, std::hash<std::string_view>{}(message)};
  std::lock_guard lock(k.mu);
  if (auto it = k.sites.find(key); it != k.sites.end()) return *it->second;
  if (k.sites.size() >= kMaxKeyedSites) return k.overflow;
  Site* s = new Site;
  k.sites.emplace(key, s);
  return *s;
}

}  // namespace

namespace {

// Held for the few instructions that weigh a line against a place's budgets.
class SiteLock {
 public:
  explicit SiteLock(std::atomic_flag& flag) noexcept : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~SiteLock() { flag_.clear(std::memory_order_release); }
  SiteLock(const SiteLock&) = delete;
  SiteLock& operator=(const SiteLock&) = delete;

 private:
  std::atomic_flag& flag_;
};

}  // namespace

bool Site::admit(uint64_t* held_back) noexcept {
  if (!listed_.load(std::memory_order_relaxed) && !listed_.exchange(true, std::memory_order_acq_rel)) {
    Site* head = g_sites.load(std::memory_order_relaxed);
    do {
      next_ = head;
    } while (!g_sites.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
  }
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  constexpr int64_t every = duration_cast<nanoseconds>(kSiteEvery).count();
  constexpr int64_t slack = every * (kSiteBurst - 1);
  constexpr int64_t spare_every = duration_cast<nanoseconds>(kSiteSpareEvery).count();
  constexpr int64_t spare_slack = spare_every * (kSiteSpare - 1);
  const int64_t now = limit_now_ns();
  bool admitted = false;
  {
    SiteLock lock(lock_);
    // Each budget refills one line per its interval; it is full when its next_free is no
    // later than now, and a line is let through while both are short of empty.
    const int64_t from = std::max(next_free_ns_, now);
    const int64_t spare_from = std::max(spare_next_free_ns_, now);
    admitted = from - now <= slack && spare_from - now <= spare_slack;
    if (admitted) {
      next_free_ns_ = from + every;
      spare_next_free_ns_ = spare_from + spare_every;
    }
  }
  if (!admitted) {
    held_.fetch_add(1, std::memory_order_relaxed);
    g_held_total.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const uint64_t held = held_.exchange(0, std::memory_order_relaxed);
  if (held_back) *held_back = held;
  return true;
}

void set_limit_clock_for_tests(Clock* clock) { g_limit_clock.store(clock, std::memory_order_release); }

void reset_sites_for_tests() {
  for (Site* s = g_sites.load(std::memory_order_acquire); s; s = s->next_) {
    {
      SiteLock lock(s->lock_);
      s->next_free_ns_ = 0;
      s->spare_next_free_ns_ = 0;
    }
    s->held_.store(0, std::memory_order_relaxed);
  }
  g_held_total.store(0, std::memory_order_relaxed);
}

uint64_t held_back_total_for_tests() { return g_held_total.load(std::memory_order_relaxed); }

void event_admitted(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
                    uint64_t held_back) {
  if (level < g_lowest.load()) return;
  if (held_back) fields.push_back(field("held_back", held_back));
  write_to_sink(level, target, message, &fields);
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
           const char* file, uint32_t line, uint32_t column) {
  if (!enabled(level)) return;
  uint64_t held_back = 0;
  if (!keyed_site(file, line, column, message).admit(&held_back)) return;
  event_admitted(level, target, message, std::move(fields), held_back);
}

void event_unlimited(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (level < g_lowest.load()) return;
  write_to_sink(level, target, message, &fields);
}

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
// Room kept at the end of a line for " …(N more fields)".
constexpr size_t kOmittedNoteBytes = 40;

// Appends `text` in its form, in at most `room` bytes: whole when it fits, else a prefix of
// whole characters (whole escapes in debug form, the closing quote kept) and "…(N bytes)"
// with the text's length. False, with nothing appended, when not even that fits.
bool append_bounded(std::string& out, std::string_view text, Field::Form form, size_t room) {
  const bool debug = form == Field::Form::Debug;
  const size_t close = debug ? 1 : 0;
  const std::string marker = std::string(kEllipsis) + "(" + std::to_string(text.size()) + " bytes)";
  const size_t start = out.size();
  if (debug) out.push_back('"');
  // Where to cut: the end of the last character after which the closing quote and the
  // marker still fit.
  size_t keep = out.size() - start + close + marker.size() <= room ? out.size() : std::string::npos;
  for (size_t i = 0; i < text.size();) {
    if (debug) {
      i += debug_quote_char(text, i, out);
    } else {
      char32_t cp;
      const size_t n = std::max<size_t>(utf8_decode(text, i, &cp), 1);
      out.append(text.substr(i, n));
      i += n;
    }
    const size_t used = out.size() - start + close;
    if (used > room) {
      if (keep == std::string::npos) {
        out.resize(start);
        return false;
      }
      out.resize(keep);
      if (debug) out.push_back('"');
      out += marker;
      return true;
    }
    if (used + marker.size() <= room) keep = out.size();
  }
  if (out.size() - start + close > room) {
    out.resize(start);
    return false;
  }
  if (debug) out.push_back('"');
  return true;
}

// " name=value" in at most `room` bytes, the value at most kFieldMaxBytes; false when the
// field does not fit at all.
bool render_field(std::string& out, const Field& f, size_t room) {
  out = " ";
  if (room < 2 || !append_bounded(out, f.name, Field::Form::Plain, std::min(kFieldMaxBytes, room - 2))) return false;
  out += '=';
  return append_bounded(out, f.value, f.form, std::min(kFieldMaxBytes, room - out.size()));
}

// The least room a field can be written in: whole, or its name and its value cut to the
// marker alone.
size_t least_room(const Field& f, const std::string& whole) {
  const size_t quotes = f.form == Field::Form::Debug ? 2 : 0;
  const size_t cut = 2 + std::min(f.name.size(), kFieldMaxBytes) + quotes + kEllipsis.size() +
                     std::to_string(f.value.size()).size() + std::string_view("( bytes)").size();
  return std::min(whole.size(), cut);
}

// The fields of a line. When they do not all fit within kLineMaxBytes, the short ones are
// written whole and the long ones share what is left evenly; when not even each field's
// least room fits, the fields from the end are left out, and the count left out ends the
// line.
void append_fields(std::string& line, const std::vector<Field>& fields) {
  const size_t n = fields.size();
  std::vector<std::string> parts(n);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!render_field(parts[i], fields[i], std::numeric_limits<size_t>::max())) parts[i].clear();
    total += parts[i].size();
  }
  if (line.size() + total + 1 <= kLineMaxBytes) {
    for (const auto& p : parts) line += p;
    return;
  }
  const size_t fixed = line.size() + 1 + kOmittedNoteBytes;
  size_t left = kLineMaxBytes > fixed ? kLineMaxBytes - fixed : 0;
  size_t kept = 0;
  for (size_t least = 0; kept < n; ++kept) {
    least += least_room(fields[kept], parts[kept]);
    if (least > left) break;
  }
  std::vector<size_t> order(kept);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return parts[a].size() < parts[b].size(); });
  size_t remaining = kept, omitted = n - kept;
  for (size_t i : order) {
    const size_t share = left / remaining--;
    if (parts[i].size() > share && !render_field(parts[i], fields[i], share)) {
      parts[i].clear();
      ++omitted;
    }
    left -= parts[i].size();
  }
  for (size_t i = 0; i < kept; ++i) line += parts[i];
  if (omitted) {
    line += ' ';
    line += kEllipsis;
    line += "(" + std::to_string(omitted) + " more fields)";
  }
}

}  // namespace

std::string format_line(const Record& r, bool colour) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(r.time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  long micros = static_cast<long>(us % 1'000'000);
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  std::string line;
  line.reserve(256);
  line += stamp;
  line += ' ';
  if (colour) line += level_colour(r.level);
  line += level_text(r.level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  (void)append_bounded(line, r.target, Field::Form::Plain, kFieldMaxBytes);
  line += ": ";
  (void)append_bounded(line, r.message, Field::Form::Plain, kMessageMaxBytes);
  if (r.fields) append_fields(line, *r.fields);
  line += '\n';
  return line;
}

bool colour_for(int fd) {
  // The simulated machine has no console of its own: the process's terminal is its console.
  const char* nc = std::getenv("NO_COLOR");
  return !(nc && *nc) && ::isatty(fd) == 1;
}

std::shared_ptr<Sink> make_stdout_sink() { return std::make_shared<StreamSink>(stdout, colour_for(STDOUT_FILENO)); }

std::shared_ptr<Sink> make_stderr_sink() { return std::make_shared<StreamSink>(stderr, colour_for(STDERR_FILENO)); }

void MemorySink::write(const Record& record) {
  std::string line = format_line(record, false);
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> MemorySink::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<uint64_t> EveryInterval::admit(std::chrono::steady_clock::time_point now) {
  if (any_ && now - last_ < interval_) {
    ++suppressed_;
    return std::nullopt;
  }
  last_ = now;
  any_ = true;
  return std::exchange(suppressed_, 0);
}

std::optional<uint64_t> EveryInterval::admit(Clock& clock) { return admit(clock.mono_now()); }

}  // namespace kv::log
