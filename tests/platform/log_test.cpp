#include "platform/base/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "platform/base/clock.hpp"
#include "platform/log_writer.hpp"
#include "platform/base/utf.hpp"
#include "tests/support/testsupport.hpp"

namespace kv {
namespace {

using test::MachineTest;

TEST(LogLine, LayoutIsExact) {
  std::vector<log::Field> fields = {log::field("tag", "helper"), log::field("pid", 42u),
                                    log::field("ok", true), log::field("path", "C:\\x\\y.log"),
                                    log::display("outcome", "nic_wake_armed")};
  log::Record r{std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456LL)),
                log::Level::Info, "kelvara_host_service::service", "service logging to file", &fields};
  EXPECT_EQ(log::format_line(r, false),
            "2023-11-14T22:13:20.123456Z  INFO kelvara_host_service::service: service logging to file "
            "tag=\"helper\" pid=42 ok=true path=\"C:\\\\x\\\\y.log\" outcome=nic_wake_armed\n");
  r.level = log::Level::Warn;
  r.fields = nullptr;
  r.time = std::chrono::system_clock::time_point(std::chrono::microseconds(5));
  EXPECT_EQ(log::format_line(r, false), "1970-01-01T00:00:00.000005Z  WARN kelvara_host_service::service: service logging to file\n");
  r.level = log::Level::Error;
  EXPECT_EQ(log::format_line(r, true),
            "1970-01-01T00:00:00.000005Z \x1b[31mERROR\x1b[0m kelvara_host_service::service: service logging to file\n");
}

// The line of one event with these parts, formatted as every sink formats it.
std::string line_of(std::string_view target, std::string_view message, std::vector<log::Field> fields) {
  log::Record r{std::chrono::system_clock::time_point(std::chrono::microseconds(5)), log::Level::Warn, target, message,
                &fields};
  return log::format_line(r, false);
}

