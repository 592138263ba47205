// ChipLinkTest: a test fixture that opens the engine's device link on a
// ScriptedDevice standing on the simulated bus, with the engine's register
// shadow and chip state reset to their start-up values, and the device's
// trace cleared once the link is open. Header-only.
#pragma once

#include "chip_init.h"
#include "engine_clock.h"
#include "protocol.h"
#include "scripted_device.h"
#include "usb_sim_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace kttest {

// The module-wide state of the chip set-up as the process starts.
inline void resetChipEngineState()
{
    std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
    gChipState = ChipState{};
    gBaseDpi = 1200;
    gPixelDivisor = 0;
    gLineTicks = 0;
}

// FNV-1a over the (register low byte, value) pairs of a write list.
inline uint32_t fnv1aPairs(const std::vector<RegisterWrite>& writes)
{
    uint32_t h = 0x811C9DC5u;
    for (const RegisterWrite& w : writes) {
        for (uint8_t b : {uint8_t(w.reg & 0xFF), w.value}) {
            h ^= b;
            h *= 0x01000193u;
        }
    }
    return h;
}

// Little-endian 16-bit words of a memory write.
inline std::vector<uint16_t> le16Words(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> words(bytes.size() / 2);
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return words;
}

class ChipLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetChipEngineState();
        ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
        dev->clearTrace();
    }
    void TearDown() override
    {
        closeDeviceLink();
        resetChipEngineState();
    }

    // Sets a shadow entry as if the engine had written it before.
    static void setShadow(uint16_t reg, uint8_t value) { gRegisterShadow.entries[reg].value = value; }

    VirtualClock clock;
    ScopedEngineClock useClock{clock};
    std::shared_ptr<ScriptedDevice> dev = std::make_shared<ScriptedDevice>();
    usbsim::ScopedSimDevice attached{dev};
};

} // namespace kttest
