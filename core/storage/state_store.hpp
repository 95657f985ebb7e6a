// The state store: one directory per process (the user's own, or the machine-wide one
// once pinned) holding one small file per state key. Every read is a whole-file read and
// every write a whole-file replace by rename; nothing is cached or locked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/utf.hpp"  // trim_white_space: keys read without surrounding white space
#include "platform/win/types.hpp"

namespace kv::win {
class File;  // platform/win/fileapi.hpp
}

namespace kv::storage {

// Log target of the state store's events.
inline constexpr const char* kLogTarget = "kelvara_core::storage";

// The state keys of the host, one file each in the state directory.
namespace keys {
inline constexpr std::string_view kDeviceId = "device-id";
inline constexpr std::string_view kNoisePrivateKey = "noise-private-key";
inline constexpr std::string_view kNoisePublicKey = "noise-public-key";
inline constexpr std::string_view kAgentToken = "agent-token";
inline constexpr std::string_view kPairedClients = "paired-clients";
inline constexpr std::string_view kDeviceProfiles = "device-profiles";
inline constexpr std::string_view kSessionHistory = "session-history";
inline constexpr std::string_view kRelayUrl = "relay-url";
inline constexpr std::string_view kLanPort = "lan-port";
inline constexpr std::string_view kClipboardAutoSync = "clipboard-auto-sync";
inline constexpr std::string_view kViewerClipboardAutoSync = "viewer-clipboard-auto-sync";
inline constexpr std::string_view kClipboardDefaultOnV1 = "clipboard-default-on-v1";
inline constexpr std::string_view kAllowFileTransfer = "allow-file-transfer";
inline constexpr std::string_view kAllowControllerDelete = "allow-controller-delete";
inline constexpr std::string_view kPeerShareStats = "peer-share-stats";
inline constexpr std::string_view kShareConnectionStats = "share-connection-stats";
inline constexpr std::string_view kTailscaleDirect = "tailscale-direct";
inline constexpr std::string_view kTailnetVerifiedPairing = "tailnet-verified-pairing";
inline constexpr std::string_view kStableDesktop = "stable-desktop";
inline constexpr std::string_view kHostExtraRoots = "host-extra-roots";
inline constexpr std::string_view kRecoveryEndpoint = "recovery-endpoint";
inline constexpr std::string_view kRecoveryAuthorityEpoch = "recovery-authority-epoch";
inline constexpr std::string_view kRecoveryAgentToken = "recovery-agent-token";
inline constexpr std::string_view kServiceUpdateState = "service-update-state";
inline constexpr std::string_view kTopologyPreswap = "topology-preswap";
inline constexpr std::string_view kVddLastExtent = "vdd-last-extent";
inline constexpr std::string_view kVirtualDisplay = "virtual-display";
}  // namespace keys

// Whether the error's root is the system's not-found error (file or path not found).
bool is_not_found(const Error& e);

// The state directory of this process, created with its parents when missing: the
// override once set, else the user's roaming application-data folder (".", the current
// directory, when it cannot be resolved) joined with "kelvara-agent". Returns the
// creation's I/O error.
Result<std::string> state_dir();

// Pins the state directory of this process: the first call wins, later calls leave it as
// it is. True when this call set it.
bool set_state_dir_override(std::string dir);
// Tests only: forgets the override so the next test of the process can pin its own.
void clear_state_dir_override_for_tests();

// The machine-wide store: %PROGRAMDATA% (C:\ProgramData when unset)\Kelvara\agent. Not
// created; never fails.
Result<std::string> machine_wide_state_dir();
inline Result<std::string> machine_state_dir() { return machine_wide_state_dir(); }

// Refuses, with "Invalid state key: <key>", the empty key and keys holding "/", "\" or
// two dots in a row.
Status check_state_key(std::string_view key);

// The most bytes read from one key's file, which may lie in a store another account can
// write: the lists that grow with use (the roster, the device profiles, the session
// history, the extra file roots) take the larger cap; every other key is a short text
// (the device id, a key, a token, a switch or a marker: a few dozen bytes each).
inline constexpr uint64_t kMaxStateKeyBytes = 64ull << 10;
inline constexpr uint64_t kMaxStoredListBytes = 16ull << 20;
// The cap of a key's file by its name.
uint64_t state_key_cap(std::string_view key);

// The key's content as UTF-8 text without surrounding white space. An absent key is a
// not-found error; content that is not UTF-8 an invalid-data error; a file over the key's
// cap is refused unread past it, with an error naming the file.
Result<std::string> read_state_key(std::string_view key);

// Replaces the key's content: the bytes go to the sibling ".<key>.tmp", made new (whatever
// held that name, a link included, is deleted first), are flushed to stable storage, and
// the sibling is renamed over the key's file. The sibling stays open from its creation to
// its rename without delete sharing, so a second writer of the key in any process fails
// with ERROR_SHARING_VIOLATION instead of removing it or publishing its half-written
// bytes. On failure the key keeps its previous content and the sibling may stay; the next
// write replaces it.
Status write_state_key(std::string_view key, std::string_view content);

// Creates a new file at the path in place of whatever entry holds the name: the entry is
// deleted first (a link goes as a link, its target untouched) and the file is created only
// if the name is then free, so nothing is ever written through a link planted there. A
// file that another writer creates between the two steps is deleted in turn (a few times
// at most); while that writer holds it without delete sharing, the delete fails with its
// sharing violation.
Result<win::File> create_new_file(std::string_view path, win::DWORD access, win::DWORD share);

// Wall-clock seconds since 1970-01-01 00:00:00 UTC; 0 for a clock before 1970.
uint64_t unix_now_secs();

}  // namespace kv::storage
