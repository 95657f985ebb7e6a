#include "platform/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <mutex>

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
}

void set_lowest_level_for_tests(Level lowest) { g_lowest = lowest; }

bool enabled(Level level) {
  if (level < g_lowest.load()) return false;
  auto& in = installed_sink();
  std::lock_guard lock(in.mu);
  return in.sink != nullptr;
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  if (level < g_lowest.load()) return;
  std::shared_ptr<Sink> sink;
  {
    auto& in = installed_sink();
    std::lock_guard lock(in.mu);
    sink = in.sink;
  }
  if (!sink) return;
  Record r{std::chrono::system_clock::now(), level, target, message, &fields};
  sink->write(r);
}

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
  return lines_;
}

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