// What follows "name=" in a line, up to the next field or the line feed (values here hold
// no spaces).
std::string value_of(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "<missing>";
  const auto from = at + name.size() + 2;
  const auto end = line.find_first_of(" \n", from);
  return line.substr(from, end - from);
}

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A part longer than its cap keeps a prefix of whole characters (whole escapes in debug
// form, the closing quote kept) and says how long the text was; a part within its cap is
// written as before, byte for byte.
TEST(LogLine, ALongPartIsCutWholeAndSaysItsLength) {
  using log::kFieldMaxBytes;
  struct Case {
    const char* name;
    log::Field field;
    std::string pattern;  // the value as written, a regular expression over its whole
  };
  const std::string controls = [] {
    std::string s;
    for (int i = 0; i < 261'000; ++i) s.push_back(static_cast<char>(0x10 + i % 16));
    return s;
  }();
  const std::vector<Case> cases = {
      {"text just within the cap", log::field("f", std::string(kFieldMaxBytes - 2, 'a')),
       "\"a{" + std::to_string(kFieldMaxBytes - 2) + "}\""},
      {"text one byte over", log::field("f", std::string(kFieldMaxBytes - 1, 'a')),
       "\"a{" + std::to_string(kFieldMaxBytes - 2 - 14) + "}\"\u2026\\(511 bytes\\)"},
      {"control characters: six-byte escapes, none split", log::field("f", controls),
       R"("(\\u\{1[0-9a-f]\}){82}"…\(261000 bytes\))"},
      {"every escape form", log::field("f", repeat("\"\\\n\r\t" + std::string(1, '\0') + "\x7F\xFF", 1000)),
       R"("(\\"\\\\\\n\\r\\t\\0\\u\{7f\}\\xFF)*(\\"|\\"\\\\|\\"\\\\\\n|\\"\\\\\\n\\r|\\"\\\\\\n\\r\\t|\\"\\\\\\n\\r\\t\\0|\\"\\\\\\n\\r\\t\\0\\u\{7f\})?"…\(8000 bytes\))"},
      {"multi-byte characters stay whole", log::field("f", repeat("\xE2\x82\xAC", 400)),
       "\"(\u20AC){165}\"\u2026\\(1200 bytes\\)"},
      {"an error chain", log::field("f", Error(std::string(3000, 'e')).context("outer")),
       "\"outer: e{488}\"\u2026\\(3007 bytes\\)"},
      {"display text", log::display("f", repeat("\xC3\xA9", 600)), "(\u00E9){248}\u2026\\(1200 bytes\\)"},
      {"display text that is not UTF-8", log::display("f", std::string(600, '\xFF')),
       std::string("\xFF{498}") + "\u2026\\(600 bytes\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = line_of("t", "m", {c.field, log::field("after", 7)});
    const auto from = line.find(" f=") + 3, to = line.rfind(" after=");
    ASSERT_LT(from, to) << line;
    const std::string value = line.substr(from, to - from);
    EXPECT_LE(value.size(), kFieldMaxBytes);
    EXPECT_TRUE(std::regex_match(value, std::regex(c.pattern))) << value;
    EXPECT_EQ(value_of(line, "after"), "7") << "the next field follows";
    if (c.field.form == log::Field::Form::Debug) {
      EXPECT_TRUE(utf8_valid(line));
    }
  }

  // The target is cut as a field is; the message has room for the longest of the host's own
  // messages but is cut beyond it.
  const std::string line = line_of(std::string(2000, 't'), std::string(2000, 'm'), {});
  EXPECT_NE(line.find(" " + std::string(kFieldMaxBytes - 15, 't') + "\u2026(2000 bytes): " +
                      std::string(log::kMessageMaxBytes - 15, 'm') + "\u2026(2000 bytes)\n"),
            std::string::npos)
      << line;
  const std::string own(600, 'w');
  EXPECT_NE(line_of("t", own, {}).find(": " + own + "\n"), std::string::npos) << "a 600-byte message stays whole";
}

// However many long fields a line has, it stays within its cap: the short fields (the
// counts at its end among them) are written whole, the long ones share what is left, and
// fields with no room at all are left out and counted.
TEST(LogLine, ALineOfManyLongFieldsStaysWithinItsCap) {
  std::vector<log::Field> fields;
  for (int i = 0; i < 12; ++i) fields.push_back(log::field("text" + std::to_string(i), std::string(5000, '\x01')));
  fields.push_back(log::field("held_back", 12345u));
  std::string line = line_of("t", "m", fields);
  EXPECT_LE(line.size(), log::kLineMaxBytes);
  EXPECT_GT(line.size(), log::kLineMaxBytes - 200) << "the room is used";
  EXPECT_EQ(value_of(line, "held_back"), "12345");
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(std::regex_search(
        line, std::regex(" text" + std::to_string(i) + R"(="(\\u\{1\})+"…\(5000 bytes\)( |\n))")))
        << i;
  }

  fields.clear();
  for (int i = 0; i < 400; ++i) fields.push_back(log::field("f" + std::to_string(i), std::string(100, 'x')));
  line = line_of("t", "m", fields);
  EXPECT_LE(line.size(), log::kLineMaxBytes);
  EXPECT_TRUE(std::regex_search(line, std::regex(" …\\([0-9]+ more fields\\)\n$"))) << line.substr(line.size() - 80);
  EXPECT_NE(line.find(" f0=\""), std::string::npos);
}

TEST(Logger, InfoIsTheCeilingAndOnlyOneLoggerInstalls) {
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(sink));
  EXPECT_FALSE(log::install(std::make_shared<log::MemorySink>()));
  KV_TRACE("t", "trace line");
  KV_DEBUG("t", "debug line");
  KV_INFO("t", "info line", log::field("n", 1));
  KV_WARN("t", "warn line");
  KV_ERROR("KL-FRAME-PIPE", "error line");
  auto lines = sink->lines();
  log::uninstall_for_tests();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO t: info line n=1\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN t: warn line\n"), std::string::npos);
  EXPECT_NE(lines[2].find("ERROR KL-FRAME-PIPE: error line\n"), std::string::npos);
  EXPECT_FALSE(log::enabled(log::Level::Error));  // nothing installed now
}

TEST(Logger, TheTestSwitchLetsDebugPassUntilTheLoggerIsUninstalled) {
  auto sink = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(sink));
  log::set_lowest_level_for_tests(log::Level::Debug);
  KV_TRACE("t", "trace line");
  KV_DEBUG("t", "debug line", log::field("why", "x"));
  log::uninstall_for_tests();
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" DEBUG t: debug line why=\"x\"\n"), std::string::npos) << lines[0];
  // Uninstalling puts the ceiling back: the next logger sees no DEBUG line.
  auto next = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(next));
  KV_DEBUG("t", "debug line");
  EXPECT_FALSE(log::enabled(log::Level::Debug));
  log::uninstall_for_tests();
  EXPECT_TRUE(next->lines().empty());
}

