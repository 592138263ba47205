// The simulated KT6581's chip behind the registers, driven as bytes on the
// wire: AFE, clocks, memory regions, motor and carriage, lamp.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "engine_clock.h"
#include "sim_wire.h"

using namespace simwire;
using ktsim::Kt6581Device;
using ktsim::Kt6581Options;

namespace {

// A ramp of n counts falling from 65535 to `last`, as the host would build.
std::vector<uint16_t> ramp(int n, uint16_t last)
{
    std::vector<uint16_t> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = uint16_t(std::lround(65535.0 + (double(last) - 65535.0) * i / (n - 1)));
    return v;
}

class SimChip : public ::testing::Test {
protected:
    VirtualClock clock;
    Kt6581Device dev{clock};

    void SetUp() override
    {
        // Clocks as the initialisation leaves them: 48 MHz, divider 12.
        ASSERT_TRUE(writeRegs(dev, {{0x0B, 0x64}, {0x06, 0x10}, {0x14, 0x30}, {0x1C, 0x00}}));
    }

    // A stand-alone feed move as the host programs it: both feed-table
    // copies, the step type, the constant-speed count, direction, fast feed
    // and motor enable, then the trigger.
    void move(const std::vector<uint16_t>& table, int stepCode, uint32_t constant, bool towardHome)
    {
        ASSERT_TRUE(writeWords(dev, 0x1000C000, table));
        ASSERT_TRUE(writeReg16(dev, 0xAE, uint16_t(table.size())));
        ASSERT_TRUE(writeWords(dev, 0x10010000, table));
        ASSERT_TRUE(writeReg16(dev, 0xB0, uint16_t(table.size())));
        ASSERT_TRUE(writeReg(dev, 0xA0, uint8_t(stepCode << 3)));
        ASSERT_TRUE(writeReg24(dev, 0x3D, constant & 0xFFFFF));
        uint8_t r02 = 0x08 | 0x10 | (towardHome ? 0x04 : 0);
        ASSERT_TRUE(writeReg(dev, 0x02, r02));
        ASSERT_TRUE(writeReg(dev, 0x0F, 0xFF));
    }

    // Polls 0x101 until the motor is idle; answers the polls, or -1 past 60 s.
    int waitIdle()
    {
        uint64_t start = clock.nowUs();
        for (int polls = 1;; ++polls) {
            uint32_t s = 0;
            EXPECT_TRUE(readReg(dev, 0x101, 1, s));
            if (!(s & 1))
                return polls;
            if (clock.nowUs() - start > 60'000'000)
                return -1;
        }
    }

