/*
 * Keeps two stores for the simulated audio device: settings in a JSON file shared between
 * processes, and in-memory records of what this process's engine did. A setter checks its
 * arguments, then rewrites the file through update(), which makes the next audio_settings() read
 * it again; otherwise audio_settings() answers from a cached copy. The record_audio_* functions
 * add to the second store, and the log and count getters return copies of it. Each store has its
 * own mutex, so recording a packet does not wait for file access.
 */
#include "platform/sim/sim_audio.hpp"

#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/sim/bounded_record.hpp"
#include "platform/sim/machine_file.hpp"
#include "platform/sim/sim_audio_engine.hpp"
#include "platform/sim/winsim.hpp"

namespace kv::winsim {

namespace fs = std::filesystem;

namespace {

fs::path audio_file() { return root() / "audio.json"; }

// `mu` guards the stamp and the settings together, and update() also holds it across its whole
// read, change and replace.
struct Cache {
  std::mutex mu;
  FileStamp stamp;
  AudioSettings settings;
};

Cache& cache() {
  static Cache* c = new Cache;  // read by threads that may outlive main
  return *c;
}

const char* mode_text(QpcPositionMode m) {
  switch (m) {
    case QpcPositionMode::zero: return "zero";
    case QpcPositionMode::timestamp_error: return "error";
    default: return "normal";
  }
}

// Starts from the defaults and overrides a field only when its key is present with the right JSON
// type. "mix_rate": "44100" is a string, so the rate stays 48000.
AudioSettings from_json(const nlohmann::json& j) {
  AudioSettings s;
  s.endpoint_id = kDefaultAudioEndpointId;
  if (!j.is_object()) return s;
  // The type behind `out` picks the conversion, so one helper serves the double and the integer
  // fields.
  auto num = [&](const char* k, auto* out) {
    auto it = j.find(k);
    if (it != j.end() && it->is_number()) *out = it->get<std::remove_pointer_t<decltype(out)>>();
  };
  num("tone_hz", &s.tone_hz);
  num("tone_amplitude", &s.tone_amplitude);
  num("device_generation", &s.device_generation);
  num("mix_rate", &s.mix_rate);
  num("mix_channels", &s.mix_channels);
  num("mix_bits", &s.mix_bits);
  num("aac_user_data_bytes", &s.aac_user_data_bytes);
  if (auto it = j.find("silence"); it != j.end() && it->is_boolean()) s.silence = it->get<bool>();
  if (auto it = j.find("aac_refuse_input_first"); it != j.end() && it->is_boolean())
    s.aac_refuse_input_first = it->get<bool>();
  if (auto it = j.find("endpoint_id"); it != j.end() && it->is_string()) s.endpoint_id = it->get<std::string>();
  if (auto it = j.find("qpc_position"); it != j.end() && it->is_string())
    s.qpc_position = parse_qpc_position_mode(it->get<std::string>()).value_or(QpcPositionMode::normal);
  return s;
}

// Parsing runs without exceptions: a missing, empty or malformed file gives a value that is not an
// object and so becomes {}. Callers can index the result without a check.
nlohmann::json read_json() {
  auto j = nlohmann::json::parse(read_machine_file(audio_file()).value_or(""), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Changes the settings file under the cache's lock, so two writers of this process do not
// lose each other's change.
template <class F>
Status update(F&& change) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  // Reads the file, not the cached settings, so keys that AudioSettings does not hold, such as
  // endpoint_serial, and changes made by other processes survive the rewrite.
  nlohmann::json j = read_json();
  change(j);
  KV_TRY(replace_machine_file(audio_file(), j.dump(2) + "\n"));
  // Makes the next audio_settings() read the file even if its inode, size and modification time
  // look unchanged.
  c.stamp.invalidate();
  return ok();
}

}  // namespace

std::optional<QpcPositionMode> parse_qpc_position_mode(std::string_view text) {
  if (text == "normal") return QpcPositionMode::normal;
  if (text == "zero") return QpcPositionMode::zero;
  if (text == "error") return QpcPositionMode::timestamp_error;
  return std::nullopt;
}

// Costs one stat while the file stays the same. The result is a copy, so a caller keeps consistent
// settings while another thread reloads.
AudioSettings audio_settings() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  bool exists = false;
  // A missing file still goes through from_json, because that fills in the default endpoint id; a
  // plain AudioSettings has an empty id, which means no render device.
  if (c.stamp.changed(audio_file().string(), &exists))
    c.settings = from_json(exists ? read_json() : nlohmann::json::object());
  return c.settings;
}

Status set_audio_tone(double hz, double amplitude) {
  // Written as a negated range so that NaN, for which each comparison is false, is refused too.
  if (!(hz > 0 && hz <= 100000)) return Error("the tone frequency must lie in (0, 100000] Hz");
  if (!(amplitude >= 0 && amplitude <= 1)) return Error("the tone amplitude must lie in [0, 1]");
  return update([&](nlohmann::json& j) {
    j["tone_hz"] = hz;
    j["tone_amplitude"] = amplitude;
  });
}

Status set_audio_silence(bool on) {
  return update([&](nlohmann::json& j) { j["silence"] = on; });
}

Status lose_audio_device() {
  return update([&](nlohmann::json& j) {
    // A missing or unsuitable value counts as 0, so the first loss writes 1.
    const uint64_t g = j.contains("device_generation") && j["device_generation"].is_number_unsigned()
                           ? j["device_generation"].get<uint64_t>()
                           : 0;
    j["device_generation"] = g + 1;
  });
}

Result<std::string> switch_audio_endpoint(std::optional<std::string> id) {
  std::string chosen;
  auto st = update([&](nlohmann::json& j) {
    // A missing serial counts as 1, the number that ends the default endpoint's id, so the first
    // switch gets 2. The serial also moves on when the caller names the id: after one named
    // switch, the next generated id ends in 3.
    const uint64_t serial = (j.contains("endpoint_serial") && j["endpoint_serial"].is_number_unsigned()
                                 ? j["endpoint_serial"].get<uint64_t>()
                                 : 1) +
                            1;
    if (id) {
      chosen = *id;
    } else {
      char buf[80];
      std::snprintf(buf, sizeof buf, "{0.0.0.00000000}.{6f1d5c4e-2a7b-4c3d-9e8f-%012llx}",
                    static_cast<unsigned long long>(serial));
      chosen = buf;
    }
    j["endpoint_serial"] = serial;
    j["endpoint_id"] = chosen;
  });
  if (!st.ok()) return std::move(st).error();
  return chosen;
}

Status set_audio_mix_format(uint32_t rate, uint16_t channels, uint16_t bits) {
  if (rate < 8000 || rate > 384000) return Error("the mix rate must lie in 8000..384000 Hz");
  if (channels < 1 || channels > 8) return Error("the mix format must have 1 to 8 channels");
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return Error("the mix format must have 8, 16, 24 or 32 bits");
  return update([&](nlohmann::json& j) {
    j["mix_rate"] = rate;
    j["mix_channels"] = channels;
    j["mix_bits"] = bits;
  });
}

Status set_audio_qpc_position_mode(QpcPositionMode mode) {
  return update([&](nlohmann::json& j) { j["qpc_position"] = mode_text(mode); });
}

Status set_aac_refuse_input_first(bool refuse) {
  return update([&](nlohmann::json& j) { j["aac_refuse_input_first"] = refuse; });
}

Status set_aac_user_data_bytes(uint32_t bytes) {
  if (bytes > 14) return Error("the AAC user data is at most 14 bytes");
  return update([&](nlohmann::json& j) { j["aac_user_data_bytes"] = bytes; });
}

// ---- Records.

namespace {
struct Records {
  std::mutex mu;
  BoundedRecord<AudioPacketRecord> packets{kAudioPacketRecordCap};
  BoundedRecord<AudioClientInitRecord> inits{kAudioClientInitRecordCap};
  AudioEngineCounts counts;
};
Records& records() {
  static Records* r = new Records;
  return *r;
}
}  // namespace

// The log is capped but the count is not: after 20000 packets the log holds 16384 entries and
// get_buffer says 20000.
void record_audio_packet(const AudioPacketRecord& r) {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  rec.packets.push(r);
  ++rec.counts.get_buffer;
}

void record_audio_empty_buffer() {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  ++rec.counts.get_buffer;
  ++rec.counts.empty_buffers;
}

void record_audio_release() {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  ++rec.counts.release_buffer;
}

void record_audio_client_init(AudioClientInitRecord r) {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  rec.inits.push(std::move(r));
}

void record_audio_client_alive(int delta) {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  rec.counts.open_clients += delta;
}

std::vector<AudioPacketRecord> audio_packet_log() {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  return rec.packets.entries();
}

std::vector<AudioClientInitRecord> audio_client_inits() {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  return rec.inits.entries();
}

AudioEngineCounts audio_engine_counts() {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  return rec.counts;
}

void reset_audio_records() {
  auto& rec = records();
  std::lock_guard lock(rec.mu);
  rec.packets.clear();
  rec.inits.clear();
  // Clients open now will still report their closing later. With two open, zeroing this count
  // would leave it at -2 once both are gone.
  const int64_t open = rec.counts.open_clients;
  rec.counts = {};
  rec.counts.open_clients = open;
}

}  // namespace kv::winsim
