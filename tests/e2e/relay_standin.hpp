// tests/peers/relay_standin.py serving wss on 127.0.0.1 for the main-road tests, and what
// its log holds.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

class RelayStandin {
 public:
  RelayStandin(const std::filesystem::path& dir, const std::filesystem::path& tls)
      : log_(dir / "relay.jsonl"), commands_(dir / "relay.commands") {
    write_host_file(commands_, "");
    child_ = ChildProcess("exec /usr/bin/python3 -u " + (source_dir() / "tests/peers/relay_standin.py").string() +
                          " serve " + (tls / "server.pem").string() + " " + (tls / "server.key").string() + " " +
                          log_.string() + " " + commands_.string());
    if (const auto line = child_.read_line(); line) port = std::stoi(*line);
  }
  // The log's lines with the event name.
  std::vector<std::string> events(const std::string& event) const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);)
      if (l.find("{\"event\": \"" + event + "\"") == 0) out.push_back(l);
    return out;
  }
  // The registrations (opcode 9) the host sent, each decoded to JSON by python3-msgpack.
  std::vector<nlohmann::json> registrations() const { return frames("09"); }
  // The control frames of one opcode (two hex digits) the host sent, each body decoded to
  // JSON by python3-msgpack.
  std::vector<nlohmann::json> frames(const std::string& opcode_hex) const {
    const auto r = run_command(
        "/usr/bin/python3 -c 'import json,msgpack,sys\n"
        "for e in map(json.loads, open(sys.argv[1])):\n"
        "  if e.get(\"type\") == \"binary\" and e[\"hex\"].startswith(sys.argv[2]):\n"
        "    print(json.dumps(msgpack.unpackb(bytes.fromhex(e[\"hex\"])[8:])))' " +
        log_.string() + " " + opcode_hex);
    std::vector<nlohmann::json> out;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) out.push_back(nlohmann::json::parse(l, nullptr, false));
    return out;
  }
  std::string stderr_text() const { return child_.stderr_text(); }
  // Appends one line to the stand-in's command file (see relay_standin.py).
  void command(const std::string& line) const {
    std::ofstream(commands_, std::ios::app) << line << "\n";
  }

  int port = 0;

 private:
  std::filesystem::path log_;
  std::filesystem::path commands_;
  ChildProcess child_;
};

}  // namespace kv::test
