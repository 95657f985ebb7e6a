// The desktop app's files that the host finds by fixed names. The desktop app is installed
// for the interactive user and lies outside this program.
#pragma once

#include <string_view>

namespace kv::service::desktop_app {

// The per-user store: the user's roaming application data folder joined with this name;
// one file per state key, as in the host's own state directory.
inline constexpr std::string_view kPerUserStoreFolder = "app.kelvara.desktop";
// The update state: a JSON object in this file of the per-user store.
inline constexpr std::string_view kUpdateStateFile = "service-update-state";
// The signed service build: this folder of the user's local application data folder holds
// one of the two builds, each with its detached minisign signature beside it.
inline constexpr std::string_view kLocalFolder = "Kelvara Desktop";
inline constexpr std::string_view kSignedBuildNames[] = {"kelvara-host-service-x86_64-pc-windows-msvc.exe",
                                                         "kelvara-host-service.exe"};
inline constexpr std::string_view kSignatureSuffix = ".sig";
// The desktop app's executable: LOCALAPPDATA followed by this text.
inline constexpr std::string_view kExecutableUnderLocalAppData = "\\Kelvara Desktop\\kelvara-desktop.exe";

}  // namespace kv::service::desktop_app