// The limit of a repeated condition's line, on the clock it is given: the first line goes
// out, lines within the interval are counted, and the next line after it carries the count.
TEST(RateLimit, OnePerIntervalCountsTheSuppressed) {
  using std::chrono::milliseconds;
  ManualClock clock;
  log::EveryInterval every(std::chrono::seconds(1));
  struct Step {
    milliseconds advance;
    std::optional<uint64_t> admitted;  // the count the line carries; nothing: held back
  };
  const Step steps[] = {
      {milliseconds(0), 0},              // the first line ever
      {milliseconds(10), std::nullopt},  // within the interval
      {milliseconds(989), std::nullopt}, // 999 ms after the first
      {milliseconds(1), 2},              // exactly the interval after: the two held back
      {milliseconds(0), std::nullopt},   // the interval runs from the line last written
      {milliseconds(999), std::nullopt},
      {milliseconds(5000), 2},           // long after: only what was held since the last
      {milliseconds(1000), 0},           // nothing held back in between
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock.advance(steps[i].advance);
    EXPECT_EQ(every.admit(clock), steps[i].admitted) << "step " << i;
  }
  // A given time point decides as the clock does.
  EXPECT_EQ(every.admit(clock.mono_now()), std::nullopt);
  EXPECT_EQ(every.admit(clock.mono_now() + std::chrono::seconds(1)), std::optional<uint64_t>(1));
  // The count goes out in the field the logs are read for.
  const log::Field f = log::suppressed_since_last(7);
  EXPECT_EQ(f.name + "=" + f.value, "suppressed_since_last=7");
}

// A memory logger and a manual clock for the line limiter, both taken away at the end.
struct LimitedLog {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  ManualClock clock;
  LimitedLog() {
    EXPECT_TRUE(log::install(sink));
    log::set_limit_clock_for_tests(&clock);
  }
  ~LimitedLog() {
    log::set_limit_clock_for_tests(nullptr);
    log::uninstall_for_tests();
  }
};

