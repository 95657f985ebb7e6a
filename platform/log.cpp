/*
 * Formats log events as text lines and passes them to one process-wide sink, behind a rate limit
 * kept per place in the source. event() checks level and sink, finds the Site of its caller, asks
 * admit() for a share of the budget, and lets event_admitted() add the number of lines held back
 * before the sink is called. event_unlimited() skips the budget but not the level check. The sink
 * pointer sits behind its own mutex, while the limit state is atomic, so admitting a line takes no
 * lock once its Site is known.
 */
#include "platform/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <functional>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "platform/clock.hpp"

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

// Names are padded to five characters so that the targets line up in a plain log. A value outside
// the enumerators falls through to ERROR.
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
    // The line is built before the lock is taken, so threads wait on each other only for the
    // output itself. One fwrite under the lock keeps lines of this sink from mixing.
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
  // The first sink wins: a second install leaves it in place and returns false.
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
  // Called with in.mu held, which cannot deadlock because the reset only touches atomics.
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
  // The pointer is copied under the lock and used after it. A slow sink then blocks no other
  // caller of installed_sink(), and an uninstall during the write cannot destroy the sink before
  // the write returns.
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
// The file is compared by pointer, not by its text, and the message by its hash, so no message
// text is stored. Different messages logged from one place get separate budgets.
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

// The reference outlives the lock because a Site made here is never freed; g_sites may point to it
// as well. The lookup comes before the size check, so places already known keep their own state
// when the map is full.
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

bool Site::admit(uint64_t* held_back) noexcept {
  // The plain load keeps the usual path cheap; the exchange then lets exactly one thread link this
  // Site into g_sites.
  if (!listed_.load(std::memory_order_relaxed) && !listed_.exchange(true, std::memory_order_acq_rel)) {
    Site* head = g_sites.load(std::memory_order_relaxed);
    do {
      // next_ must be set before the release exchange publishes this Site, or a walk of the list
      // could follow a stale pointer. A failed exchange reloads head, so next_ is set again.
      next_ = head;
    } while (!g_sites.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
  }
  constexpr int64_t every = std::chrono::duration_cast<std::chrono::nanoseconds>(kSiteEvery).count();
  // With a burst of 3 and one line per second, slack is 2 s. Starting idle at 10 s, three lines
  // pass and move next_free to 11, 12 and 13. A fourth at 10 s is 3 s ahead and is held; at 11 s
  // it is 2 s ahead and passes.
  constexpr int64_t slack = every * (kSiteBurst - 1);
  const int64_t now = limit_now_ns();
  int64_t next_free = next_free_ns_.load(std::memory_order_relaxed);
  for (;;) {
    // The budget refills one line per `every`; it is full when next_free is no later
    // than now, and a line is let through while it is short of empty.
    const int64_t from = next_free > now ? next_free : now;
    // A held line leaves next_free alone, so a flood of them does not delay the refill.
    if (from - now > slack) {
      held_.fetch_add(1, std::memory_order_relaxed);
      g_held_total.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // On failure next_free holds the value another thread stored, and the budget is judged again
    // from it.
    if (next_free_ns_.compare_exchange_weak(next_free, from + every, std::memory_order_relaxed)) break;
  }
  // Taking and zeroing the count in one step means no held line is reported twice; one counted
  // after this goes to a later admitted line.
  const uint64_t held = held_.exchange(0, std::memory_order_relaxed);
  if (held_back) *held_back = held;
  return true;
}

void set_limit_clock_for_tests(Clock* clock) { g_limit_clock.store(clock, std::memory_order_release); }

void reset_sites_for_tests() {
  // The Sites stay linked and listed_ stays true, so none is pushed a second time after a reset.
  for (Site* s = g_sites.load(std::memory_order_acquire); s; s = s->next_) {
    s->next_free_ns_.store(0, std::memory_order_relaxed);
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
  // Checked before admit(), so a line that would not be written neither creates a Site nor spends
  // budget.
  if (!enabled(level)) return;
  uint64_t held_back = 0;
  if (!keyed_site(file, line, column, message).admit(&held_back)) return;
  event_admitted(level, target, message, std::move(fields), held_back);
}

void event_unlimited(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (level < g_lowest.load()) return;
  write_to_sink(level, target, message, &fields);
}

std::string format_line(const Record& r, bool colour) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(r.time.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1'000'000);
  long micros = static_cast<long>(us % 1'000'000);
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For us
  // = -1, secs is 0 and micros -1; this makes them -1 and 999999, the last microsecond before the
  // epoch.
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
  line.reserve(96 + r.message.size());
  line += stamp;
  line += ' ';
  if (colour) line += level_colour(r.level);
  line += level_text(r.level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += r.target;
  line += ": ";
  line += r.message;
  // fields may be null, which gives a line that ends after the message.
  if (r.fields) {
    for (const auto& f : *r.fields) {
      line += ' ';
      line += f.name;
      line += '=';
      line += f.value;
    }
  }
  line += '\n';
  return line;
}

std::shared_ptr<Sink> make_stdout_sink() {
  const char* nc = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty string counts as not set, and colour stays on.
  const bool colour = !(nc && *nc);
  return std::make_shared<StreamSink>(stdout, colour);
}

std::shared_ptr<Sink> make_stderr_sink() {
  const char* nc = std::getenv("NO_COLOR");
  const bool colour = !(nc && *nc);
  return std::make_shared<StreamSink>(stderr, colour);
}

void MemorySink::write(const Record& record) {
  std::string line = format_line(record, false);
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> MemorySink::lines() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // logging.
  return lines_;
}

// The first call passes whatever the time, through any_. With a 10 s interval and calls at 0, 3, 7
// and 10 s, those at 3 and 7 are refused and the one at 10 passes and reports 2. It takes no lock
// of its own.
bool EveryInterval::allow(std::chrono::steady_clock::time_point now, uint64_t* suppressed_since_last) {
  if (!any_ || now - last_ >= interval_) {
    if (suppressed_since_last) *suppressed_since_last = suppressed_;
    suppressed_ = 0;
    last_ = now;
    any_ = true;
    return true;
  }
  ++suppressed_;
  return false;
}

}  // namespace kv::log
