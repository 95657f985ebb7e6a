// Inside the simulated audio engine: how it adds to the records that sim_audio.hpp reads.
#pragma once

#include "platform/sim/sim_audio.hpp"

namespace kv::winsim {

void record_audio_packet(const AudioPacketRecord& record);
void record_audio_empty_buffer();
void record_audio_release();
void record_audio_client_init(AudioClientInitRecord record);
void record_audio_client_alive(int delta);

}  // namespace kv::winsim
