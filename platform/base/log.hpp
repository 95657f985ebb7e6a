// Structured logging: events with a level, a target, a message and named fields, sent
// to the one process-wide logger. DEBUG and TRACE never pass: INFO is the ceiling (only a
// test lowers it, through set_lowest_level_for_tests).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.hpp"

namespace kv {
class Clock;
}

namespace kv::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

// Every part of a line is bounded in bytes, whatever made its text: the target and each
// field's value are cut at kFieldMaxBytes as written (escapes and marker included), the
// message at kMessageMaxBytes (room for the longest of the host's own messages, a warning of
// some 540 bytes, whole), and the whole line at kLineMaxBytes. A part that is cut keeps a prefix of whole
// characters (whole escapes in debug form) and ends in "…(N bytes)" with the length of the
// text it was given; fields a line has no room left for are left out, and the line then ends
// in "…(N more fields)". So a text a peer sends, however long, costs a line of a few KiB.
inline constexpr size_t kFieldMaxBytes = 512;
inline constexpr size_t kMessageMaxBytes = 1024;
inline constexpr size_t kLineMaxBytes = 4096;

// One named field. Its value is kept as given and written when the line is formatted:
// numbers and booleans as they are, text quoted with escapes (debug form), debug-form
// values in debug form, display values as plain text.
struct Field {
  enum class Form : uint8_t { Plain, Debug };
  std::string name;
  std::string value;
  Form form = Form::Plain;
};

template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
Field field(std::string_view name, T v) {
  return {std::string(name), std::to_string(v)};
}
inline Field field(std::string_view name, bool v) { return {std::string(name), v ? "true" : "false"}; }
inline Field field(std::string_view name, std::string_view text) {
  return {std::string(name), std::string(text), Field::Form::Debug};
}
inline Field field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
inline Field field(std::string_view name, const std::string& text) { return field(name, std::string_view(text)); }
// An error value in its debug form: the one-line chain, quoted.
inline Field field(std::string_view name, const Error& e) { return field(name, e.one_line()); }
// A value in display form: plain text.
inline Field display(std::string_view name, std::string_view text) { return {std::string(name), std::string(text)}; }

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>* fields;
};

// Where records go. Implementations are thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process-wide logger; false when one is already installed (it stays).
bool install(std::shared_ptr<Sink> sink);
bool installed();
// Tests only: removes the installed logger so the next test can install its own, and
// puts the ceiling back at INFO.
void uninstall_for_tests();
// Tests only: lets events from `lowest` up pass the installed logger (Level::Debug to see
// DEBUG lines). The process never calls it, so what it writes keeps the INFO ceiling.
void set_lowest_level_for_tests(Level lowest);

// Whether an event at this level would be written anywhere.
bool enabled(Level level);

// Every place that writes a line is limited on its own, by two budgets that must both allow
// the line: a burst of kSiteBurst lines, then one line every kSiteEvery; and, over any
// stretch of time, no more than kSiteSpare lines beyond one every kSiteSpareEvery. The lines
// held back meanwhile are counted and the next line written from that place carries the
// count in the field `held_back`. So no line, however often whatever drives it repeats (a
// summary a second upstream included), can fill the log: a place writes at most about
// 4,400 lines a day (at one a second it would be 86,400), some 1.3 MB of 300-byte lines or
// 5.3 MB of 1,200-byte ones, and the six files of 10 MiB a role's log keeps hold a day of a
// source that keeps forty of the first or ten of the second busy (an unauthenticated peer
// sending every kind of message keeps some fifteen places of mostly short lines, the relay
// sending every kind with its longest texts fifteen of up to 1,300 bytes), so the start-up
// lines at the head of the oldest outlast it. The price: a place that goes on writing more
// than a line every twenty seconds, whatever drives it, is thinned to that once its spare
// lines are spent (twenty quiet minutes give them back). A line that must never be held back
// (the start-up lines a process writes once) is written through the _UNLIMITED forms, which
// say so at the place that writes it; never a line that a peer, the relay or a viewer can
// make the host repeat, however much an operator wants to see it (a session's start and
// end among them).
inline constexpr uint32_t kSiteBurst = 20;
inline constexpr std::chrono::seconds kSiteEvery{1};
inline constexpr uint32_t kSiteSpare = 60;
inline constexpr std::chrono::seconds kSiteSpareEvery{20};

// The limit state of one place that writes lines; any thread may write (a short spin lock
// guards the two budgets, and nothing needs destroying at exit).
class Site {
 public:
  constexpr Site() = default;
  // True when a line may be written now; `*held_back` (when given) gets the count held back
  // since the last line written.
  bool admit(uint64_t* held_back) noexcept;
  // Lines held back so far and not yet reported by a later line.
  uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  friend void reset_sites_for_tests();
  std::atomic_flag lock_;
  // When each budget is full again, on the limit clock (guarded by lock_).
  int64_t next_free_ns_ = 0;
  int64_t spare_next_free_ns_ = 0;
  std::atomic<uint64_t> held_{0};
  std::atomic<bool> listed_{false};
  Site* next_ = nullptr;  // every site that has admitted a line, for reset_sites_for_tests
};

