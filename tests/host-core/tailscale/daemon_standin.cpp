/*
 * Runs a scripted daemon as a child process and builds the JSON it answers from. start() writes
 * the scenario, empties the request log, launches the child with one shell command and reads its
 * first output line to learn whether it serves or was refused. After that the two sides work
 * through two files in one directory under the simulated machine's root: set_scenario() replaces
 * scenario.json and requests() reads requests.jsonl back. The free functions at the end build
 * scenario entries, answer bodies and the request text to expect.
 */
#include "tests/host-core/tailscale/daemon_standin.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/encoding/base64.hpp"
#include "host-core/tailscale/local_api_client.hpp"
#include "platform/sim/winsim.hpp"
#include "platform/sim/winsim_accounts.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::tailscale::test {

namespace fs = std::filesystem;

namespace {

// Inside single quotes the shell expands nothing, so the quote character alone needs care: it ends
// the string, adds an escaped quote and opens a new string, so a'b becomes 'a'\''b'. Empty input
// gives '', which still counts as an argument.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace

std::unique_ptr<DaemonStandin> DaemonStandin::start(const nlohmann::json& scenario, StandinOptions options) {
  auto standin = std::unique_ptr<DaemonStandin>(new DaemonStandin());
  standin->dir_ = winsim::root() / "tailscaled-standin";
  fs::create_directories(standin->dir_);
  standin->set_scenario(scenario);
  if (options.administrator) (void)winsim::set_administrator(options.account, true);
  const fs::path log = standin->dir_ / "requests.jsonl";
  std::ofstream(log, std::ios::trunc).close();
  const std::string drop =
      options.unix_user.empty()
          ? std::string()
          : "setpriv --reuid=" + shell_quote(options.unix_user) + " --regid=nogroup --clear-groups -- ";
  // exec replaces the shell with the command, so the process held by process_ is not a shell
  // waiting on a child.
  std::string command = "WINSIM_PROCESS_USER=" + shell_quote(options.account) + " exec " + drop +
                        shell_quote(KV_PIPE_SERVER_LAUNCH_BIN) + " " + shell_quote(kTailscaledPipe) + " " +
                        std::to_string(options.instances) + " " +
                        shell_quote(options.sddl.empty() ? std::string("-") : options.sddl) + " /usr/bin/python3 -u " +
                        shell_quote((kv::test::source_dir() / "tests/peers/tailscaled_standin.py").string()) + " 3 " +
                        shell_quote((standin->dir_ / "scenario.json").string()) + " " + shell_quote(log.string()) +
                        (options.accept ? "" : " --no-accept");
  standin->process_ = kv::test::ChildProcess(command);
  // With no line in 20 seconds, or an unknown one, serving() stays false and refused() empty;
  // failure_text() then gives the child's stderr.
  const auto first = standin->process_.read_line(std::chrono::seconds(20));
  if (first && *first == "ready") {
    standin->serving_ = true;
  } else if (first && first->rfind("refused ", 0) == 0) {
    // "refused " is eight characters long, so "refused 5" stores 5.
    standin->refused_ = static_cast<uint32_t>(std::stoul(first->substr(8)));
  }
  return standin;
}

std::string DaemonStandin::failure_text() const { return process_.stderr_text(); }

void DaemonStandin::set_scenario(const nlohmann::json& scenario) {
  const fs::path tmp = dir_ / "scenario.json.tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(tmp, std::ios::trunc) << scenario.dump();
  fs::rename(tmp, dir_ / "scenario.json");  // the stand-in never reads half a scenario
}

// Reads the whole log again on each call. A missing file gives an empty list; a line that is not
// JSON with a text "raw" throws.
std::vector<std::string> DaemonStandin::requests() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line).at("raw").get<std::string>());
  }
  return out;
}

// The count is checked before the deadline, so requests already logged succeed even with a zero
// timeout.
bool DaemonStandin::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (requests().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Gives up silently after 10 seconds if the pipe still takes connections.
void DaemonStandin::stop() {
  process_.stop();
  const std::string path = winsim::host_path(std::string(kTailscaledPipe)).string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    // Any connect error ends the wait, a missing socket file as well as a refused connection.
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (refused) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

nlohmann::json json_answer(int status, const nlohmann::json& body) { return {{"status", status}, {"json", body}}; }

nlohmann::json text_answer(int status, std::string_view body) { return {{"status", status}, {"body", body}}; }

// Base64 lets the bytes be anything: a JSON string must be UTF-8, and dump() throws on one that is
// not.
nlohmann::json raw_answer(std::string_view bytes) {
  return {{"raw_b64", base64_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()})}};
}

nlohmann::json hang_answer() { return {{"hang", true}}; }

// The User map is keyed by the id in decimal, the same id as Self.UserID, so 12345 finds its login
// under "12345".
nlohmann::json status_body(std::string_view node_id, uint64_t user_id, std::string_view login,
                           std::string_view backend_state) {
  return {
      {"Version", "1.58.2"},
      {"BackendState", backend_state},
      {"Self",
       {{"ID", node_id},
        {"HostName", "DESKTOP-KELVARA"},
        {"UserID", user_id},
        {"TailscaleIPs", {"100.64.9.9"}}}},
      {"User", {{std::to_string(user_id), {{"ID", user_id}, {"LoginName", login}, {"DisplayName", "Owner"}}}}},
      {"CurrentTailnet", {{"Name", "example-tailnet"}, {"MagicDNSSuffix", "example-tailnet.ts.net"}}},
  };
}

// Node.User and UserProfile.ID must agree, or read_whois_facts rejects the answer.
nlohmann::json whois_body(std::string_view stable_id, uint64_t user_id, std::string_view login) {
  return {
      {"Node",
       {{"ID", 77},
        {"StableID", stable_id},
        {"Name", "viewer-laptop.example-tailnet.ts.net."},
        {"User", user_id},
        {"Addresses", {"100.100.1.2/32"}},
        {"AllowedIPs", {"100.100.1.2/32"}},
        {"PrimaryRoutes", nullptr},
        {"Tags", nullptr},
        {"Online", true}}},
      {"UserProfile", {{"ID", user_id}, {"LoginName", login}, {"DisplayName", "Owner"}}},
  };
}

std::string expected_request(std::string_view path) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: local-tailscaled.sock\r\nConnection: close\r\nAccept: application/json\r\n\r\n";
}

}  // namespace kv::tailscale::test