// The limit every place that writes a line has: a burst, then one line a second, the count
// held back carried by the next line written; places count on their own, the unlimited
// form is never held back, and a new logger starts every place afresh.
TEST(SiteLimit, BurstThenOneASecondWithTheCountHeldBack) {
  LimitedLog limited;
  const auto& sink = limited.sink;
  ManualClock& clock = limited.clock;
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (const auto& l : sink->lines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const auto flooded = [] { KV_WARN("t", "flooded line", log::field("n", 1)); };
  const auto other = [] { KV_INFO("t", "other line"); };
  const auto always = [] { KV_WARN_UNLIMITED("t", "unlimited line"); };
  const auto through_event = [](const char* message) { log::event(log::Level::Info, "t", message); };

  // 100 at once: the burst goes out, the rest is held back.
  for (int i = 0; i < 100; ++i) {
    flooded();
    always();
    through_event("event line a");
    through_event("event line b");
  }
  other();
  EXPECT_EQ(count("flooded line"), log::kSiteBurst);
  EXPECT_EQ(count("unlimited line"), 100u);
  EXPECT_EQ(count("event line a"), log::kSiteBurst) << "one place and message";
  EXPECT_EQ(count("event line b"), log::kSiteBurst) << "another message from the same place";
  EXPECT_EQ(count("other line"), 1u) << "another place is not held back by the flood";
  EXPECT_EQ(count("held_back="), 0u);
  EXPECT_EQ(log::held_back_total_for_tests(), 3u * (100 - log::kSiteBurst));

  // 999 ms later still nothing; at one second one line, carrying the count.
  clock.advance(std::chrono::milliseconds(999));
  flooded();
  EXPECT_EQ(count("flooded line"), log::kSiteBurst);
  clock.advance(std::chrono::milliseconds(1));
  flooded();
  EXPECT_EQ(count("flooded line"), log::kSiteBurst + 1);
  EXPECT_NE(sink->lines().back().find("flooded line n=1 held_back=81\n"), std::string::npos) << sink->lines().back();
  // Ten seconds of a flood at 1000 a second: ten lines.
  for (int i = 0; i < 10'000; ++i) {
    clock.advance(std::chrono::milliseconds(1));
    flooded();
  }
  EXPECT_EQ(count("flooded line"), log::kSiteBurst + 11);
  // Quiet for a minute: the whole burst again, and no count to carry (none held back since).
  clock.advance(std::chrono::minutes(1));
  for (int i = 0; i < static_cast<int>(log::kSiteBurst); ++i) flooded();
  EXPECT_EQ(count("flooded line"), 2 * log::kSiteBurst + 11);

  // A new logger: every place starts with its burst.
  log::uninstall_for_tests();
  auto next = std::make_shared<log::MemorySink>();
  ASSERT_TRUE(log::install(next));
  for (int i = 0; i < 5; ++i) flooded();
  EXPECT_EQ(next->lines().size(), 5u);
}

// A flood that goes on, here a summary a second such as many places write upstream of
// their line: after the burst, a line a second until the place's spare lines are spent,
// then one every twenty seconds, so that a day of it leaves a place's few thousand lines
// (what bounds a source's share of the log files); every event is still written or
// counted. Twenty quiet minutes give the spare lines back.
TEST(SiteLimit, AFloodThatGoesOnIsThinnedToOneLineInTwentySeconds) {
  LimitedLog limited;
  const auto& sink = limited.sink;
  ManualClock& clock = limited.clock;
  uint64_t events = 0;
  const auto flooded = [&events] {
    ++events;
    KV_WARN("t", "long flood", log::field("n", 1));
  };
  const auto lines = [&] { return sink->lines().size(); };
  // `per_second` events a second for `span` of the manual clock.
  const auto flood_for = [&](std::chrono::seconds span, int per_second) {
    for (int64_t i = 0; i < span.count() * per_second; ++i) {
      flooded();
      clock.advance(std::chrono::milliseconds(1000) / per_second);
    }
  };
  const auto held_in_lines = [&] {
    uint64_t n = 0;
    for (const auto& l : sink->lines())
      if (const auto at = l.find(" held_back="); at != std::string::npos) n += std::stoull(l.substr(at + 11));
    return n;
  };
  // A flood of `span` from a place with all its budget: the spare lines and one every twenty
  // seconds, at most.
  const auto spare_bound = [](std::chrono::seconds span) {
    return log::kSiteSpare + static_cast<size_t>(span / log::kSiteSpareEvery) + 1;
  };

  // One event a second: the place's summary of a flood. Every one is written while the
  // spare lines last (some 63 s), then one in twenty.
  flood_for(std::chrono::seconds(60), 1);
  EXPECT_EQ(lines(), 60u) << "a line a second for the first minute";
  flood_for(std::chrono::seconds(40), 1);
  EXPECT_LE(lines(), spare_bound(std::chrono::seconds(100)));
  EXPECT_GE(lines(), spare_bound(std::chrono::seconds(100)) - 2);
  const size_t at_100s = lines();
  flood_for(std::chrono::seconds(200), 10);
  EXPECT_GE(lines() - at_100s, 9u) << "one every twenty seconds";
  EXPECT_LE(lines() - at_100s, 11u);

  // A whole day of it.
  flood_for(std::chrono::hours(24) - std::chrono::seconds(300), 10);
  const size_t day = spare_bound(std::chrono::hours(24));
  std::printf("[ day      ] one place flooded for a day: %zu lines (bound %zu)\n", lines(), day);
  EXPECT_LE(lines(), day);
  EXPECT_GE(lines(), day - 5);
  // Every event written or held back, and what was held back is carried by the lines but
  // for the events since the last one (twenty seconds of them at most).
  const uint64_t held = log::held_back_total_for_tests();
  EXPECT_EQ(lines() + held, events);
  EXPECT_LE(held - held_in_lines(), 200u);

  // Quiet for twenty minutes: the burst again, and a line a second after it.
  clock.advance(log::kSiteSpareEvery * log::kSiteSpare);
  const size_t before = lines();
  for (uint32_t i = 0; i < log::kSiteBurst; ++i) flooded();
  EXPECT_EQ(lines() - before, log::kSiteBurst);
  flood_for(std::chrono::seconds(10), 10);
  EXPECT_GE(lines() - before, log::kSiteBurst + 9);
  EXPECT_LE(lines() - before, log::kSiteBurst + 11);
}

// Threads writing from one place at once: the place lets through no more than its budget,
// and every line is either written or counted.
TEST(SiteLimit, ThreadsShareOnePlacesBudget) {
  LimitedLog limited;
  const auto& sink = limited.sink;
  constexpr int kThreads = 4;
  constexpr int kEach = 5'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) KV_INFO("t", "shared place");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->lines().size(), log::kSiteBurst);
  EXPECT_EQ(log::held_back_total_for_tests(), uint64_t{kThreads} * kEach - log::kSiteBurst);
}

class FileWriter : public MachineTest {};

TEST_F(FileWriter, FullQueueDropsNewLinesAndShutdownFlushesTheRest) {
  auto f = win::create_file("C:\\w.log", win::FILE_APPEND_DATA, 7, win::OPEN_ALWAYS);
  ASSERT_TRUE(f.ok());
  auto sink = std::make_shared<log::NonBlockingFileSink>(std::move(f).value(), 3);
  sink->pause_for_tests(true);
  std::vector<log::Field> none;
  for (int i = 0; i < 5; ++i) {
    const std::string msg = "line " + std::to_string(i);
    log::Record r{std::chrono::system_clock::now(), log::Level::Info, "t", msg, &none};
    sink->write(r);  // never blocks, even while the writer is held
  }
  EXPECT_EQ(sink->dropped(), 2u);
  sink->shutdown();
  log::Record late{std::chrono::system_clock::now(), log::Level::Info, "t", "late", &none};
  sink->write(late);
  const std::string content = test::read_host_file(root_ / "drive_c/w.log");
  EXPECT_NE(content.find("t: line 0\n"), std::string::npos);
  EXPECT_NE(content.find("t: line 2\n"), std::string::npos);
  EXPECT_EQ(content.find("line 3"), std::string::npos);
  EXPECT_EQ(content.find("late"), std::string::npos);
  std::regex line_re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO t: line \d$)");
  size_t count = 0;
  for (size_t pos = 0; pos < content.size();) {
    const size_t nl = content.find('\n', pos);
    EXPECT_TRUE(std::regex_match(content.substr(pos, nl - pos), line_re)) << content.substr(pos, nl - pos);
    pos = nl + 1;
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

// A roll that another account holds keeps the writer waiting up to the roll's deadline. A
// shutdown that comes meanwhile waits for that wait to end and for the lines to go on into
// the current file, however short its own deadline: the writer is not held, and no line is
// lost. (A shutdown that took the bounded wait for a held writer lost the lines.)
TEST_F(FileWriter, AShutdownDuringAHeldRollWaitsForItsDeadlineAndLosesNoLine) {
  auto f = win::create_file("C:\\r.log", win::FILE_APPEND_DATA, 7, win::OPEN_ALWAYS);
  ASSERT_TRUE(f.ok());
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::atomic<int> rolls_entered{0};
  log::LogFileRoll roll;
  roll.cap = 64;
  roll.deadline = std::chrono::milliseconds(1500);
  roll.roll = [&, released](win::File current, bool* rolled) {
    ++rolls_entered;
    released.wait();  // held, as a rename on another account's oplock is
    *rolled = false;
    return current;
  };
  auto sink = std::make_shared<log::NonBlockingFileSink>(std::move(f).value(), 1000, std::move(roll));
  std::vector<log::Field> none;
  constexpr int kLines = 20;
  for (int i = 0; i < kLines; ++i) {
    const std::string msg = "line " + std::to_string(i);
    sink->write(log::Record{std::chrono::system_clock::now(), log::Level::Info, "t", msg, &none});
  }
  ASSERT_TRUE(test::eventually([&] { return rolls_entered.load() == 1; }));
  sink->shutdown(std::chrono::milliseconds(200));
  const std::string content = test::read_host_file(root_ / "drive_c/r.log");
  for (int i = 0; i < kLines; ++i)
    EXPECT_NE(content.find("t: line " + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << content;
  let_go.set_value();
}

// Colour goes to a terminal only, and not even there when NO_COLOR asks for none; a pipe
// or a file (an operator's `| less` or `> out.txt`) gets plain text.
TEST(LogColour, OnlyOnATerminal) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);

  const char* was = std::getenv("NO_COLOR");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  struct Row {
    const char* what;
    int fd;
    const char* no_color;  // null: unset
    bool colour;
  };
  const Row rows[] = {
      {"terminal", terminal, nullptr, true}, {"terminal, NO_COLOR empty", terminal, "", true},
      {"terminal, NO_COLOR=1", terminal, "1", false}, {"pipe", pipe_fds[1], nullptr, false},
      {"file", ::fileno(file), nullptr, false}, {"closed descriptor", 1000, nullptr, false},
  };
  for (const auto& row : rows) {
    if (row.no_color) ::setenv("NO_COLOR", row.no_color, 1);
    else ::unsetenv("NO_COLOR");
    EXPECT_EQ(log::colour_for(row.fd), row.colour) << row.what;
  }
  if (saved) ::setenv("NO_COLOR", saved->c_str(), 1);
  else ::unsetenv("NO_COLOR");
  ::close(terminal);
  ::close(master);
  std::fclose(file);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace kv
