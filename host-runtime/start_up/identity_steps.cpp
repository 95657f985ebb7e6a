// Start-up: the host's identity, the relay URL and the recovery authority the runtime
// waits for.
#include "core/crypto/keypair_store.hpp"
#include "core/recovery/enrollment.hpp"
#include "core/recovery/registration_token.hpp"
#include "core/identity/identity.hpp"
#include "host-runtime/start_up/runtime_state.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/sysinfo.hpp"

namespace kv::runtime::start_up {

namespace {

std::string computer_host_name() {
  char16_t buf[256];
  win::DWORD size = 256;
  // A failed query gives an empty host name, which load_identity accepts without an error.
  if (!win::GetComputerNameExW(win::ComputerNamePhysicalDnsHostname, reinterpret_cast<win::LPWSTR>(buf), &size)) {
    return std::string();
  }
  // On success the call has set size to the length without the terminator, so the view ends at the
  // last real character.
  std::u16string_view name(buf, size);
  if (auto text = utf16_to_utf8(name)) return *text;
  // Lossy: any unpaired surrogate becomes U+FFFD.
  std::string out;
  for (char16_t c : name) out += (c < 0x80) ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// Keypair and device id are both obtained before the identity is touched, so a failure of either
// leaves it as it was; the added context tells which one failed.
Status load_identity(StartContext& c) {
  HostRuntimeState& st = c.st;
  auto keypair = crypto::load_or_create_noise_keypair();
  if (!keypair.ok()) return std::move(keypair).error().context("keypair");
  auto device_id = storage::load_or_create_device_id();
  if (!device_id.ok()) return std::move(device_id).error().context("device id");
  st.identity.device_id = *device_id;
  st.identity.host_name = computer_host_name();
  st.identity.platform = "Windows";
  st.identity.private_key = keypair->private_key;
  st.identity.public_key = keypair->public_key;
  // Must be set before await_recovery_authority, which compares this URL with the stored
  // endpoint's.
  st.relay_url = resolve_relay_url();
  return Status();
}

boost::asio::awaitable<Status> await_recovery_authority(StartContext& c,
                                                        std::optional<RecoveryRenewalSettings>& renewal) {
  HostRuntimeState& st = c.st;
  auto endpoint = recovery::load_recovery_endpoint();
  if (!endpoint.ok()) co_return std::move(endpoint).error();
  // The read succeeded but no endpoint is stored: start-up goes on without renewal, unless the
  // relay is a built-in authority, which needs a local pin.
  if (!*endpoint) {
    if (recovery::is_builtin_relay_authority(st.relay_url)) {
      co_return Error("recovery endpoint requires local pin");
    }
  } else {
    if ((*endpoint)->relay_url != st.relay_url) co_return Error("manual recovery selection does not match pin");
    RecoveryRenewalSettings settings{**endpoint, st.identity};
    // Start-up waits for one full round here, and its failure becomes the result of this step.
    Status round = co_await run_recovery_renewal(settings, c.clock);
    if (!round.ok()) co_return round;
    // Filled only after a good round, so an OK status with renewal left untouched means that no
    // endpoint is stored.
    renewal = std::move(settings);
  }
  co_return Status();
}

}  // namespace kv::runtime::start_up