    static double rampUs(const std::vector<uint16_t>& t)
    {
        return std::accumulate(t.begin(), t.end(), 0.0) * 0.25;
    }
};

TEST_F(SimChip, AfeLatchesOnLowByteWrite)
{
    ASSERT_TRUE(writeRegs(dev, {{0x51, 0x05}, {0x5D, 0x01}}));
    EXPECT_EQ(dev.afeRegister(5), 0) << "nothing latched before 0x5E";
    ASSERT_TRUE(writeReg(dev, 0x5E, 0x23));
    EXPECT_EQ(dev.afeRegister(5), 0x0123);
    // The eight initialisation pairs, each as one three-pair packet.
    const uint16_t init[8] = {0x68, 0x08, 0x2F, 0x2F, 0x2F, 0, 0, 0};
    for (int n = 0; n < 8; ++n)
        ASSERT_TRUE(writeRegs(dev, {{0x51, uint8_t(n)}, {0x5D, uint8_t(init[n] >> 8)}, {0x5E, uint8_t(init[n])}}));
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(dev.afeRegister(n), init[n]);
    // Low byte before high byte in one packet latches the old high byte.
    ASSERT_TRUE(writeRegs(dev, {{0x51, 7}, {0x5E, 0xFF}, {0x5D, 0x01}}));
    EXPECT_EQ(dev.afeRegister(7), 0x00FF);
    // A selector beyond 7 latches nothing.
    ASSERT_TRUE(writeRegs(dev, {{0x51, 9}, {0x5D, 0}, {0x5E, 0x42}}));
    for (int n = 0; n < 8; ++n)
        EXPECT_NE(dev.afeRegister(n), 0x42);
    // The AFE read path: 0x50 selects, 0x106/0x107 answer.
    ASSERT_TRUE(writeReg(dev, 0x50, 2));
    EXPECT_EQ(reg(dev, 0x106, 2), 0x002Fu);
    ASSERT_TRUE(writeReg(dev, 0x50, 7));
    EXPECT_EQ(reg(dev, 0x106, 2), 0x00FFu);
}

TEST_F(SimChip, TickFollowsClockRegisters)
{
    EXPECT_DOUBLE_EQ(dev.chip().tickUs(), 0.25);
    ASSERT_TRUE(writeReg(dev, 0x06, 0x40));  // divider code 2: 8
    EXPECT_DOUBLE_EQ(dev.chip().tickUs(), 8.0 / 48);
    ASSERT_TRUE(writeRegs(dev, {{0x14, 0x31}, {0x0B, 0x04}}));  // divider 16, 24 MHz
    EXPECT_DOUBLE_EQ(dev.chip().tickUs(), 16.0 / 24);
}

TEST_F(SimChip, ShadingRegionsFollowTheirRegisters)
{
    // Base 2400: areas at 10, 26, 42 (8 KiB units), 128 KiB each.
    ASSERT_TRUE(writeRegs(dev, {{0xD0, 10}, {0xD1, 26}, {0xD2, 42}}));
    std::vector<uint8_t> area(126408, 0x11);
    EXPECT_TRUE(writeMemory(dev, 0x10014000, area));
    EXPECT_TRUE(writeMemory(dev, 0x10034000, area));
    EXPECT_TRUE(writeMemory(dev, 0x10054000, area));
    EXPECT_FALSE(writeMemory(dev, 0x10054000 + 8, std::vector<uint8_t>(131072, 0)))
        << "past the end of area 2";
    EXPECT_FALSE(writeMemory(dev, 0x10034000 - 8, std::vector<uint8_t>(16, 0)))
        << "straddles areas 0 and 1";
    EXPECT_TRUE(dev.allWritesInBounds());
    EXPECT_EQ(dev.refusedHeaders(), 2u);
}

TEST_F(SimChip, TableCopiesComparedOverTheirLengths)
{
    std::vector<uint16_t> t = ramp(28, 1075);
    for (uint32_t a : {0x10000000u, 0x10004000u, 0x10008000u})
        ASSERT_TRUE(writeWords(dev, a, t));
    ASSERT_TRUE(writeRegs(dev, {{0xA4, 0}, {0xA5, 28}, {0xAA, 0}, {0xAB, 28}, {0xAC, 0}, {0xAD, 28}}));
    EXPECT_TRUE(dev.tableCopiesIdentical(true));
    std::vector<uint16_t> u = t;
    u[27] = 1076;
    ASSERT_TRUE(writeWords(dev, 0x10008000, u));
    EXPECT_FALSE(dev.tableCopiesIdentical(true));
    // A length register that disagrees also shows.
    ASSERT_TRUE(writeWords(dev, 0x10008000, t));
    ASSERT_TRUE(writeReg(dev, 0xAD, 24));
    EXPECT_FALSE(dev.tableCopiesIdentical(true));
}

TEST_F(SimChip, CalibrationMoveGoes120StepsForward)
{
    EXPECT_EQ(reg(dev, 0x101) & 0x08, 0x08u) << "home sensor at position 0";
    std::vector<uint16_t> t = ramp(48, 2500);  // 47 ramp counts + the target, step type 2
    uint64_t t0 = clock.nowUs();
    move(t, 1, 144, false);
    EXPECT_EQ(reg(dev, 0x101) & 0x01, 0x01u) << "busy right after the trigger";
    int polls = waitIdle();
    ASSERT_GT(polls, 1);
    double expectUs = 2 * rampUs(t) + 144 * 2500 * 0.25;
    EXPECT_NEAR(double(clock.nowUs() - t0), expectUs, 3000);
    EXPECT_DOUBLE_EQ(dev.carriageSteps(), 120.0);
    EXPECT_EQ(reg(dev, 0x101) & 0x08, 0u) << "away from home";
    ASSERT_EQ(dev.chip().moves().size(), 1u);
    EXPECT_EQ(dev.chip().moves()[0].microsteps, 240u);
    EXPECT_EQ(dev.chip().moves()[0].stepType, 2);
}

TEST_F(SimChip, ParkingComesHomeAndStopsThere)
{
    // Far out first: 12000 steps forward run into the end stop at 17.25
    // inches, past the bottom of the scan area.
    std::vector<uint16_t> park = ramp(360, 526);  // step type 4
    move(park, 2, 47280, false);
    ASSERT_GT(waitIdle(), 0);
    EXPECT_DOUBLE_EQ(dev.carriageSteps(), 17.25 * 600);
    EXPECT_EQ(dev.chip().counters().endStopHits, 1u);
    // Parking: 4 x 12000 microsteps toward home.
    uint64_t t0 = clock.nowUs();
    move(park, 2, 47280, true);
    EXPECT_EQ(dev.chip().moves().back().microsteps, 48000u);
    EXPECT_EQ(dev.chip().moves().back().stepType, 4);
    // Half-way the carriage is on its way.
    clock.advanceUs(2'000'000);
    double mid = dev.carriageSteps();
    EXPECT_GT(mid, 0);
    EXPECT_LT(mid, 10350);
    ASSERT_GT(waitIdle(), 0);
    EXPECT_DOUBLE_EQ(dev.carriageSteps(), 0.0);
    EXPECT_EQ(reg(dev, 0x101) & 0x08, 0x08u);
    // It stopped at home: 10350 of the 12000 steps' time.
    double fullUs = 2 * rampUs(park) + 47280 * 526 * 0.25;
    EXPECT_NEAR(double(clock.nowUs() - t0), fullUs * 10350 / 12000, 20000);
}

TEST_F(SimChip, TriggerNeedsAnEnable)
{
    ASSERT_TRUE(writeRegs(dev, {{0x02, 0x08}, {0x3D, 0}, {0x3E, 0}, {0x3F, 100}}));
    ASSERT_TRUE(writeReg(dev, 0x0F, 0xFF));
    EXPECT_EQ(reg(dev, 0x101) & 1, 0u);
    EXPECT_EQ(dev.chip().counters().ignoredTriggers, 1u);
    EXPECT_TRUE(dev.chip().moves().empty());
    // Writing 0x0F with another value triggers nothing either.
    ASSERT_TRUE(writeRegs(dev, {{0x02, 0x18}, {0x0F, 0x01}}));
    EXPECT_TRUE(dev.chip().moves().empty());
}

TEST_F(SimChip, MoveSurvivesResetAndCloseAndATriggerWhileBusyIsIgnored)
{
    std::vector<uint16_t> t = ramp(48, 2500);
    move(t, 1, 144, false);
    dev.reset();
    dev.close();
    ASSERT_EQ(dev.open(), usbsim::OpenResult::Ok);
    ASSERT_TRUE(writeReg(dev, 0x0F, 0xFF));
    EXPECT_EQ(dev.chip().counters().ignoredTriggers, 1u);
    ASSERT_GT(waitIdle(), 0);
    EXPECT_DOUBLE_EQ(dev.carriageSteps(), 120.0);
}

TEST_F(SimChip, HomeSensorStuckKnob)
{
    Kt6581Options o;
    o.homeSensorStuck = true;
    Kt6581Device stuck(clock, o);
    EXPECT_EQ(reg(stuck, 0x101) & 0x08, 0u);
}

TEST_F(SimChip, LampBitMirroredInLampSensor)
{
    struct Case {
        uint8_t r03;
        bool on;
    } cases[] = {{0x9F, true}, {0x8F, false}, {0x30, true}, {0x20, false}, {0x10, true}};
    for (const Case& c : cases) {
        ASSERT_TRUE(writeReg(dev, 0x03, c.r03));
        EXPECT_EQ((reg(dev, 0x101) & 0x04) != 0, c.on) << std::hex << int(c.r03);
        EXPECT_EQ(dev.lampOn(), c.on);
    }
    Kt6581Options o;
    o.deadLamp = true;
    Kt6581Device dead(clock, o);
    ASSERT_TRUE(writeReg(dead, 0x03, 0x10));
    EXPECT_EQ(reg(dead, 0x101) & 0x04, 0u) << "a dead lamp never reads on";
}

} // namespace
