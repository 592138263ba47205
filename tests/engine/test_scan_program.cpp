// Scan programming on the wire: programScan, beginScan, waitForImageData and
// stopScan against a scripted device on the simulated bus. Expected register
// values come from the chip's programming rules (line time and exposures in
// ticks of 0.25 us, pixel range, resolution factor, buffer threshold, motor
// step time), not from re-running the engine's code.
#include "chip_init.h"
#include "chip_link_fixture.h"
#include "line_read.h"
#include "motor.h"
#include "protocol.h"
#include "scan_program.h"
#include "scripted_device.h"
#include "session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

using namespace kttest;

namespace {

// The last value written to each register, from the device's side.
class RegisterImage {
public:
    // Later writes overwrite earlier ones, so the map ends up holding the final state the device
    // would be left in, whatever order the engine wrote in.
    explicit RegisterImage(const std::vector<RegisterWrite>& writes)
    {
        for (const RegisterWrite& w : writes)
            last_[w.reg] = w.value;
    }
    bool written(uint16_t r) const { return last_.count(r) != 0; }
    // A register that was never written reads as 0, so a check for a cleared bit also passes when
    // the register was not sent at all; use written() to tell the two apart.
    uint8_t operator[](uint16_t r) const
    {
        auto it = last_.find(r);
        return it == last_.end() ? 0 : it->second;
    }
    // The high byte sits at the lower register. For example, 0x80 = 0x00 and 0x81 = 0xAF give 175.
    uint32_t u16(uint16_t r) const { return uint32_t((*this)[r]) << 8 | (*this)[r + 1]; }
    // Three consecutive registers, most significant first. For example, 300 lines in 0x25-0x27 is
    // 0x00, 0x01, 0x2C.
    uint32_t u24(uint16_t r) const
    {
        return uint32_t((*this)[r]) << 16 | uint32_t((*this)[r + 1]) << 8 | (*this)[r + 2];
    }

private:
    std::map<uint16_t, uint8_t> last_;
};

// The values a register took, in wire order.
std::vector<uint8_t> historyOf(const std::vector<RegisterWrite>& writes, uint16_t reg)
{
    std::vector<uint8_t> h;
    // Every write counts, repeats included, so a bit that is set and then cleared shows up as two
    // entries in order.
    for (const RegisterWrite& w : writes)
        if (w.reg == reg)
            h.push_back(w.value);
    return h;
}

// Only a write that starts exactly at the address is found, and only the first such write. Returns
// empty when there is none, which callers check before using front() or back().
std::vector<uint16_t> memoryAt(const std::vector<MemoryWrite>& writes, uint32_t address)
{
    for (const MemoryWrite& w : writes)
        if (w.address == address)
            return le16Words(w.bytes);
    return {};
}

// The Part's count of one microstep at speed v (full steps per second).
uint16_t microstepCount(float v, uint32_t multiplier, uint32_t stepType)
{
    // Worked example at 1500 full steps per second, multiplier 1 and step type 2: 1000000 / 1500 =
    // 666.7 us, / 0.25 = 2666.7 ticks, / 2 = 1333.
    const float c = 1000000.0f / v / 0.25f / float(multiplier) / float(stepType);
    // Slow speeds saturate instead of wrapping. For example, 5 steps per second with multiplier 1
    // and step type 2 gives 400000, which is stored as 65535.
    return c >= 65535.0f ? 65535 : uint16_t(c);
}

// A ScriptedDevice that charges 1 ms of virtual time per control transfer
// and lets a test change registers as the reads go by.
class ClockedDevice : public ScriptedDevice {
public:
    // The clock is held by reference and must outlive the device.
    explicit ClockedDevice(VirtualClock& clock) : clock_(clock) {}
    std::function<void(ScriptedDevice&, const usbsim::ControlSetup&)> beforeControl;
    usbsim::TransferStatus control(const usbsim::ControlSetup& setup, uint8_t* data,
                                   uint32_t& transferred) override
    {
        // Each transfer costs virtual time, so a polling loop that watches the engine clock hits
        // its time limit after a bounded number of transfers, about 60000 for a one-minute wait.
        clock_.advanceUs(1000);
        // The hook runs before the base class answers, so a register changed here is what this
        // same transfer reads back.
        if (beforeControl)
            beforeControl(*this, setup);
        return ScriptedDevice::control(setup, data, transferred);
    }

private:
    VirtualClock& clock_;
};

bool isRegisterRead(const Transaction& t, uint16_t reg)
{
    // A read of register 0x101 matches wIndex 0x0122 with bit 8 of wValue set (wValue 0x018E). A
    // read of 0x01 matches wIndex 0x0122 with bit 8 clear.
    return t.type == Transaction::Type::ControlIn && (t.setup.wValue & 0xFF) == 0x8E &&
           (t.setup.wIndex & 0xFF) == 0x22 && (t.setup.wIndex >> 8) == (reg & 0xFF) &&
           ((t.setup.wValue & 0x100) != 0) == ((reg & 0x100) != 0);
}

size_t countReads(const std::vector<Transaction>& trace, uint16_t reg)
{
    size_t n = 0;
    for (const Transaction& t : trace)
        n += isRegisterRead(t, reg) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------
// The five resolutions of the scan set-up, with the record the scan set-up
// fills and the values the chip must receive.

struct Band {
    uint16_t dpi;
    int32_t pixelsPerSegment;
    // Expected pixel end = pixelsPerSegment x baseDpi / dpi / pixelDivisor + 175. For 200 dpi: 864
    // x 6 / 4 + 175 = 1471.
    uint8_t pixelDivisor;
    uint32_t baseDpi;
    uint32_t stepType;      // scan step type at equal resolutions
    // Line times are in ms. The colour time is per sub-line and is a third of the gray time, so a
    // three-sub-line colour line lasts as long as a gray line.
    float lineColour, lineGray;
    float exposure[3];
    // Expected:
    uint32_t pixelEnd;      // registers 0x85-0x87
    // Equals dpi x pixelDivisor in each row: 600 x 4 = 2400, 200 x 4 = 800.
    uint32_t dpiFactor;     // registers 0x2C-0x2D
    uint32_t ticksColour, ticksGray;
    // The gray values are running totals of 0.3, 0.5 and 0.2 of each channel's colour ticks. For
    // 1200 dpi: 1578, then 1578 + 2630 = 4208, then 4208 + 520 = 4728.
    uint32_t expColour[3], expGray[3];  // registers 0x8A, 0x8D, 0x90
    // Equals the gray line ticks x dpi / 600 in each row. For 2400 dpi: 40404 x 4 = 161616.
    uint32_t stepTicks;     // one full step in ticks (colour and gray alike)
    uint32_t multiplier;    // step-timer multiplier
    bool fastProfile;       // the 1000-entry profile
    // Whole ms of sub-lines x line time. Colour 3 x 3.367 and gray 1 x 10.101 both truncate to 10.
    uint32_t settleColourMs, settleGrayMs;
};

// Ticks are ms x 4000. For example, 3.367 ms gives 13468 and 2.62 ms gives 10480.
const Band kBands[] = {
    {2400, 10368, 1, 2400, 8, 3.367f, 10.101f, {2.62f, 2.62f, 2.62f},
     10543, 2400, 13468, 40404, {10480, 10480, 10480}, {3144, 8384, 10480},
     161616, 4, false, 10, 10},
    {1200, 5184, 2, 2400, 2, 1.683f, 5.049f, {1.315f, 1.315f, 0.65f},
     5359, 2400, 6732, 20196, {5260, 5260, 2600}, {1578, 4208, 4728},
     40392, 1, false, 5, 5},
    {600, 2592, 4, 2400, 8, 0.717f, 2.151f, {0.67f, 0.67f, 0.35f},
     2767, 2400, 2868, 8604, {2680, 2680, 1400}, {804, 2144, 2424},
     8604, 1, false, 2, 2},
    {300, 1296, 4, 1200, 4, 0.387f, 1.161f, {0.35f, 0.33f, 0.16f},
     1471, 1200, 1548, 4644, {1400, 1320, 640}, {420, 1080, 1208},
     2322, 1, false, 1, 1},
    {200, 864, 4, 1200, 4, 0.387f, 1.161f, {0.35f, 0.33f, 0.16f},
     1471, 800, 1548, 4644, {1400, 1320, 640}, {420, 1080, 1208},
     1548, 1, true, 1, 1},
};

struct Format {
    bool colour;
    uint8_t bits;
};

const Format kFormats[] = {{true, 8}, {true, 16}, {false, 8}, {false, 16}};

// Colour programs 300 sub-lines into 0x25-0x27 and gray programs 100.
constexpr uint32_t kLines = 100;

ScanParameterRecord scanRecord(const Band& b, const Format& f)
{
    ScanParameterRecord r;
    r.xStart = 0;
    r.yStart = 0;
    r.pixelsPerSegment = b.pixelsPerSegment;
    r.lineCount = kLines;
    r.xDpi = b.dpi;
    r.yDpi = b.dpi;
    // 0 selects colour and 1 selects gray. monoChannel is set for both formats.
    r.colourMode = f.colour ? 0 : 1;
    r.monoChannel = 1;
    r.bitsPerSample = f.bits;
    r.lineTimeMs = f.colour ? b.lineColour : b.lineGray;
    for (int i = 0; i < 3; ++i)
        r.exposureMs[i] = b.exposure[i];
    r.pixelDivisor = b.pixelDivisor;
    // Both flags are checked afterwards through register 0x01 bit 5 and register 0x05 bit 3.
    r.register01Bit5 = 1;
    r.register05Bit3 = 1;
    return r;
}

class ScanProgramTest : public ChipLinkTest {
protected:
    void SetUp() override
    {
        ChipLinkTest::SetUp();
        // gMotorStepType is engine-global, and some tests change it. Restoring it on both sides
        // keeps one test's value from reaching the next.
        gMotorStepType = 2;
    }
    void TearDown() override
    {
        gMotorStepType = 2;
        ChipLinkTest::TearDown();
    }

    // The chip initialisation a scan runs first, at base resolution baseDpi.
    void initChip(uint32_t baseDpi, uint32_t xDpi, uint32_t yDpi)
    {
        // The base resolution has to be set before initialisation, which reads it.
        gBaseDpi = baseDpi;
        ASSERT_TRUE(initChipForDpiXY(int32_t(xDpi), int32_t(yDpi)));
        // Clearing the trace leaves only programScan's own traffic for the checks.
        dev->clearTrace();
    }
};

// ---------------------------------------------------------------------------

TEST_F(ScanProgramTest, ProgramsEveryBandAndFormat)
{
    for (const Band& b : kBands) {
        for (const Format& f : kFormats) {
            SCOPED_TRACE(testing::Message() << b.dpi << " dpi " << (f.colour ? "colour " : "gray ")
                                            << int(f.bits) << " bits");
            // Re-initialising for every combination keeps register writes and chip state from the
            // previous format out of this one's expectations.
            initChip(b.baseDpi, b.dpi, b.dpi);
            gMotorStepType = b.stepType;
            // Only idle time is compared, so the 1 ms per transfer of a clocked device cannot mix
            // in with the settling wait.
            const uint64_t idleBefore = clock.idleUs();
            ASSERT_TRUE(programScan(scanRecord(b, f)));

            const uint32_t subLines = f.colour ? 3 : 1;
            // Colour 8-bit at 2400 dpi: 3 x 10368 x 3 x 8 / 8 = 93312 bytes.
            const uint32_t rawLineBytes = 3 * b.pixelsPerSegment * subLines * f.bits / 8;
            EXPECT_EQ(gRawLineBytes, rawLineBytes);
            EXPECT_EQ(gSubLinesPerLine, subLines);
            EXPECT_EQ(gSixteenBitSamples, f.bits == 16);
            EXPECT_FALSE(gNoMotorScan);
            EXPECT_EQ(gPixelDivisor, b.pixelDivisor);

            const auto writes = dev->registerWrites();
            const RegisterImage reg(writes);
            const auto packets = dev->registerPackets();
            ASSERT_GE(packets.size(), 3u);
            // Sub-line field cleared first, then the line time held at 1 tick.
            EXPECT_EQ(packets[0], (std::vector<RegisterWrite>{{0x0C, 0x00}}));
            EXPECT_EQ(packets[1], (std::vector<RegisterWrite>{{0x7D, 0}, {0x7E, 0}, {0x7F, 1}}));
            EXPECT_EQ(packets.back(), (std::vector<RegisterWrite>{{0x0D, 0x05}}));

            EXPECT_EQ(reg[0x0C] & 0x0F, subLines - 1);
            EXPECT_EQ(historyOf(writes, 0x0C).front(), 0x00);
            // The upper nibble is 0 for colour 8-bit, 4 for colour 16-bit, 2 for gray 8-bit and 6
            // for gray 16-bit: 4 marks 16-bit samples and 2 marks gray.
            EXPECT_EQ(reg[0x04] >> 4, f.colour ? (f.bits == 8 ? 0 : 4) : (f.bits == 8 ? 2 : 6));
            EXPECT_EQ(reg[0x1D] & 0x1F, 0);
            // 175 is both the pixel start and the segment start, and the same offset appears in
            // pixelEnd.
            EXPECT_EQ(reg.u16(0x80), 175u);
            EXPECT_EQ(reg.u24(0x82), 175u);
            EXPECT_EQ(reg.u24(0x85), b.pixelEnd);
            // 2 for base 2400 and 1 for base 1200, held in the top two bits.
            EXPECT_EQ(reg[0x05] >> 6, b.baseDpi == 2400 ? 2 : 1);
            EXPECT_EQ(reg[0x05] & 0x08, 0x08);
            EXPECT_EQ(reg.u16(0x2C), b.dpiFactor);
            EXPECT_EQ(reg.u24(0x25), kLines * subLines);
            EXPECT_EQ(reg.u24(0x7D), f.colour ? b.ticksColour : b.ticksGray);
            const uint32_t* exp = f.colour ? b.expColour : b.expGray;
            // In colour all three values are the plain channel exposures; only gray uses the
            // totals.
            EXPECT_EQ(reg.u24(0x8A), exp[0]);
            EXPECT_EQ(reg.u24(0x8D), exp[1]);
            EXPECT_EQ(reg.u24(0x90), exp[2]);
            EXPECT_EQ(reg[0x60] & 0x04, f.colour ? 0 : 0x04);

            // Motion: register 0x3B fields 1,1,1,1, the step-timer multiplier
            // for the step time, the scan table for the derived speed and the
            // feed table for 1500 full steps per second.
            const auto reg3B = historyOf(writes, 0x3B);
            EXPECT_NE(std::find(reg3B.begin(), reg3B.end(), 0x55), reg3B.end());
            // Only band 2400 needs multiplier 4, for its 161616-tick step.
            EXPECT_EQ(gChipState.stepTimerMultiplier, b.multiplier);
            // For 600 dpi: 4000000 / 8604 = 464.9 full steps per second.
            const float speed = 1000000.0f / 0.25f / float(b.stepTicks);
            const auto memory = dev->memoryWrites();
            const auto scanTable = memoryAt(memory, 0x10000000);
            ASSERT_FALSE(scanTable.empty());
            // The table ends at the scan speed and starts at 5 steps per second, or 15 for the
            // 1000-entry profile.
            EXPECT_EQ(scanTable.back(), microstepCount(speed, b.multiplier, b.stepType));
            EXPECT_EQ(scanTable.front(),
                      microstepCount(b.fastProfile ? 15.0f : 5.0f, b.multiplier, b.stepType));
            // Both copies at the following addresses must equal the first table word for word.
            EXPECT_EQ(memoryAt(memory, 0x10004000), scanTable);
            EXPECT_EQ(memoryAt(memory, 0x10008000), scanTable);
            // The table length goes into 0xA4-0xA5, most significant byte first.
            EXPECT_EQ(reg.u16(0xA4), scanTable.size());
            const auto feedTable = memoryAt(memory, 0x1000C000);
            ASSERT_FALSE(feedTable.empty());
            // The feed table always uses step type 2, whatever the scan's step type.
            EXPECT_EQ(feedTable.back(), microstepCount(1500.0f, b.multiplier, 2));
            EXPECT_EQ(reg[0x02] & 0xF4, 0x10);  // motor on, forward, bits 5 and 6 clear

            // Buffer threshold for the raw line, shading and gamma on.
            const double segmentX = b.baseDpi == 2400 ? 16.0 * 8076 - 4 : 16.0 * 8124 - 4;
            // Threshold = 0.25 x (raw / 2 + segmentX). For colour 8-bit at 600 dpi: 0.25 x (11664
            // + 129212) = 35219.
            EXPECT_EQ(reg.u24(0x28),
                      uint32_t(0.25 * (2 * (rawLineBytes * 0.5 / 2.0) + segmentX)));
            EXPECT_EQ(reg[0x01] & 0xA0, 0xA0);
            EXPECT_EQ(reg[0x06] & 0x0F, 0x08);

            // Closing: the pulse on register 0x08 bit 4 and the settling wait.
            const auto reg08 = historyOf(writes, 0x08);
            ASSERT_GE(reg08.size(), 2u);
            // The next-to-last value sets bit 4 and the last clears it, so the pulse ends low.
            EXPECT_EQ(reg08[reg08.size() - 2] & 0x10, 0x10);
            EXPECT_EQ(reg08.back() & 0x10, 0);
            EXPECT_EQ(reg[0x19] & 0x05, 0x05);
            EXPECT_EQ(reg[0x1E] & 0x05, 0x05);
            EXPECT_EQ(reg[0x1B] & 0x80, 0x80);
            // For 600 dpi colour, 3 x 0.717 ms = 2.151 truncates to 2 ms = 2000 us of idle time.
            EXPECT_EQ(clock.idleUs() - idleBefore,
                      1000ull * (f.colour ? b.settleColourMs : b.settleGrayMs));
            // The scratch space must hold at least one raw line.
            EXPECT_GE(reorderScratchBytes(), rawLineBytes);
        }
    }
}

TEST_F(ScanProgramTest, LineAverageIsCappedAt31)
{
    initChip(2400, 600, 600);
    ScanParameterRecord r = scanRecord(kBands[2], kFormats[0]);
    // noMotor keeps the motion tables out of the program so that only the averaging field is under
    // test.
    r.noMotor = 1;
    r.lineAverage = 40;
    ASSERT_TRUE(programScan(r));
    EXPECT_EQ(RegisterImage(dev->registerWrites())[0x1D] & 0x1F, 31);
    // The stored factor is one more than the register field, so the cap of 31 gives 32.
    EXPECT_EQ(gChipState.lineAverageFactor, 32);
}

TEST_F(ScanProgramTest, GrayExposuresAreRunningTotals)
{
    initChip(2400, 600, 600);
    ScanParameterRecord r = scanRecord(kBands[2], kFormats[2]);
    r.noMotor = 1;
    // 2 ms is 8000 ticks, so the totals are 0.3, 0.8 and 1.0 of 8000.
    r.exposureMs[0] = r.exposureMs[1] = r.exposureMs[2] = 2.0f;
    ASSERT_TRUE(programScan(r));
    const RegisterImage reg(dev->registerWrites());
    EXPECT_EQ(reg.u24(0x8A), 2400u);
    EXPECT_EQ(reg.u24(0x8D), 6400u);
    EXPECT_EQ(reg.u24(0x90), 8000u);
}

TEST_F(ScanProgramTest, ThirdResolutionsUseExactRatios)
{
    // 67 dpi stands for 200/3 dpi, 133 for 400/3: at base 2400 the
    // pixel-range factor is 36 and 18.
    for (auto [dpi, factor] : {std::pair<uint16_t, uint32_t>{67, 36}, {133, 18}}) {
        initChip(2400, 600, 600);
        ScanParameterRecord r = scanRecord(kBands[2], kFormats[0]);
        r.noMotor = 1;
        r.xDpi = dpi;
        r.pixelsPerSegment = 100;
        ASSERT_TRUE(programScan(r));
        // Band 2's pixel divisor of 4 divides the factor. For 67 dpi: 100 x 36 / 4 + 175 = 1075.
        EXPECT_EQ(RegisterImage(dev->registerWrites()).u24(0x85), 100 * factor / 4 + 175);
    }
    EXPECT_FLOAT_EQ(resolutionRatio(2400.0f, 67), 36.0f);
    EXPECT_FLOAT_EQ(resolutionRatio(2400.0f, 133), 18.0f);
    // The ratio follows the base: 600 over 200/3 gives 9, not 600 / 67.
    EXPECT_FLOAT_EQ(resolutionRatio(600.0f, 67), 9.0f);
    EXPECT_FLOAT_EQ(resolutionRatio(2400.0f, 600), 4.0f);
}

TEST_F(ScanProgramTest, NoMotorScanUploadsFourEqualCountsAndStandsStill)
{
    initChip(2400, 600, 600);
    // The trace is cleared again so that the multiplier's own writes are not counted as program
    // traffic.
    ASSERT_TRUE(setStepTimerScale(2));
    dev->clearTrace();
    ScanParameterRecord r = scanRecord(kBands[2], kFormats[0]);
    r.noMotor = 1;
    ASSERT_TRUE(programScan(r));
    EXPECT_TRUE(gNoMotorScan);
    const auto memory = dev->memoryWrites();
    // The no-motor count is the line ticks divided by the multiplier: 2868 / 2.
    const uint16_t v = 2868 / 2;
    for (uint32_t address : {0x10000000u, 0x10004000u, 0x10008000u})
        EXPECT_EQ(memoryAt(memory, address), (std::vector<uint16_t>{v, v, v, v}));
    // No table from a speed profile: nothing but the three scan copies.
    EXPECT_EQ(memory.size(), 3u);
    const RegisterImage reg(dev->registerWrites());
    EXPECT_EQ(reg[0x02] & 0x18, 0);  // motor off, no fast feed
    // The three fields read as counts 1, 0 and 0 with the motor standing still.
    EXPECT_EQ(reg.u24(0x3D), 1u);
    EXPECT_EQ(reg.u24(0xB2), 0u);
    EXPECT_EQ(reg.u24(0xB5), 0u);
}

TEST_F(ScanProgramTest, NoMotorScanBeforeAnyMultiplierTakesOne)
{
    // Without a step-timer multiplier set since start-up the chip runs at 1.
    initChip(2400, 600, 600);
    // Zero here means no multiplier has been written since reset. The counts below then equal the
    // undivided 2868 ticks.
    ASSERT_EQ(gChipState.stepTimerMultiplier, 0);
    ScanParameterRecord r = scanRecord(kBands[2], kFormats[0]);
    r.noMotor = 1;
    ASSERT_TRUE(programScan(r));
    EXPECT_EQ(memoryAt(dev->memoryWrites(), 0x10000000),
              (std::vector<uint16_t>{2868, 2868, 2868, 2868}));
}

TEST_F(ScanProgramTest, NoMotorCountIsCutToSixteenBits)
{
    // 20 ms is 80000 ticks: with multiplier 1 the four counts keep the low
    // 16 bits (80000 - 65536).
    initChip(2400, 600, 600);
    // Multiplier 1 leaves the full 80000 ticks to be truncated, not divided.
    ASSERT_TRUE(setStepTimerScale(1));
    dev->clearTrace();
    ScanParameterRecord r = scanRecord(kBands[2], kFormats[2]);
    r.noMotor = 1;
    r.lineTimeMs = 20.0f;
    ASSERT_TRUE(programScan(r));
    EXPECT_EQ(gLineTicks, 80000u);
    // 80000 - 65536 = 14464, the low 16 bits.
    const uint16_t v = uint16_t(80000 - 65536);
    EXPECT_EQ(memoryAt(dev->memoryWrites(), 0x10000000), (std::vector<uint16_t>{v, v, v, v}));
}

TEST_F(ScanProgramTest, FixedMotorSpeedIgnoresTheLineTime)
{
    const Band& b = kBands[0];  // 2400 dpi: step time 161616 ticks, multiplier 4
    initChip(2400, 2400, 2400);
    // Step type 8 matches band 2400, so the expected count below differs only by speed.
    gMotorStepType = 8;
    ScanParameterRecord r = scanRecord(b, kFormats[0]);
    r.fixedMotorSpeed = 1;
    ASSERT_TRUE(programScan(r));
    // At 2400 dpi the line-derived speed would be 4000000 / 161616 = 24.75 steps per second. The
    // fixed speed 464.9 equals the 600-dpi band's speed instead.
    EXPECT_EQ(memoryAt(dev->memoryWrites(), 0x10000000).back(),
              microstepCount(464.9f, 4, 8));
}

TEST_F(ScanProgramTest, ReuseSetupRunsOnlyTheClosingSteps)
{
    initChip(2400, 600, 600);
    ScanParameterRecord r = scanRecord(kBands[2], kFormats[0]);
    ASSERT_TRUE(programScan(r));
    dev->clearTrace();
    const uint64_t idleBefore = clock.idleUs();
    // With reuse, only the closing registers are written, in the order listed below, with no table
    // upload.
    r.reuseSetup = 1;
    r.lineTimeMs = 4.0f;  // this record's line time: 3 x 4 ms
    ASSERT_TRUE(programScan(r));
    std::vector<uint16_t> regs;
    for (const RegisterWrite& w : dev->registerWrites())
        regs.push_back(w.reg);
    EXPECT_EQ(regs, (std::vector<uint16_t>{0x01, 0x1E, 0x19, 0x1E, 0x08, 0x1B, 0x19, 0x06, 0x0D}));
    EXPECT_TRUE(dev->memoryWrites().empty());
    // The settling wait comes from the new record: 3 sub-lines x 4 ms = 12000 us.
    EXPECT_EQ(clock.idleUs() - idleBefore, 12000u);
}

TEST_F(ScanProgramTest, RefusedRecordsSendNothing)
{
    initChip(2400, 600, 600);
    const ScanParameterRecord good = scanRecord(kBands[2], kFormats[0]);
    struct Case {
        const char* what;
        std::function<void(ScanParameterRecord&)> change;
    };
    // Worked limits: 0x555556 x 3 = 0x1000002, and 0x1000000 is already past 24 bits. 0xAAAAAAAB x
    // 3 wraps in 32 bits to 1, so the check has to catch it before multiplying. 5000 ms is
    // 20000000 ticks and 4200 ms is 16800000, both above 16777215.
    const Case cases[] = {
        {"feeder mode 1", [](ScanParameterRecord& r) { r.feederMode = 1; }},
        {"feeder mode 3 with reuse", [](ScanParameterRecord& r) { r.feederMode = 3; r.reuseSetup = 1; }},
        {"colour lines x 3 past 24 bits", [](ScanParameterRecord& r) { r.lineCount = 0x555556; }},
        {"gray lines past 24 bits", [](ScanParameterRecord& r) { r.colourMode = 1; r.lineCount = 0x1000000; }},
        {"line count near 2^32", [](ScanParameterRecord& r) { r.lineCount = 0xAAAAAAAB; }},
        {"no pixels", [](ScanParameterRecord& r) { r.pixelsPerSegment = 0; }},
        {"negative pixels", [](ScanParameterRecord& r) { r.pixelsPerSegment = -5; }},
        {"12-bit samples", [](ScanParameterRecord& r) { r.bitsPerSample = 12; }},
        {"line time past 24 bits", [](ScanParameterRecord& r) { r.lineTimeMs = 5000.0f; }},
        {"line time NaN-free infinity", [](ScanParameterRecord& r) { r.lineTimeMs = INFINITY; }},
        {"exposure past 24 bits", [](ScanParameterRecord& r) { r.exposureMs[2] = 4200.0f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScanParameterRecord r = good;
        c.change(r);
        dev->clearTrace();
        EXPECT_FALSE(programScan(r));
        // Every refusal happens before the first transfer, so the count stays at zero.
        EXPECT_EQ(dev->transactionCount(), 0u);
    }
    // The largest colour page that fits is accepted.
    ScanParameterRecord r = good;
    // 0x555555 x 3 = 0xFFFFFF, exactly the 24-bit maximum.
    r.lineCount = 0x555555;
    r.noMotor = 1;
    EXPECT_TRUE(programScan(r));
    EXPECT_EQ(RegisterImage(dev->registerWrites()).u24(0x25), 0xFFFFFFu);
}

TEST_F(ScanProgramTest, FailingStepEndsAtOnce)
{
    initChip(2400, 600, 600);
    ScanParameterRecord r = scanRecord(kBands[2], kFormats[0]);
    // The acknowledgement of the very first write is refused.
    dev->failAt(2, Fault::refuseAck());
    EXPECT_FALSE(programScan(r));
    // The first write and its refused acknowledgement are the only two transactions; nothing
    // follows the failure.
    EXPECT_EQ(dev->transactionCount(), 2u);

    // A pixel divisor without a sensor set fails before the set is sent.
    dev->clearTrace();
    // 3 is not one of the divisors used in kBands (1, 2 or 4).
    r.pixelDivisor = 3;
    EXPECT_FALSE(programScan(r));
    for (const RegisterWrite& w : dev->registerWrites())
        EXPECT_NE(w.reg, 0x52) << "sensor set sent";
    // Register 0x0D is the last packet of a finished program, so its absence shows the sequence
    // stopped early.
    EXPECT_EQ(historyOf(dev->registerWrites(), 0x0D).size(), 0u);
}

TEST_F(ScanProgramTest, ZeroResolutionFailsWithoutUndefinedArithmetic)
{
    initChip(2400, 600, 600);
    ScanParameterRecord r = scanRecord(kBands[2], kFormats[0]);
    r.noMotor = 1;
    // A zero x resolution still programs the pixel range, with the factor saturating at 65535,
    // before the failure. Writes are therefore expected even though the call returns false.
    r.xDpi = 0;
    EXPECT_FALSE(programScan(r));
    // The pixel range saturates at 16 bits before the resolution factor
    // refuses the resolution.
    EXPECT_EQ(RegisterImage(dev->registerWrites()).u24(0x85), 65535u / 4 + 175);
}

TEST(ScanArithmetic, SaturatingTruncateKeepsEveryInRangeValue)
{
    // The result truncates toward zero and is clamped to the given maximum. Negative values,
    // negative infinity and NaN give 0.
    EXPECT_EQ(saturatingTruncate(0.0f, 0xFFFF), 0u);
    EXPECT_EQ(saturatingTruncate(0.999f, 0xFFFF), 0u);
    EXPECT_EQ(saturatingTruncate(5183.9f, 0xFFFF), 5183u);
    EXPECT_EQ(saturatingTruncate(65534.99f, 0xFFFF), 65534u);
    EXPECT_EQ(saturatingTruncate(65535.0f, 0xFFFF), 65535u);
    EXPECT_EQ(saturatingTruncate(65536.0f, 0xFFFF), 65535u);
    EXPECT_EQ(saturatingTruncate(1e30f, 0xFFFF), 65535u);
    EXPECT_EQ(saturatingTruncate(INFINITY, 0xFFFF), 65535u);
    EXPECT_EQ(saturatingTruncate(-INFINITY, 0xFFFF), 0u);
    EXPECT_EQ(saturatingTruncate(-3.5f, 0xFFFF), 0u);
    EXPECT_EQ(saturatingTruncate(NAN, 0xFFFF), 0u);
    const uint32_t u32max = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(saturatingTruncate(4294967040.0f, u32max), 4294967040u);  // largest float below 2^32
    EXPECT_EQ(saturatingTruncate(4294967296.0f, u32max), u32max);
    // Each v below 70000 is exact in a float, so v + 0.5 tests truncation rather than rounding,
    // and values past 65535 must clamp.
    for (uint32_t v = 0; v < 70000; v += 7)
        EXPECT_EQ(saturatingTruncate(float(v) + 0.5f, 0xFFFF), std::min<uint32_t>(v, 0xFFFF));
    // The worked line times.
    EXPECT_EQ(msToTicks(0.717f, 0.25f), 2868u);
    EXPECT_EQ(msToTicks(3.367f, 0.25f), 13468u);
    EXPECT_EQ(msToTicks(0.387f, 0.25f), 1548u);
    // A zero tick length saturates to the 32-bit maximum instead of dividing by zero.
    EXPECT_EQ(msToTicks(1.0f, 0.0f), u32max);
    EXPECT_EQ(rawLineBytesFor(10368, 3, 8), 93312u);
    EXPECT_EQ(rawLineBytesFor(0, 3, 8), 0u);
    // A byte count that overflows reports 0, which programScan treats as no pixels.
    EXPECT_EQ(rawLineBytesFor(std::numeric_limits<int32_t>::max(), 3, 16), 0u);
}

// ---------------------------------------------------------------------------
// Start, data wait and stop.

class ScanStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Engine state is reset before the link opens so that no shadow or chip state from an
        // earlier test affects the start sequence.
        resetChipEngineState();
        ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
        // The traffic of opening the link is dropped so that counts start from the call under
        // test.
        dev->clearTrace();
    }
    void TearDown() override { closeDeviceLink(); }

    // Members are built in declaration order, so the clock exists before the engine-clock scope
    // and the device that refer to it.
    VirtualClock clock;
    ScopedEngineClock useClock{clock};
    std::shared_ptr<ClockedDevice> dev = std::make_shared<ClockedDevice>(clock);
    usbsim::ScopedSimDevice attached{dev};
};

TEST_F(ScanStartTest, BeginScanEnablesTriggersAndSeesDataAtOnce)
{
    // Status 0x10 means data is ready, so one status read is enough and the byte count is never
    // read.
    dev->setRegister(0x101, 0x10);
    ASSERT_TRUE(beginScan());
    // The scan-enable write comes first, then the trigger write.
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x01, 0x01}, {0x0F, 0xFF}}));
    const auto trace = dev->trace();
    EXPECT_EQ(countReads(trace, 0x101), 1u);
    EXPECT_EQ(countReads(trace, 0x102), 0u);
}

