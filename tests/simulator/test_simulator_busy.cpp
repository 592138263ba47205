// When the simulated KT6581 is busy: the busy log's runs, and the bus, motor
// and line intervals the device records on the virtual clock, which the
// scan-time benchmark sets against the time a scan takes.
#include <gtest/gtest.h>

#include <vector>

#include "busy_log.h"
#include "engine_clock.h"
#include "sim_scan.h"

using namespace simwire;
using ktsim::BusyInterval;
using ktsim::BusyLog;
using ktsim::Kt6581Device;

namespace {

std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::vector<BusyInterval>& runs)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const BusyInterval& r : runs)
        out.push_back({r.startUs, r.endUs});
    return out;
}

TEST(BusyLog, IntervalsMergeIntoDisjointRunsInAndOutOfOrder)
{
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    const struct {
        Runs added, runs;
    } cases[] = {
        {{{0, 10}, {10, 20}}, {{0, 20}}},              // touching
        {{{0, 10}, {15, 20}}, {{0, 10}, {15, 20}}},    // apart
        {{{0, 10}, {5, 8}}, {{0, 10}}},                // inside the last
        {{{20, 30}, {0, 5}}, {{0, 5}, {20, 30}}},      // earlier, apart
        {{{20, 30}, {40, 50}, {5, 45}}, {{5, 50}}},    // earlier, bridging two
        {{{20, 30}, {40, 50}, {25, 35}}, {{20, 35}, {40, 50}}},
        {{{10, 10}, {7, 3}}, {}},                      // empty ones are ignored
    };
    for (const auto& c : cases) {
        BusyLog log;
        uint64_t expected = 0;
        for (const auto& [s, e] : c.added)
            log.add(s, e);
        for (const auto& [s, e] : c.runs)
            expected += e - s;
        EXPECT_EQ(pairs(log.runs()), c.runs) << testing::PrintToString(c.added);
        EXPECT_EQ(log.totalUs(), expected) << testing::PrintToString(c.added);
    }
}

TEST(BusyLog, CoverageCountsOverlapsOnceWithinTheWindow)
{
    const std::vector<std::vector<BusyInterval>> lists = {{{0, 10}, {20, 30}}, {{5, 25}}, {}};
    EXPECT_EQ(ktsim::coveredUs(lists, 0, 100), 30u);
    EXPECT_EQ(ktsim::coveredUs(lists, 8, 22), 14u);
    EXPECT_EQ(ktsim::coveredUs(lists, 30, 40), 0u);
    EXPECT_EQ(ktsim::coveredUs({{{0, 10}}, {{40, 50}}}, 0, 100), 20u);
}

class SimBusy : public ::testing::Test {
protected:
    VirtualClock clock;
    Kt6581Device dev{clock, ideal()};
};

// Transfers alone: the bus is busy for all of the time they took, which is
// all the time that passed.
TEST_F(SimBusy, TheBusIsBusyForEveryTransfer)
{
    const uint64_t t0 = clock.nowUs();
    for (int i = 0; i < 10; ++i)
        reg(dev, 0x101);
    ASSERT_TRUE(writeReg(dev, 0x03, 0x00));
    const uint64_t t1 = clock.nowUs();
    const Kt6581Device::Busy busy = dev.busy();
    EXPECT_GT(t1, t0);
    EXPECT_EQ(ktsim::coveredUs({busy.bus}, t0, t1), t1 - t0);
    EXPECT_TRUE(busy.motor.empty());
    EXPECT_TRUE(busy.lines.empty());
}

// A stand-alone move: the motor is busy from the trigger for the move's
// microsteps at their counts, 240 of 1000 ticks for 120 steps at step type 2.
TEST_F(SimBusy, TheMotorIsBusyForAMove)
{
    moveForward(dev, 120);
    EXPECT_DOUBLE_EQ(dev.carriageSteps(), 120.0);
    ASSERT_EQ(dev.chip().moves().size(), 1u);
    const ktsim::MoveRecord& move = dev.chip().moves()[0];
    EXPECT_EQ(move.endUs - move.startUs, uint64_t(240 * 1000 * dev.chip().tickUs()));
    EXPECT_EQ(pairs(dev.busy().motor), (std::vector<std::pair<uint64_t, uint64_t>>{
                                            {move.startUs, move.endUs}}));
}

// Every line is busy for one line period; a scan that waits for the host to
// empty its full buffer is not busy while it waits.
TEST_F(SimBusy, LinesAreBusyForTheirPeriodAndAFullBufferIsNot)
{
    WireScan w;
    w.lines = 20;
    program(dev, w);
    // Room for two lines: the scan pauses until the host reads.
    ASSERT_TRUE(writeReg16(dev, 0xE6, 232 + 23));
    start(dev);
    clock.advanceUs(200'000);
    const ktsim::ScanGeometry g = dev.lastScanGeometry();
    std::vector<uint8_t> buf;
    ASSERT_TRUE(readImage(dev, buf, 20 * g.rawLineBytes));
    const uint64_t periodUs = uint64_t(g.linePeriodTicks * dev.chip().tickUs());
    const Kt6581Device::Busy busy = dev.busy();
    EXPECT_EQ(ktsim::coveredUs({busy.lines}, 0, clock.nowUs()), 20 * periodUs);
    EXPECT_GE(busy.lines.size(), 2u) << "the pause while the buffer was full";
}

} // namespace
