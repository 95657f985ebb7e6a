// tests/peers/relay_standin.py serving wss (and the web API's POSTs) on 127.0.0.1 for the
// main-road tests, and what its log holds.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/hosts_file.hpp"
#include "platform/sim/winsim.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/peer_support.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

class RelayStandin {
 public:
  RelayStandin(const std::filesystem::path& dir, const std::filesystem::path& tls)
      : log_(dir / "relay.jsonl"), commands_(dir / "relay.commands"), ca_(tls / "ca.pem") {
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
  // The web API requests the stand-in answered on the relay's host:port, as logged
  // (method, path, headers, body, body_hex, gunzipped).
  std::vector<nlohmann::json> http_requests() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : events("http")) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  std::string stderr_text() const { return child_.stderr_text(); }
  // Appends one line to the stand-in's command file (see relay_standin.py).
  void command(const std::string& line) const {
    std::ofstream(commands_, std::ios::app) << line << "\n";
  }

  // The Go viewer's flags for a leg of session `sid` through this stand-in.
  std::string viewer_leg(const std::string& sid) const {
    return " -url wss://127.0.0.1:" + std::to_string(port) + "/viewer -ca " + ca_.string() + " -session-id " + sid;
  }

  int port = 0;

 private:
  std::filesystem::path log_;
  std::filesystem::path commands_;
  std::filesystem::path ca_;
  ChildProcess child_;
};

// The stand-in as the simulated machine's relay: certificates for relay.klv.invalid made
// under `dir`/tls by a test CA, the machine's hosts file naming 127.0.0.1 for it. The host
// trusts the CA through `host_env` (SSL_CERT_FILE, for the console's environment only) and
// reaches the stand-in at `url`; both are written to the host's start-up choices given.
struct HostRelay {
  HostRelay(const std::filesystem::path& dir, std::optional<std::string>& relay_url_override, std::string& console_env)
      : tls(make_tls(dir / "tls")),
        relay(dir, tls),
        url("wss://relay.klv.invalid:" + std::to_string(relay.port) + "/ws"),
        host_env("SSL_CERT_FILE=" + (tls / "ca.pem").string() + " SSL_CERT_DIR=" + (tls / "empty-cert-dir").string()) {
    relay_url_override = url;
    console_env = host_env;
  }

  std::filesystem::path tls;
  RelayStandin relay;
  std::string url;
  std::string host_env;

 private:
  static std::filesystem::path make_tls(const std::filesystem::path& tls) {
    make_test_certificates(tls, {"relay.klv.invalid"});
    write_host_file(winsim::host_path(net::kHostsFilePath), "127.0.0.1 relay.klv.invalid\n");
    return tls;
  }
};

}  // namespace kv::test
