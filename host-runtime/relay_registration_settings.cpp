/*
 * Fills the registration record by position (device id, host name, platform, version), so the
 * order here must match the fields of RelayRegistrationSettings.
 */
#include "host-runtime/relay_registration_settings.hpp"

#include "host-runtime/host_version.hpp"

namespace kv::runtime {

transport::RelayRegistrationSettings host_relay_registration(std::string device_id, std::string host_name) {
  return {std::move(device_id), std::move(host_name), "Windows", host_version_text()};
}

transport::RelayRegistrationSettings revocation_relay_registration(std::string device_id, std::string host_name) {
  return {std::move(device_id), std::move(host_name), "windows", std::string(kUnregisteredHostVersion)};
}

}  // namespace kv::runtime
