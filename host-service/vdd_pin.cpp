// The virtual display driver certificate the installer trusts, from the build setting (a
// generated header): read by this file alone and compiled outside the batches, so no other
// file's compile depends on a pin that a test build makes for itself at configure time.
#include "host-service/vdd_install.hpp"
#include "kv_vdd_pin.hpp"

namespace kv::service {

std::string_view pinned_vdd_certificate_sha256() { return KV_VDD_CERT_SHA256; }

}  // namespace kv::service
