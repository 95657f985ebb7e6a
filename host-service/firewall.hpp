// The inbound firewall rules that let viewers on the LAN reach the service directly. Every
// change goes through the system's netsh; neither operation fails: each step is logged and
// the outcome printed for the operator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::service {

struct FirewallRule {
  std::string_view name;
  std::string_view protocol;
};

inline constexpr FirewallRule kFirewallRules[] = {
    {"Kelvara Remote Login Host (TCP-In)", "TCP"},
    {"Kelvara Remote Login Host (UDP-In)", "UDP"},
};

inline constexpr std::string_view kFirewallRuleDescription =
    "Allows Kelvara Remote Login Host to accept direct connections from Kelvara viewers on this network. Without "
    "this rule every session is forced through the Kelvara relay.";

inline constexpr std::string_view kFirewallTarget = "kelvara_host_service::firewall";

// The netsh arguments of each step.
std::vector<std::string> build_netsh_delete_rule_command(std::string_view rule_name);
std::vector<std::string> build_netsh_add_rule_command(const FirewallRule& rule, std::string_view program);
std::vector<std::string> build_netsh_show_rule_command(std::string_view rule_name);
std::vector<std::string> build_netsh_delete_program_rules_command(std::string_view program);

// Replaces both rules with fresh ones bound to `program` and reads each back; how many
// were confirmed present (0, 1 or 2).
unsigned ensure_firewall_rules(std::string_view program);

// Deletes the desktop app's prompt-created rules, then both of the service's rules.
void remove_firewall_rules();

}  // namespace kv::service