TEST_F(ScanStartTest, WaitKeepsPollingWhileTheScanRuns)
{
    int reads = 0;
    dev->beforeControl = [&](ScriptedDevice& d, const usbsim::ControlSetup& s) {
        // The hook counts status reads and raises 0x10 before the fifth one is answered, so
        // exactly five reads happen.
        if ((s.wValue & 0xFF) == 0x8E && s.wIndex == 0x0122 && ++reads == 5)
            d.setRegister(0x101, 0x10);
    };
    // 0x40 keeps the wait polling the status register without falling back to the byte count.
    dev->setRegister(0x101, 0x40);
    EXPECT_TRUE(waitForImageData());
    EXPECT_EQ(countReads(dev->trace(), 0x101), 5u);
    EXPECT_EQ(countReads(dev->trace(), 0x102), 0u);
}

TEST_F(ScanStartTest, WaitGivesUpWhenTheScanRunsForAMinute)
{
    dev->setRegister(0x101, 0x40);
    const uint64_t start = clock.nowMs();
    EXPECT_FALSE(waitForImageData());
    // At 1 ms per transfer the wait ends within one poll past 60 s, hence the 59999-60010 window.
    EXPECT_GE(clock.nowMs() - start, 59999u);
    EXPECT_LE(clock.nowMs() - start, 60010u);
    EXPECT_EQ(countReads(dev->trace(), 0x102), 0u);
}

