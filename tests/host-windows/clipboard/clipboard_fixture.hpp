// A fresh simulated machine whose clipboard registry gives the host's formats the ids this
// process registered first (each machine root starts with an empty registry, and the host
// registers its names once per process).
#pragma once

#include <gtest/gtest.h>

#include "host-windows/clipboard/windows_clipboard.hpp"
#include "platform/base/utf.hpp"
#include "platform/win/clipboard.hpp"
#include "platform/sim/winsim_clipboard.hpp"
#include "tests/support/testsupport.hpp"

namespace kv::test {

class ClipboardMachine : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The order registered_formats() registers them in.
    const char* names[] = {"PNG", "Kelvara.ClipboardOrigin", "ExcludeClipboardContentFromMonitorProcessing",
                           "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"};
    std::vector<uint32_t> ids;
    for (const char* n : names) {
      const std::u16string units = utf8_to_utf16(n).value();
      ids.push_back(win::RegisterClipboardFormatW(units.c_str()));
    }
    const clipboard::RegisteredFormats& f = clipboard::registered_formats();
    ASSERT_EQ(ids, (std::vector<uint32_t>{f.png, f.origin, f.exclude_monitor, f.history, f.cloud}));
  }

  static std::vector<uint8_t> u32le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
  }
  static std::vector<std::string> names_on_clipboard() {
    std::vector<std::string> out;
    for (const auto& e : winsim::clipboard_snapshot().entries) out.push_back(e.name.empty() ? std::to_string(e.format) : e.name);
    return out;
  }
};

}  // namespace kv::test
