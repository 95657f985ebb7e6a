/*
 * Registers the built-in COM classes and the built-in transforms, each group once per process,
 * however many threads call in at the same time.
 */
#include "platform/win/mf_builtin.hpp"

#include <mutex>

namespace kv::winsim {

void ensure_builtin_com_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_aac_encoder_class();
    register_mmdevice_enumerator_class();
  });
}

void ensure_builtin_mfts() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_aac_encoder_mft();
    register_hardware_h264_mfts();
    register_software_h264_mft();
  });
}

}  // namespace kv::winsim
