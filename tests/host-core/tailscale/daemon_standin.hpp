// The local Tailscale daemon for tests: tests/peers/tailscaled_standin.py serving HTTP on
// the daemon's named pipe. The pipe is made by pipe_server_launch as a given account of the
// simulated machine, so the machine's rule for ProtectedPrefix\Administrators decides
// whether the stand-in may serve at all; the Python server then gets the listening socket.
// It answers from a scenario (JSON, replaceable while it runs) and logs every raw request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"

namespace kv::tailscale::test {

struct StandinOptions {
  std::string account = "tsadmin";  // the machine account that runs the stand-in
  bool administrator = true;        // made a member of Administrators first
  unsigned instances = 16;          // pipe instances (the socket's backlog is one less)
  std::string sddl;                 // the pipe's access list; empty: none
  bool accept = true;               // false: never accepts, clients queue in the backlog
};

class DaemonStandin {
 public:
  // Starts it and waits until it serves, or the launcher reports the pipe refused.
  static std::unique_ptr<DaemonStandin> start(const nlohmann::json& scenario, StandinOptions options = {});

  bool serving() const { return serving_; }
  // The Win32 error with which the pipe's creation was refused.
  std::optional<uint32_t> refused() const { return refused_; }
  std::string failure_text() const;

  void set_scenario(const nlohmann::json& scenario);
  // The raw request heads, in the order they came.
  std::vector<std::string> requests() const;
  // Waits (real time) until at least `n` requests came.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Kills it (as a crash would) and waits until its pipe takes no connection.
  void stop();

 private:
  std::filesystem::path dir_;
  kv::test::ChildProcess process_;
  bool serving_ = false;
  std::optional<uint32_t> refused_;
};

// Answers for scenarios.
nlohmann::json json_answer(int status, const nlohmann::json& body);
nlohmann::json text_answer(int status, std::string_view body);
// Exactly these bytes.
nlohmann::json raw_answer(std::string_view bytes);
nlohmann::json hang_answer();

// A status answer body: a running daemon whose node, user id and login are given.
nlohmann::json status_body(std::string_view node_id, uint64_t user_id, std::string_view login,
                           std::string_view backend_state = "Running");
// A whois answer body for an untagged node of the user with one address, 100.100.1.2/32.
nlohmann::json whois_body(std::string_view stable_id, uint64_t user_id, std::string_view login);

// The request head this host sends for a path.
std::string expected_request(std::string_view path);

}  // namespace kv::tailscale::test