TEST_F(ScanStartTest, WaitWithNeitherBitPollsTheByteCount)
{
    int countReadsSoFar = 0;
    dev->beforeControl = [&](ScriptedDevice& d, const usbsim::ControlSetup& s) {
        // Only reads of register 0x102 (wValue 0x18E, wIndex 0x0222) are counted here. On the
        // third, 0x104 becomes nonzero and the wait succeeds.
        if ((s.wValue & 0x1FF) == 0x18E && s.wIndex == 0x0222 && ++countReadsSoFar == 3)
            d.setRegister(0x104, 0x01);  // 256 bytes buffered
    };
    EXPECT_TRUE(waitForImageData());
    // With neither status bit set, a single status read is followed by byte-count polling only.
    EXPECT_EQ(countReads(dev->trace(), 0x101), 1u);
    EXPECT_EQ(countReads(dev->trace(), 0x102), 3u);

    // Never any data: false after 60 s on the engine clock.
    dev->beforeControl = nullptr;
    dev->setRegister(0x104, 0);
    const uint64_t start = clock.nowMs();
    EXPECT_FALSE(waitForImageData());
    EXPECT_GE(clock.nowMs() - start, 60000u);
    EXPECT_LE(clock.nowMs() - start, 60010u);
}

// The cap of the hardware waits (the fuzz target's seam) ends both waits at
// it; a cap above the limit, or none, leaves the minute.
TEST_F(ScanStartTest, WaitCapEndsBothWaitsAtTheCap)
{
    struct Cap {
        // The cap is set on construction and cleared on destruction, so each row's cap ends with
        // its iteration and does not reach the next row or later tests.
        Cap(uint64_t ms) { setHardwareWaitCapMs(ms); }
        ~Cap() { setHardwareWaitCapMs(0); }
    };
    struct Row {
        const char* what;
        uint8_t status;
        uint64_t capMs, atLeastMs, atMostMs;
    };
    // A cap below 60 s ends the wait at the cap, for both the running scan and the no-data case. A
    // cap above the limit, or 0, leaves the one-minute wait unchanged.
    const Row rows[] = {
        {"scan runs, capped", 0x40, 250, 250, 260},
        {"no data, capped", 0x00, 250, 250, 260},
        {"scan runs, cap above the limit", 0x40, 90000, 59999, 60010},
        {"no data, no cap", 0x00, 0, 60000, 60010},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Cap cap(r.capMs);
        dev->setRegister(0x101, r.status);
        const uint64_t start = clock.nowMs();
        EXPECT_FALSE(waitForImageData());
        EXPECT_GE(clock.nowMs() - start, r.atLeastMs);
        EXPECT_LE(clock.nowMs() - start, r.atMostMs);
    }
}

