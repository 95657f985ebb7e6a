// The simulated classes and transforms the machine has from the start: registered the
// first time CoCreateInstance or MFTEnumEx is called (a static library would drop
// registrations made by static initialisers). The video transforms add their registration
// calls to ensure_builtin_mfts.
#pragma once

namespace kv::winsim {

void ensure_builtin_com_classes();
void ensure_builtin_mfts();

// Registration of each built-in (each defined next to its simulation).
void register_aac_encoder_class();      // CoCreateInstance(CLSID_AACMFTEncoder)
void register_aac_encoder_mft();        // MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER)
void register_hardware_h264_mfts();     // MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER), hardware
void register_software_h264_mft();      // MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER), software
void register_mmdevice_enumerator_class();  // CoCreateInstance(CLSID_MMDeviceEnumerator)

}  // namespace kv::winsim
