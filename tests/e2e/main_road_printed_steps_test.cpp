// `make run` as a new user meets it: scripts/run-console.sh starts the host in the test's
// network namespace and prints the steps to try it; each step's lines are run exactly as
// printed, in order, in a folder of the test's own (the export of step 0 before each), and
// each step's outcome is checked where the host leaves it: the input it injected, the
// clipboard, the pulled file.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <sstream>

#include "platform/sim/sim_input.hpp"
#include "platform/win/clipboard.hpp"
#include "platform/sim/winsim_clipboard.hpp"
#include "platform/sim/winsim_net.hpp"
#include "platform/sim/winsim_scm.hpp"
#include "tests/e2e/main_road_fixture.hpp"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// The printed steps: the indented lines after the "steps:" line, each "# N. ..." comment
// starting step N, up to the first line after them that is not indented.
std::map<int, std::string> printed_steps(const std::vector<std::string>& lines) {
  std::map<int, std::string> steps;
  bool in_steps = false;
  int current = -1;
  for (const auto& l : lines) {
    if (l.rfind("steps:", 0) == 0) {
      in_steps = true;
      continue;
    }
    if (in_steps && current >= 0 && l.rfind("  ", 0) != 0) in_steps = false;
    if (!in_steps || l.rfind("  ", 0) != 0) continue;
    const std::string text = l.substr(2);
    if (text.rfind("# ", 0) == 0 && text.size() > 2 && std::isdigit(static_cast<unsigned char>(text[2]))) {
      current = std::stoi(text.substr(2));
      continue;
    }
    if (current >= 0) steps[current] += text + "\n";
  }
  return steps;
}

// The indented lines after the first line that starts with `heading`, once the heading's
// own lines (not indented) are over.
std::vector<std::string> indented_after(const std::vector<std::string>& lines, const std::string& heading) {
  std::vector<std::string> out;
  bool found = false;
  for (const auto& l : lines) {
    if (!found) {
      found = l.rfind(heading, 0) == 0;
      continue;
    }
    if (l.rfind("  ", 0) == 0) out.push_back(l.substr(2));
    else if (!out.empty()) break;
  }
  return out;
}

