// Chip set-up against the simulated KT6581: the initialisation, AFE, clocks,
// shading and gamma land in the chip where the memory layout says.
#include "chip_init.h"
#include "chip_link_fixture.h"
#include "engine_clock.h"
#include "kt6581_sim.h"
#include "lamp_control.h"
#include "protocol.h"
#include "shading_gamma.h"
#include "usb_sim_bus.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Members are built in declaration order, so the clock is installed as the engine clock and the
// simulated chip is attached to the bus before SetUp opens the device. They are destroyed in
// reverse order after TearDown, so the chip is detached only once the device is closed.
class ChipSetupSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Engine state is cleared before the open, so nothing left by an earlier test reaches the
        // chip.
        kttest::resetChipEngineState();
        ASSERT_TRUE(chipOpenDevice(kScannerVendorID, kScannerProductID));
    }
    void TearDown() override
    {
        // The device is closed while the simulated chip is still attached; the members detach it
        // only after TearDown returns.
        chipCloseDevice();
        kttest::resetChipEngineState();
    }

    // The clock has to come first: ScopedEngineClock and makeKt6581 both take it, and
    // ScopedSimDevice needs the chip that makeKt6581 returns.
    VirtualClock clock;
    ScopedEngineClock useClock{clock};
    std::shared_ptr<ktsim::Kt6581Device> sim = ktsim::makeKt6581(clock);
    usbsim::ScopedSimDevice attached{sim};
};

} // namespace

TEST_F(ChipSetupSimTest, InitialisationShadingAndGammaLandWhereTheLayoutSays)
{
    // The base resolution is set before initialisation, so the register values expected below are
    // those for 600 x 600 requested against a base of 2400.
    gBaseDpi = 2400;
    ASSERT_TRUE(initChipForDpiXY(600, 600));
    EXPECT_EQ(sim->reg(0x32), 0x69);
    EXPECT_EQ(sim->reg(0xA6), 0x00);
    EXPECT_EQ(sim->reg(0xA7), 0xF0);
    EXPECT_EQ(sim->reg(0xD0), 10);
    EXPECT_EQ(sim->reg(0xD1), 26);
    EXPECT_EQ(sim->reg(0xD2), 42);
    const uint16_t afe[8] = {0x68, 0x08, 0x2F, 0x2F, 0x2F, 0, 0, 0};
    for (int n = 0; n < 8; ++n) EXPECT_EQ(sim->afeRegister(n), afe[n]) << n;
    EXPECT_EQ(sim->chip().clockCodes().at(16), 0x0D);
    EXPECT_EQ(sim->chip().clockCodes().at(19), 0x0D);
    // Initialisation alone already writes the curve area at 0x01000400, before uploadGamma runs.
    EXPECT_EQ(sim->memoryWords(0x01000400, 256)[254], 65280);

    ASSERT_TRUE(loadSensorSet(4));
    EXPECT_EQ(sim->afeRegister(1), 0x0A);
    // The three offsets go to AFE registers 5 to 7. Only the first and last are checked, since the
    // middle value is 0.
    ASSERT_TRUE(writeAfeOffset(256, 0, 511));
    EXPECT_EQ(sim->afeRegister(5), 256);
    EXPECT_EQ(sim->afeRegister(7), 511);

    // The calibration's 600 dpi upload: 7776 pixels from start position 6.
    const uint16_t n = 7776;
    // For each channel, white minus dark is 61440, 30720 and 20480. Multiplied by the stored
    // second word (16384, 32768, 49152), each gives 1006632960, so the second word is the same
    // gain scaled by that spread.
    std::vector<uint16_t> white[3], dark[3];
    for (int ch = 0; ch < 3; ++ch) {
        for (uint32_t i = 0; i < n; ++i) {
            dark[ch].push_back(uint16_t(500 + ch));
            white[ch].push_back(uint16_t(500 + ch + 61440 / (ch + 1)));
        }
    }
    ASSERT_TRUE(uploadShadingColour(white[0].data(), white[1].data(), white[2].data(), dark[0].data(),
                                    dark[1].data(), dark[2].data(), n, 6));
    // There is one area per channel, 0x20000 bytes apart. The step 2 * word turns a word index
    // into a byte address.
    const uint32_t areas[3] = {0x10014000, 0x10034000, 0x10054000};
    for (int ch = 0; ch < 3; ++ch) {
        // Pixel i is entry i + 6: word ((i + 6) / 126) x 256 + ((i + 6) mod 126) x 2.
        for (uint32_t i : {0u, 119u, 120u, 7775u}) {
            const uint32_t e = i + 6;
            // Each 256-word block holds 126 two-word entries (252 words). For example, i = 119
            // gives e = 125 and word 250, while i = 120 gives e = 126 and word 256, the start of
            // the next block. i = 7775 gives e = 7781, which is 61 × 126 + 95, so word 15806.
            const uint32_t word = (e / 126) * 256 + (e % 126) * 2;
            const auto pair = sim->memoryWords(areas[ch] + 2 * word, 2);
            EXPECT_EQ(pair[0], 500 + ch) << ch << " " << i;
            EXPECT_EQ(pair[1], 16384 * (ch + 1)) << ch << " " << i;
        }
    }

    // The same curve lands in all three 256-word areas, which are 0x200 bytes apart.
    ASSERT_TRUE(uploadGamma(16));
    for (uint32_t address : {0x01000000u, 0x01000200u, 0x01000400u}) {
        const auto curve = sim->memoryWords(address, 256);
        EXPECT_EQ(curve[0], 2048);
        EXPECT_EQ(curve[127], 42494);
        EXPECT_EQ(curve[255], 65535);
    }
    EXPECT_TRUE(sim->allWritesInBounds());
    EXPECT_EQ(sim->protocolViolations(), 0u);
}

TEST_F(ChipSetupSimTest, LampBitsReachTheLampSensor)
{
    ASSERT_TRUE(initChipDefault());
    // Starting at 9 shows that readLampSensor writes its output on success.
    uint8_t lamp = 9;
    ASSERT_TRUE(setLampBit4(0));
    ASSERT_TRUE(readLampSensor(&lamp));
    EXPECT_EQ(lamp, 0);
    EXPECT_FALSE(sim->lampOn());
    // Bit 5 is cleared before bit 4 is set; with that order the sensor reads 1 and the simulated
    // lamp is on.
    ASSERT_TRUE(setLampBit5(0));
    ASSERT_TRUE(setLampBit4(1));
    ASSERT_TRUE(readLampSensor(&lamp));
    EXPECT_EQ(lamp, 1);
    EXPECT_TRUE(sim->lampOn());
}