TEST_F(ScanStartTest, WaitFailsOnAFailedRead)
{
    // A stalled status read fails the wait at once, with no retry.
    dev->failAt(1, Fault::stall());
    EXPECT_FALSE(waitForImageData());
    EXPECT_EQ(dev->transactionCount(), 1u);
    dev->clearTrace();
    // The second transaction is the byte-count read. Its reply without the marker byte is treated
    // as a failure, not as zero bytes.
    dev->failAt(2, Fault::answer({0, 0, 0, 0, 0x00}));  // byte count without its marker
    EXPECT_FALSE(waitForImageData());
    EXPECT_EQ(dev->transactionCount(), 2u);
}

TEST_F(ScanStartTest, BeginScanStopsAtTheFirstFailure)
{
    // The refused acknowledgement stops the sequence before the trigger write.
    dev->failAt(2, Fault::refuseAck());  // scan enable not acknowledged
    EXPECT_FALSE(beginScan());
    EXPECT_EQ(dev->transactionCount(), 2u);
}

TEST_F(ScanStartTest, StopScanOnTheFlatbedIsOneWrite)
{
    // The shadow value is set directly, and stopScan clears bit 0 from it without reading the
    // register: 0xA1 becomes 0xA0.
    gRegisterShadow.entries[0x01].value = 0xA1;
    ASSERT_TRUE(stopScan());
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x01, 0xA0}}));
    EXPECT_EQ(dev->transactionCount(), 2u);  // the write and its acknowledgement
    dev->clearTrace();
    // A refused acknowledgement makes stopScan report failure.
    dev->failAt(2, Fault::refuseAck());
    EXPECT_FALSE(stopScan());
}

} // namespace