// The README's commands that drive the simulated machine from any shell: its indented lines
// that name the machine and run build/platform/winsim.
std::vector<std::string> readme_winsim_lines() {
  std::vector<std::string> out;
  std::istringstream in(read_host_file(source_dir() / "README.md"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("    WINSIM_ROOT=", 0) == 0 && l.find("build/platform/winsim") != std::string::npos)
      out.push_back(l.substr(4));
  return out;
}

// The README's indented blocks (runs of lines indented by four spaces), each as a script.
std::vector<std::string> readme_blocks() {
  std::vector<std::string> blocks;
  std::istringstream in(read_host_file(source_dir() / "README.md"));
  bool open = false;
  for (std::string l; std::getline(in, l);) {
    const bool code = l.rfind("    ", 0) == 0;
    if (code && !open) blocks.emplace_back();
    if (code) blocks.back() += l.substr(4) + "\n";
    open = code;
  }
  return blocks;
}

TEST_F(MainRoad, PrintedSteps) {
  // As `make run` does, with the machine this test made (WINSIM_ROOT names it).
  ChildProcess console("exec bash '" + (source_dir() / "scripts/run-console.sh").string() + "' '" +
                       binary_dir().string() + "'");
  std::vector<std::string> printed;
  bool up = false;
  for (auto line = console.read_line(180s); line; line = console.read_line(180s)) {
    printed.push_back(*line);
    if (line->rfind("host is up:", 0) == 0) {
      up = true;
      break;
    }
  }
  std::string all_printed;
  for (const auto& l : printed) all_printed += l + "\n";
  ASSERT_TRUE(up) << all_printed << console.stderr_text() << Lines::tail(helper_log());

  const auto steps = printed_steps(printed);
  ASSERT_EQ(steps.size(), 6u) << all_printed;
  ASSERT_NE(steps.at(0).find("export WINSIM_ROOT="), std::string::npos) << all_printed;
  const std::filesystem::path dir = root_ / "steps";
  std::filesystem::create_directories(dir);
  const auto run_step = [&](int n) {
    write_host_file(dir / ("step-" + std::to_string(n) + ".sh"), steps.at(0) + steps.at(n));
    return run_command("cd '" + dir.string() + "' && timeout -k 10 300 bash -e step-" + std::to_string(n) + ".sh");
  };

  // 1. The pairing round's QR payload.
  auto r = run_step(1);
  ASSERT_EQ(r.status, 0) << steps.at(1) << r.out << r.err;
  EXPECT_EQ(r.err, "") << "the tool left quietly";
  const auto payload = nlohmann::json::parse(read_host_file(dir / "payload.json"), nullptr, false);
  ASSERT_TRUE(payload.is_object()) << read_host_file(dir / "payload.json");
  EXPECT_EQ(payload.value("l", "").rfind(std::string("ws://") + kHostAddress + ":", 0), 0u) << payload.dump();

  // 2. The viewer, built.
  r = run_step(2);
  ASSERT_EQ(r.status, 0) << steps.at(2) << r.out << r.err;
  ASSERT_TRUE(std::filesystem::exists(dir / "ws-viewer"));

  // 3. Paired, watched, typed and clicked: the host injected each event.
  const size_t before = winsim::input_log().size();
  r = run_step(3);
  ASSERT_EQ(r.status, 0) << steps.at(3) << r.out << r.err << Lines::tail(helper_log());
  EXPECT_NE(r.out.find("media-done"), std::string::npos) << r.out;
  std::string acct;
  EXPECT_TRUE(eventually(
      [&] {
        acct = last_line_with(helper_log(), "session input accounting");
        return !acct.empty();
      },
      60s))
      << Lines::tail(helper_log());
  EXPECT_NE(acct.find(" clicks=2 scrolls=0 keys=2 "), std::string::npos) << acct;
  EXPECT_NE(acct.find(" rejected=0"), std::string::npos) << acct;
  EXPECT_GT(winsim::input_log().size(), before);

  // 4. The text is on the host's clipboard (the same viewer: its key was kept).
  r = run_step(4);
  ASSERT_EQ(r.status, 0) << steps.at(4) << r.out << r.err << Lines::tail(helper_log());
  const auto want = winsim::clipboard_text_item("hello from the viewer").bytes;
  EXPECT_TRUE(eventually(
      [&] {
        const auto snap = winsim::clipboard_snapshot();
        const auto* t = snap.find(win::CF_UNICODETEXT);
        return t && t->bytes == want;
      },
      30s))
      << Lines::tail(helper_log());
  EXPECT_EQ(occurrences(helper_log(), "PEER STATIC MISMATCH"), 0u);

  // 5. The pulled file is the one in alice's Documents, byte for byte.
  r = run_step(5);
  ASSERT_EQ(r.status, 0) << steps.at(5) << r.out << r.err << Lines::tail(helper_log());
  const auto sum = run_command("printf 'a file to pull\\n' | sha256sum");
  ASSERT_EQ(sum.status, 0);
  const std::string want_sum = sum.out.substr(0, 64);
  EXPECT_NE(r.out.find(want_sum + "  a.txt"), std::string::npos) << r.out;
  EXPECT_EQ(read_host_file(dir / "a.txt"), "a file to pull\n");

  // What the steps did, and the mDNS switch: the printed lines and the README's, each run
  // verbatim from a shell of its own that names no machine and has a home of its own (an
  // earlier winsim made a machine of its own there). The printed lines run in the steps'
  // folder; the README's in the folder `make run` was started from, here a checkout of
  // links: build/platform (the tools) and build/winsim-root (this test's machine).
  const std::filesystem::path home = root_ / "home", checkout = root_ / "checkout";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(checkout / "build");
  std::filesystem::create_directory_symlink(std::filesystem::path(KV_WINSIM_BIN).parent_path(),
                                            checkout / "build" / "platform");
  std::filesystem::create_directory_symlink(root_, checkout / "build" / "winsim-root");
  auto check_lines = [&](const std::vector<std::string>& lines, const std::filesystem::path& folder) {
    ASSERT_EQ(lines.size(), 3u) << all_printed;
    ASSERT_TRUE(winsim::set_multicast_allowed_on_machine(false).ok());
    std::map<std::string, CommandResult> got;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      const auto script = folder / ("line-" + std::to_string(i) + ".sh");
      write_host_file(script, lines[i] + "\n");
      const auto r = run_command("cd '" + folder.string() + "' && env -u WINSIM_ROOT -u WINSIM_PROCESS_USER "
                                 "-u WINSIM_PROCESS_SESSION HOME='" + home.string() + "' timeout -k 10 120 bash -e '" +
                                 script.string() + "'");
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      for (const char* verb : {"net multicast on", "input log", "clipboard show"})
        if (lines[i].find(verb) != std::string::npos) got[verb] = r;
    }
    ASSERT_EQ(got.size(), 3u) << "each of the three is among the lines";
    EXPECT_TRUE(winsim::multicast_allowed_on_machine()) << "the mDNS line changed another machine";
    EXPECT_NE(got["input log"].out.find("\"type\":\"mouse\""), std::string::npos) << got["input log"].out;
    EXPECT_NE(got["input log"].out.find("\"type\":\"keyboard\""), std::string::npos) << got["input log"].out;
    EXPECT_NE(got["clipboard show"].out.find("hello from the viewer"), std::string::npos) << got["clipboard show"].out;
    EXPECT_FALSE(std::filesystem::exists(home / ".kelvara-winsim")) << "a machine of its own was made";
  };
  {
    SCOPED_TRACE("the printed lines");
    auto lines = indented_after(printed, "what the steps did on the machine");
    for (auto& l : indented_after(printed, "mDNS:")) lines.push_back(std::move(l));
    check_lines(lines, dir);
  }
  {
    SCOPED_TRACE("the README's lines");
    check_lines(readme_winsim_lines(), checkout);
  }

  // The README's service lines, beside the running console host: run verbatim from the
  // checkout in a shell that names no machine, they export the relative machine root the
  // README uses, put a copy of the build on the machine's drive and install the service
  // from it, which runs; the README's line that says whether it runs says so.
  {
    SCOPED_TRACE("the README's service lines");
    std::filesystem::create_directory_symlink(std::filesystem::path(KV_HOST_SERVICE_BIN).parent_path(),
                                              checkout / "build" / "host-service");
    const auto blocks = readme_blocks();
    const auto with = [&](const std::string& text) {
      for (const auto& b : blocks)
        if (b.find(text) != std::string::npos) return b;
      return std::string();
    };
    const std::string install = with("--install\n"), running = with(" interrogate");
    ASSERT_EQ(install.rfind("export WINSIM_ROOT=build/winsim-root\n", 0), 0u) << install;
    ASSERT_NE(running, "");
    const auto run_readme = [&](const std::string& name, const std::string& lines) {
      write_host_file(checkout / name, lines);
      return run_command("cd '" + checkout.string() + "' && env -u WINSIM_ROOT -u WINSIM_PROCESS_USER "
                         "-u WINSIM_PROCESS_SESSION HOME='" + home.string() + "' timeout -k 10 300 bash -e " + name);
    };
    const auto installed = run_readme("install.sh", install);
    EXPECT_EQ(installed.status, 0) << install << installed.out << installed.err;
    EXPECT_NE(installed.out.find("installed and started service KelvaraHostSvc\n"), std::string::npos)
        << installed.out << installed.err;
    const auto svc = winsim::read_service("KelvaraHostSvc");
    ASSERT_TRUE(svc.has_value()) << "no service was registered";
    EXPECT_EQ(svc->state, "running");
    const auto asked = run_readme("running.sh", "export WINSIM_ROOT=build/winsim-root\n" + running);
    EXPECT_EQ(asked.status, 0) << running << asked.out << asked.err;
    EXPECT_FALSE(std::filesystem::exists(home / ".kelvara-winsim")) << "a machine of its own was made";
  }

  // Ctrl+C, as in the terminal that runs `make run`.
  ::kill(-console.pid(), SIGINT);
  EXPECT_TRUE(console.wait(60s).has_value());
}

}  // namespace
}  // namespace kv::test