// Tests only: the clock the limiter reads (nullptr: the process clock), and a fresh budget
// for every place.
void set_limit_clock_for_tests(Clock* clock);
void reset_sites_for_tests();
// Tests only: lines held back by every place since the last reset, written or not.
uint64_t held_back_total_for_tests();

// A line from a place the caller names by its limit state (the macros below keep one per
// place); `held_back` comes from that state's admit.
void event_admitted(Level level, std::string_view target, std::string_view message, std::vector<Field> fields,
                    uint64_t held_back);
// The place that calls a function, taken by the compiler at the call: file and line from
// builtins every compiler of the project has (std::source_location needs a newer clang than
// the fuzz build's), the column where the compiler gives it (0 where it does not).
#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define KV_CALLER_COLUMN() __builtin_COLUMN()
#endif
#endif
#ifndef KV_CALLER_COLUMN
#define KV_CALLER_COLUMN() 0u
#endif

// A line limited by the place that calls this (its file, line and column, and its message).
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {},
           const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
           uint32_t column = KV_CALLER_COLUMN());
// A line that is never held back; only for lines whose loss would hide what happened.
void event_unlimited(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// The line layout: "<UTC time with microseconds>Z <LEVEL right-aligned in 5> <target>: <message>
// name=value ..." with a line feed, bounded as kFieldMaxBytes and kLineMaxBytes say. With
// colour, the level carries ANSI colour codes.
std::string format_line(const Record& record, bool colour);

// Standard output or standard error, in colour only when the stream is a terminal and
// NO_COLOR is not set to a non-empty value (a pipe or a file gets plain text).
std::shared_ptr<Sink> make_stdout_sink();
std::shared_ptr<Sink> make_stderr_sink();
// Whether lines written to the descriptor get colour, by that rule.
bool colour_for(int fd);

// A sink that keeps formatted lines in memory, for tests.
class MemorySink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<std::string> lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The limit of a line a repeated condition writes, beside the per-place limit above: one line
// per interval on the clock the caller gives, the lines held back in between counted and
// handed to the next line written (which carries them in the field suppressed_since_last,
// below). Not thread-safe: a limit shared by threads is guarded by its owner.
class EveryInterval {
 public:
  explicit EveryInterval(std::chrono::nanoseconds interval) : interval_(interval) {}
  // When a line may be written at `now` (the first ever, or one an interval or more after the
  // last written): the count held back since the last one written. Otherwise nothing, and one
  // more is counted.
  std::optional<uint64_t> admit(std::chrono::steady_clock::time_point now);
  std::optional<uint64_t> admit(Clock& clock);

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
  uint64_t suppressed_ = 0;
};

// The field in which a line limited by an EveryInterval carries the count held back before it.
inline Field suppressed_since_last(uint64_t count) { return field("suppressed_since_last", count); }

}  // namespace kv::log

// Each use of these macros is one place with its own limit (see Site).
#define KV_LOG(level, target, message, ...)                                                          \
  do {                                                                                               \
    static constinit ::kv::log::Site kv_log_site_;                                                   \
    if (::kv::log::enabled(level)) {                                                                 \
      uint64_t kv_log_held_ = 0;                                                                     \
      if (kv_log_site_.admit(&kv_log_held_))                                                         \
        ::kv::log::event_admitted(level, target, message, std::vector<::kv::log::Field>{__VA_ARGS__}, \
                                  kv_log_held_);                                                     \
    }                                                                                                \
  } while (0)
#define KV_TRACE(target, message, ...) KV_LOG(::kv::log::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
#define KV_DEBUG(target, message, ...) KV_LOG(::kv::log::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define KV_INFO(target, message, ...) KV_LOG(::kv::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define KV_WARN(target, message, ...) KV_LOG(::kv::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define KV_ERROR(target, message, ...) KV_LOG(::kv::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)

// Lines never held back: the start-up lines, each written once a process. Nothing another
// party can repeat.
#define KV_LOG_UNLIMITED(level, target, message, ...)                                                    \
  do {                                                                                                   \
    if (::kv::log::enabled(level))                                                                       \
      ::kv::log::event_unlimited(level, target, message, std::vector<::kv::log::Field>{__VA_ARGS__});    \
  } while (0)
#define KV_INFO_UNLIMITED(target, message, ...) \
  KV_LOG_UNLIMITED(::kv::log::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define KV_WARN_UNLIMITED(target, message, ...) \
  KV_LOG_UNLIMITED(::kv::log::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define KV_ERROR_UNLIMITED(target, message, ...) \
  KV_LOG_UNLIMITED(::kv::log::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
