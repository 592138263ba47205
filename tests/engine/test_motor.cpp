// Motor control: the speed profiles, the acceleration-table builder and its
// uploads, step types and the step-timer multiplier, the fast-feed distance
// and the feed timing values, the stand-alone moves and the idle wait.
#include "motor.h"

#include "chip_init.h"
#include "engine_clock.h"
#include "protocol.h"
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kttest::MemoryWrite;
using kttest::RegisterWrite;
using kttest::ScriptedDevice;
using kttest::Transaction;

constexpr float kTick = 0.25f;

// A scripted device whose transfers take simulated time (so the engine's
// polling loops see the clock move) and whose motor-busy bit reads set for
// a given number of status reads.
class MotorDevice : public ScriptedDevice {
public:
    explicit MotorDevice(VirtualClock& clock) : clock_(clock) {}

    // The next `reads` reads of register 0x101 report the motor busy (-1:
    // always); later ones report it idle.
    void setBusyReads(int reads)
    {
        busyReads_ = reads;
        setRegister(0x101, reads != 0 ? 0x01 : 0x00);
    }

    usbsim::TransferStatus control(const usbsim::ControlSetup& setup, uint8_t* data,
                                   uint32_t& transferred) override
    {
        clock_.advanceUs(kTransferUs);
        const bool statusRead = (setup.bmRequestType & 0x80) && setup.wValue == 0x18E &&
                                setup.wIndex == ((0x01 << 8) | 0x22);
        if (statusRead && busyReads_ > 0)
            --busyReads_;
        auto result = ScriptedDevice::control(setup, data, transferred);
        if (statusRead && busyReads_ == 0)
            setRegister(0x101, 0x00);
        return result;
    }
    usbsim::TransferStatus bulkOut(uint8_t ep, const uint8_t* data, uint32_t length,
                                   uint32_t& transferred) override
    {
        clock_.advanceUs(kTransferUs);
        return ScriptedDevice::bulkOut(ep, data, length, transferred);
    }

    static constexpr uint64_t kTransferUs = 1000;

private:
    VirtualClock& clock_;
    int busyReads_ = 0;
};

// Register writes and memory uploads in wire order, one line each:
// "a0=08" for a register, "M 1000c000 96" for a chip-memory write.
std::vector<std::string> wireEvents(const ScriptedDevice& dev)
{
    std::vector<std::string> out;
    const std::vector<Transaction> t = dev.trace();
    char buf[64];
    for (size_t i = 0; i < t.size(); ++i) {
        const Transaction& x = t[i];
        if (x.type != Transaction::Type::ControlOut || x.status != usbsim::TransferStatus::Ok)
            continue;
        if ((x.setup.wValue & 0xFEFF) == 0x83) {
            for (size_t k = 0; k + 1 < x.data.size(); k += 2) {
                std::snprintf(buf, sizeof buf, "%02x=%02x", x.data[k], x.data[k + 1]);
                out.push_back(buf);
            }
        } else if (x.setup.wValue == 0x82 && x.setup.wIndex == 1 && x.data.size() == 8) {
            const uint32_t addr = uint32_t(x.data[0]) | uint32_t(x.data[1]) << 8 |
                                  uint32_t(x.data[2]) << 16 | uint32_t(x.data[3]) << 24;
            const uint32_t len = uint32_t(x.data[4]) | uint32_t(x.data[5]) << 8 |
                                 uint32_t(x.data[6]) << 16 | uint32_t(x.data[7]) << 24;
            std::snprintf(buf, sizeof buf, "M %08x %u", addr, len);
            out.push_back(buf);
        }
    }
    return out;
}

std::vector<uint16_t> wordsOf(const std::vector<uint8_t>& bytes)
{
    std::vector<uint16_t> w(bytes.size() / 2);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return w;
}

// The 1-based number of the n-th transaction (0-based n) that matches.
template <class Pred>
size_t nthTransaction(const ScriptedDevice& dev, size_t n, Pred pred)
{
    const auto t = dev.trace();
    for (size_t i = 0; i < t.size(); ++i)
        if (pred(t[i]) && n-- == 0)
            return i + 1;
    return 0;
}

bool isMemoryHeader(const Transaction& t)
{
    return t.type == Transaction::Type::ControlOut && t.setup.wValue == 0x82;
}

bool writesRegister(const Transaction& t, uint8_t reg)
{
    return t.type == Transaction::Type::ControlOut && (t.setup.wValue & 0xFEFF) == 0x83 &&
           !t.data.empty() && t.data[0] == reg;
}

class MotorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
        gChipState = ChipState{};
        gChipState.tickUs = kTick;
        gChipState.stepTimerMultiplier = 1;
        savedLineTicks_ = gLineTicks;
        gLineTicks = 0;
        dev_ = std::make_shared<MotorDevice>(clock_);
        attached_ = std::make_unique<usbsim::ScopedSimDevice>(dev_);
        ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
        dev_->clearTrace();
    }
    void TearDown() override
    {
        closeDeviceLink();
        attached_.reset();
        gLineTicks = savedLineTicks_;
    }

    // As the chip initialisation leaves them.
    void presetShadow16(uint16_t reg, uint16_t value)
    {
        gRegisterShadow.entries[reg].value = value >> 8;
        gRegisterShadow.entries[reg + 1].value = value & 0xFF;
    }
    uint32_t deviceValue24(uint16_t reg) const
    {
        return uint32_t(dev_->registerValue(reg)) << 16 |
               uint32_t(dev_->registerValue(reg + 1)) << 8 | dev_->registerValue(reg + 2);
    }
    uint16_t deviceValue16(uint16_t reg) const
    {
        return uint16_t(dev_->registerValue(reg) << 8 | dev_->registerValue(reg + 1));
    }

    VirtualClock clock_;
    ScopedEngineClock scopedClock_{clock_};
    std::shared_ptr<MotorDevice> dev_;
    std::unique_ptr<usbsim::ScopedSimDevice> attached_;
    uint32_t savedLineTicks_ = 0;
};

// ---------------------------------------------------------------------------
// The profiles.

TEST(MotorProfiles, HoldTheirFixedPointsAndShape)
{
    struct Anchor {
        int index;
        float speed;
    };
    const std::vector<Anchor> fast = {{0, 15},     {1, 31},     {2, 46},     {3, 67},
                                      {4, 83},     {9, 185},    {19, 389},   {49, 973},
                                      {99, 1873},  {199, 3425}, {299, 4695}, {399, 5735},
                                      {499, 6587}, {599, 7284}, {699, 7855}, {799, 8323},
                                      {899, 8705}, {999, 9019}};
    const std::vector<Anchor> slow = {{0, 5},      {1, 23},     {2, 41},     {3, 60},
                                      {4, 78},     {9, 168},    {14, 260},   {19, 366},
                                      {24, 483},   {29, 576},   {49, 821},   {99, 1173},
                                      {149, 1393}, {199, 1557}, {299, 1795}, {399, 1961},
                                      {499, 2085}, {509, 2096}};
    ASSERT_EQ(kFastSlopeTable.entryCount, 1000);
    ASSERT_EQ(kSlowSlopeTable.entryCount, 510);
    for (const Anchor& a : fast)
        EXPECT_EQ(kFastSlopeTable.entries[a.index], a.speed) << "fast index " << a.index;
    for (const Anchor& a : slow)
        EXPECT_EQ(kSlowSlopeTable.entries[a.index], a.speed) << "slow index " << a.index;

    for (const SlopeTable* table : {&kFastSlopeTable, &kSlowSlopeTable}) {
        for (int i = 0; i < table->entryCount; ++i) {
            const float v = table->entries[i];
            EXPECT_EQ(v, std::floor(v)) << i;
            if (i > 0) {
                EXPECT_GT(v, table->entries[i - 1]) << i;
            }
        }
    }
    auto rise = [](const SlopeTable& t, int i) { return t.entries[i + 1] - t.entries[i]; };
    for (int i = 0; i < 49; ++i) {
        EXPECT_GE(rise(kFastSlopeTable, i), 15) << i;
        EXPECT_LE(rise(kFastSlopeTable, i), 21) << i;
    }
    for (int i = 899; i < 999; ++i) {
        EXPECT_GE(rise(kFastSlopeTable, i), 2) << i;
        EXPECT_LE(rise(kFastSlopeTable, i), 4) << i;
    }
    for (int i = 0; i < 24; ++i) {
        EXPECT_GE(rise(kSlowSlopeTable, i), 17) << i;
        EXPECT_LE(rise(kSlowSlopeTable, i), 26) << i;
    }
    for (int i = 399; i < 509; ++i) {
        EXPECT_GE(rise(kSlowSlopeTable, i), 1) << i;
        EXPECT_LE(rise(kSlowSlopeTable, i), 2) << i;
    }
}

TEST(MotorProfiles, ChosenBySpeed)
{
    EXPECT_EQ(&slopeTableForSpeed(2095.0f), &kSlowSlopeTable);
    EXPECT_EQ(&slopeTableForSpeed(1500.0f), &kSlowSlopeTable);
    EXPECT_EQ(&slopeTableForSpeed(2095.5f), &kFastSlopeTable);
    EXPECT_EQ(&slopeTableForSpeed(2583.98f), &kFastSlopeTable);
    // The slow profile ends above every target that selects it.
    EXPECT_GT(kSlowSlopeTable.entries[509], kSlowSlopeMaxSpeed);
}

// ---------------------------------------------------------------------------
// The table builder.

struct BuildCase {
    const char* name;
    const SlopeTable* profile;
    uint32_t stepType;
    float speed;
    uint8_t multiplier;
    size_t below;        // profile entries below the target
    size_t length;       // table length after padding
    uint16_t target;     // the target's count
    std::vector<uint16_t> head;  // the first counts
    uint32_t sum;        // sum of all counts (0: not checked)
};

class BuildTable : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTable, CountsAndPadding)
{
    const BuildCase& c = GetParam();
    const std::vector<uint16_t> t = buildAccelTable(c.profile->entries, c.profile->entryCount,
                                                    c.stepType, c.speed, c.multiplier, kTick);
    ASSERT_EQ(t.size(), c.length);
    EXPECT_EQ(accelTableLength(c.profile->entries, c.profile->entryCount, c.speed), c.length);
    for (size_t i = 0; i < c.head.size(); ++i)
        EXPECT_EQ(t[i], c.head[i]) << i;
    // Ramp counts strictly before the target, decreasing; then the target
    // count repeated to the end.
    for (size_t i = 1; i < c.below; ++i)
        EXPECT_LE(t[i], t[i - 1]) << i;
    if (c.below > 0) {
        EXPECT_GE(t[c.below - 1], c.target);
    }
    for (size_t i = c.below; i < t.size(); ++i)
        EXPECT_EQ(t[i], c.target) << i;
    if (c.sum != 0) {
        uint32_t sum = 0;
        for (uint16_t v : t)
            sum += v;
        EXPECT_EQ(sum, c.sum);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildTable,
    ::testing::Values(
        // The calibration move: 47 entries below 800, no padding.
        BuildCase{"calibration", &kSlowSlopeTable, 2, 800.0f, 1, 47, 48, 2500,
                  {65535, 65535, 48780, 33333, 25641}, 0},
        // Parking: 359 below 1900, 360 counts ending in 526.
        BuildCase{"parking", &kSlowSlopeTable, 4, 1900.0f, 1, 359, 360, 526, {65535}, 0},
        // The scan programming's feed table, multipliers 1 and 4.
        BuildCase{"feed", &kSlowSlopeTable, 2, 1500.0f, 1, 180, 184, 1333, {65535, 65535}, 0},
        BuildCase{"feed2400", &kSlowSlopeTable, 2, 1500.0f, 4, 180, 184, 333, {65535, 21739}, 0},
        // The white calibration's scan table.
        BuildCase{"white", &kSlowSlopeTable, 8, 464.9f, 1, 24, 28, 1075,
                  {65535, 21739, 12195, 8333, 6410}, 162063},
        // A feed above the fast profile takes all of it.
        BuildCase{"abovefast", &kFastSlopeTable, 2, 9500.0f, 1, 1000, 1004, 210, {65535}, 0},
        // The 2400 dpi colour scan: 24.75 steps per second with multiplier 4.
        BuildCase{"scan2400", &kSlowSlopeTable, 2, 24.75f, 4, 2, 4, 20202, {65535, 21739}, 0},
        // A target slower than 16 bits can time stays the slowest count
        // instead of wrapping to 4000000 & 0xFFFF = 2304.
        BuildCase{"slowtarget", &kSlowSlopeTable, 1, 1.0f, 1, 0, 4, 65535, {}, 4 * 65535}),
    [](const ::testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

TEST(BuildTableLimits, RefusesWhatCannotGiveATable)
{
    const float* p = kSlowSlopeTable.entries;
    EXPECT_TRUE(buildAccelTable(p, 510, 2, 0.0f, 1, kTick).empty());
    EXPECT_TRUE(buildAccelTable(p, 510, 2, -5.0f, 1, kTick).empty());
    EXPECT_TRUE(buildAccelTable(p, 510, 2, std::nanf(""), 1, kTick).empty());
    EXPECT_TRUE(buildAccelTable(p, 510, 0, 800.0f, 1, kTick).empty());
    EXPECT_TRUE(buildAccelTable(p, 510, 2, 800.0f, 0, kTick).empty());
    EXPECT_TRUE(buildAccelTable(p, 510, 2, 800.0f, 1, 0.0f).empty());
    EXPECT_TRUE(buildAccelTable(nullptr, 510, 2, 800.0f, 1, kTick).empty());
    EXPECT_TRUE(buildAccelTable(p, 0, 2, 800.0f, 1, kTick).empty());

    // A profile longer than one table area is cut to 8192 entries.
    std::vector<float> longProfile(9000);
    for (size_t i = 0; i < longProfile.size(); ++i)
        longProfile[i] = float(i + 1);
    const auto t = buildAccelTable(longProfile.data(), 9000, 1, 20000.0f, 1, kTick);
    EXPECT_EQ(t.size(), 8192u);
    EXPECT_EQ(accelTableLength(longProfile.data(), 9000, 20000.0f), 8192u);
}

// ---------------------------------------------------------------------------
// Step types, register fields, multiplier.

TEST_F(MotorTest, StepTypesWriteTheirCodes)
{
    struct Case {
        uint32_t type;
        uint8_t code;
        int bit37;  // register 0x37 bit 5, -1: not written
    };
    const Case cases[] = {{1, 0, 0}, {2, 1, 0}, {4, 2, 0}, {8, 3, 0}, {16, 3, 1}, {3, 1, -1}};
    for (const Case& c : cases) {
        for (bool feed : {false, true}) {
            SCOPED_TRACE(std::to_string(c.type) + (feed ? " feed" : " scan"));
            gRegisterShadow.entries[0xA0].value = 0xFF;
            gRegisterShadow.entries[0x37].value = 0x00;
            dev_->clearTrace();
            ASSERT_TRUE(feed ? setFeedStepType(c.type) : setScanStepType(c.type));
            const uint8_t a0 = feed ? uint8_t(0xC7 | c.code << 3) : uint8_t(0xF8 | c.code);
            std::vector<RegisterWrite> want = {{0x38, 0x20}};
            if (c.bit37 >= 0)
                want.push_back({0x37, uint8_t(c.bit37 << 5)});
            want.push_back({0xA0, a0});
            EXPECT_EQ(dev_->registerWrites(), want);
            EXPECT_EQ(feed ? gChipState.feedStepType : gChipState.scanStepType, int32_t(c.type));
        }
    }
}

TEST_F(MotorTest, SlopeFieldsKeepWhatIsAskedToStay)
{
    gRegisterShadow.entries[0x3B].value = 0x55;
    ASSERT_TRUE(setRegister3BFields(-1, -1, 2, 2));
    gRegisterShadow.entries[0x3C].value = 0x0F;
    ASSERT_TRUE(setRegister3CFields(3, 0, -1, 0));
    EXPECT_EQ(dev_->registerWrites(), (std::vector<RegisterWrite>{{0x3B, 0x5A}, {0x3C, 0xCC}}));

    // A field outside 0-3 would spill into its neighbours: refused.
    dev_->clearTrace();
    EXPECT_FALSE(setRegister3BFields(4, -1, -1, -1));
    EXPECT_FALSE(setRegister3BFields(-2, -1, -1, -1));
    EXPECT_EQ(dev_->transactionCount(), 0u);
}

TEST_F(MotorTest, StepTimerScaleByFullStepTicks)
{
    struct Case {
        uint32_t ticks;
        bool ok;
        uint8_t multiplier;
        uint8_t code;
    };
    const Case cases[] = {
        {0, true, 1, 0},          {8604, true, 1, 0},          {65535, true, 1, 0},
        {65536, true, 2, 1},      {131071, true, 2, 1},        {131072, true, 4, 2},
        {161616, true, 4, 2},     {262143, true, 4, 2},        {262144, true, 8, 3},
        {524288, true, 16, 4},    {1048576, true, 32, 5},      {32u * 65536 - 1, true, 32, 5},
        // Beyond 32 multipliers the step cannot be timed: refused, and the
        // chip is left on the slowest timing with a multiplier it knows.
        {32u * 65536, false, 32, 5}, {255u * 65536, false, 32, 5}, {0xFFFFFFFFu, false, 32, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        gChipState.stepTimerMultiplier = 7;
        gRegisterShadow.entries[0x1C].value = 0xF8;
        dev_->clearTrace();
        EXPECT_EQ(chooseStepTimerScale(c.ticks), c.ok);
        EXPECT_EQ(gChipState.stepTimerMultiplier, c.multiplier);
        EXPECT_EQ(dev_->registerWrites(),
                  (std::vector<RegisterWrite>{{0x1C, uint8_t(0xF8 | c.code)}}));
        if (c.ok) {
            // The full step's count now fits in 16 bits.
            EXPECT_LE(c.ticks / c.multiplier, 65535u);
        }
    }

    // A multiplier the chip has no code for is refused outright.
    gChipState.stepTimerMultiplier = 4;
    dev_->clearTrace();
    for (uint8_t m : {0, 3, 5, 64, 255})
        EXPECT_FALSE(setStepTimerScale(m)) << int(m);
    EXPECT_EQ(gChipState.stepTimerMultiplier, 4);
    EXPECT_EQ(dev_->transactionCount(), 0u);
}

// ---------------------------------------------------------------------------
// Table loads and uploads.

TEST_F(MotorTest, ScanSlopeUploadsThreeCopiesAndRecordsTheRamp)
{
    gRegisterShadow.entries[0x3B].value = 0x55;
    gRegisterShadow.entries[0x3C].value = 0x33;
    uint32_t n = 0;
    ASSERT_TRUE(loadScanSlope(kSlowSlopeTable.entries, 510, 8, 12345, &n, 464.9f));
    EXPECT_EQ(n, 28u);
    EXPECT_EQ(gChipState.scanAccelSum, 162063u);
    EXPECT_EQ(gChipState.scanFinalCount, 1075u);
    EXPECT_EQ(gChipState.scanStepType, 8);
    EXPECT_EQ(wireEvents(*dev_),
              (std::vector<std::string>{"38=20", "37=00", "a0=03", "3b=00", "3c=00",
                                        "M 10000000 56", "a4=00", "a5=1c", "M 10004000 56",
                                        "aa=00", "ab=1c", "M 10008000 56", "ac=00", "ad=1c"}));
    const auto mem = dev_->memoryWrites();
    ASSERT_EQ(mem.size(), 3u);
    EXPECT_EQ(mem[0].bytes, mem[1].bytes);
    EXPECT_EQ(mem[0].bytes, mem[2].bytes);
    EXPECT_EQ(wordsOf(mem[0].bytes),
              buildAccelTable(kSlowSlopeTable.entries, 510, 8, 464.9f, 1, kTick));
    // Little-endian words: 65535, then 21739 = 0x54EB.
    EXPECT_EQ(mem[0].bytes[2], 0xEB);
    EXPECT_EQ(mem[0].bytes[3], 0x54);

    // With multiplier 4 the sum and the final count are scaled back.
    gChipState.stepTimerMultiplier = 4;
    ASSERT_TRUE(loadScanSlope(kSlowSlopeTable.entries, 510, 8, 0, &n, 464.9f));
    const auto t4 = buildAccelTable(kSlowSlopeTable.entries, 510, 8, 464.9f, 4, kTick);
    uint32_t sum4 = 0;
    for (uint16_t v : t4)
        sum4 += v;
    EXPECT_EQ(gChipState.scanAccelSum, 4 * sum4);
    EXPECT_EQ(gChipState.scanFinalCount, 4u * 268);
}

TEST_F(MotorTest, ScanSlopeRefusesATargetAboveItsProfileBeforeWriting)
{
    uint32_t n = 77;
    EXPECT_FALSE(loadScanSlope(kFastSlopeTable.entries, 1000, 2, 0, &n, 9500.0f));
    EXPECT_FALSE(loadScanSlope(kFastSlopeTable.entries, 1000, 2, 0, &n, 0.0f));
    EXPECT_EQ(dev_->transactionCount(), 0u);
    EXPECT_EQ(n, 77u);

    // The feed load takes the whole profile and the target.
    ASSERT_TRUE(loadFeedSlope(kFastSlopeTable.entries, 1000, 2, 1, &n, 9500.0f));
    EXPECT_EQ(n, 1004u);
}

TEST_F(MotorTest, FeedSlopeSendsTheFieldFirstAndTwoCopies)
{
    gRegisterShadow.entries[0x3B].value = 0x05;
    gRegisterShadow.entries[0xA0].value = 0x01;
    uint32_t n = 0;
    ASSERT_TRUE(loadFeedSlope(kSlowSlopeTable.entries, 510, 2, 2, &n, 1500.0f));
    EXPECT_EQ(n, 184u);
    EXPECT_EQ(gChipState.feedStepType, 2);
    EXPECT_EQ(wireEvents(*dev_),
              (std::vector<std::string>{"38=20", "37=00", "a0=09", "3b=a5", "3b=00", "3c=00",
                                        "M 1000c000 368", "ae=00", "af=b8", "M 10010000 368",
                                        "b0=00", "b1=b8"}));
    const auto mem = dev_->memoryWrites();
    ASSERT_EQ(mem.size(), 2u);
    EXPECT_EQ(mem[0].bytes, mem[1].bytes);
    const auto words = wordsOf(mem[0].bytes);
    EXPECT_GT(words[179], 1333);  // the last profile entry below 1500
    EXPECT_EQ(words[180], 1333);
    EXPECT_EQ(words[183], 1333);

    // Field -1 resends the shadow's value unchanged.
    gRegisterShadow.entries[0x3B].value = 0x5A;
    dev_->clearTrace();
    ASSERT_TRUE(loadFeedSlope(kSlowSlopeTable.entries, 510, 2, -1, &n, 1500.0f));
    const auto ev = wireEvents(*dev_);
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[3], "3b=5a");
}

TEST_F(MotorTest, FailedUploadsStopAtTheFirstFailure)
{
    uint32_t n = 0;
    ASSERT_TRUE(loadScanSlope(kSlowSlopeTable.entries, 510, 8, 0, &n, 464.9f));
    // Fail the bulk transfer of the second copy.
    const size_t secondHeader = nthTransaction(*dev_, 1, isMemoryHeader);
    ASSERT_GT(secondHeader, 0u);
    dev_->clearTrace();
    dev_->failAt(secondHeader + 2, kttest::Fault::error());
    n = 99;
    EXPECT_FALSE(loadScanSlope(kSlowSlopeTable.entries, 510, 8, 0, &n, 464.9f));
    EXPECT_EQ(n, 99u);
    EXPECT_EQ(dev_->memoryWrites().size(), 1u);
    const auto ev = wireEvents(*dev_);
    EXPECT_EQ(ev.back(), "M 10004000 56");  // its length register is not written

    // A refused length register ends the feed upload after the first copy.
    dev_->clearTrace();
    ASSERT_TRUE(loadFeedSlope(kSlowSlopeTable.entries, 510, 2, 1, &n, 1500.0f));
    const size_t lengthWrite =
        nthTransaction(*dev_, 0, [](const Transaction& t) { return writesRegister(t, 0xAE); });
    dev_->clearTrace();
    dev_->failAt(lengthWrite + 1, kttest::Fault::refuseAck());
    EXPECT_FALSE(loadFeedSlope(kSlowSlopeTable.entries, 510, 2, 1, &n, 1500.0f));
    EXPECT_EQ(dev_->memoryWrites().size(), 1u);

    // A finished table of no entries, or more than one area holds, is refused.
    const uint16_t four[4] = {10, 10, 10, 10};
    dev_->clearTrace();
    EXPECT_FALSE(writeScanSlopeTables(four, 0));
    EXPECT_FALSE(writeFeedSlopeTables(nullptr, 4));
    std::vector<uint16_t> huge(8193, 1);
    EXPECT_FALSE(writeScanSlopeTables(huge.data(), 8193));
    EXPECT_EQ(dev_->transactionCount(), 0u);
    // The no-motor table of scan programming.
    ASSERT_TRUE(writeScanSlopeTables(four, 4));
    EXPECT_EQ(dev_->memoryWrites().size(), 3u);
}

TEST_F(MotorTest, LoadsNeedAnInitialisedTimer)
{
    uint32_t n = 0;
    gChipState.tickUs = 0.0f;
    EXPECT_FALSE(loadFeedSlope(kSlowSlopeTable.entries, 510, 2, 1, &n, 1500.0f));
    gChipState.tickUs = kTick;
    gChipState.stepTimerMultiplier = 0;
    EXPECT_FALSE(loadScanSlope(kSlowSlopeTable.entries, 510, 2, 0, &n, 464.9f));
    EXPECT_TRUE(dev_->memoryWrites().empty());
}

TEST_F(MotorTest, ScanRampTotalsWithoutUpload)
{
    // The multiplier scales the sum and the last count back to ticks.
    gChipState.stepTimerMultiplier = 2;
    const uint16_t table[4] = {100, 200, 300, 65535};
    ASSERT_TRUE(recordScanAccel(table, 4));
    EXPECT_EQ(gChipState.scanAccelSum, 2u * 66135);
    EXPECT_EQ(gChipState.scanFinalCount, 2u * 65535);

    // The sum is kept in 32 bits: a full table of the slowest count at
    // multiplier 32 wraps (8192 x 65535 x 32 mod 2^32).
    gChipState.stepTimerMultiplier = 32;
    const std::vector<uint16_t> slowest(8192, 65535);
    ASSERT_TRUE(recordScanAccel(slowest.data(), 8192));
    EXPECT_EQ(gChipState.scanAccelSum, 4294705152u);
    EXPECT_EQ(gChipState.scanFinalCount, 32u * 65535);

    EXPECT_FALSE(recordScanAccel(table, 0));
    EXPECT_FALSE(recordScanAccel(nullptr, 4));
    EXPECT_EQ(gChipState.scanFinalCount, 32u * 65535);
    EXPECT_EQ(dev_->transactionCount(), 0u);
}

TEST_F(MotorTest, FeedStepsKeepTwentyBits)
{
    ASSERT_TRUE(setFeedSteps(0x1ABCDE));
    ASSERT_TRUE(setFeedSteps(0xFFFFF));
    EXPECT_EQ(wireEvents(*dev_), (std::vector<std::string>{"3d=0a", "3e=bc", "3f=de", "3d=0f",
                                                           "3e=ff", "3f=ff"}));
}

// ---------------------------------------------------------------------------
// Fast-feed distance and feed timing values.

class FeedDistanceTest : public MotorTest {
protected:
    // The white calibration's tables: scan 464.9 at step type 8 (28
    // entries), feed 1500 at step type 2 (184 entries), line 2868 ticks.
    void loadScanTables()
    {
        presetShadow16(0xA6, 240);
        uint32_t n = 0;
        ASSERT_TRUE(loadScanSlope(kSlowSlopeTable.entries, 510, 8, 0, &n, 464.9f));
        ASSERT_TRUE(loadFeedSlope(kSlowSlopeTable.entries, 510, 2, 1, &n, 1500.0f));
        gLineTicks = 2868;
        dev_->clearTrace();
    }
};

TEST_F(FeedDistanceTest, WorkedTravelAndTimingValues)
{
    loadScanTables();
    ASSERT_TRUE(setFeedDistance(215));
    // 215 - 3 (scan ramp) - 1 (one full step) - 2 x 92 (feed ramps) = 27
    // full steps of fast feed at step type 2.
    EXPECT_EQ(deviceValue16(0xA2), 8);
    EXPECT_EQ(deviceValue24(0x3D), 54u);
    EXPECT_EQ(dev_->registerValue(0x02) & 0x08, 0x08);

    dev_->clearTrace();
    ASSERT_TRUE(setFeedLengths());
    EXPECT_EQ(deviceValue24(0xB2), 260u);
    EXPECT_EQ(deviceValue24(0xB5), 376u);
    EXPECT_EQ(wireEvents(*dev_),
              (std::vector<std::string>{"b2=00", "b3=01", "b4=04", "b5=00", "b6=01", "b7=78"}));
}

TEST_F(FeedDistanceTest, ShortTravelRunsAtScanSpeed)
{
    loadScanTables();
    struct Case {
        int32_t fullSteps;
        uint32_t microsteps;  // at step type 8
    };
    // Up to 3 + 1 + 184 = 188 full steps there is no room for a fast feed.
    const Case cases[] = {{188, (188 - 3) * 8}, {10, 56}, {3, 0}, {2, 0}, {0, 0}, {-50, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fullSteps);
        gRegisterShadow.entries[0x02].value = 0xFF;
        ASSERT_TRUE(setFeedDistance(c.fullSteps));
        EXPECT_EQ(deviceValue24(0x3D), c.microsteps);
        EXPECT_EQ(dev_->registerValue(0x02), 0xF7);
    }
    ASSERT_TRUE(setFeedDistance(189));
    EXPECT_EQ(deviceValue24(0x3D), 2u);
    EXPECT_EQ(dev_->registerValue(0x02) & 0x08, 0x08);
}

TEST_F(FeedDistanceTest, WhiteCalibrationTravelOfZeroWrapsTheCount)
{
    // No travel: N = 0, and N - 1 wraps in 32 bits, so the second value is
    // (162063 - 1075) mod 2868.
    loadScanTables();
    ASSERT_TRUE(setFeedDistance(0));
    ASSERT_TRUE(setFeedLengths());
    EXPECT_EQ(deviceValue24(0xB2), 260u);
    EXPECT_EQ(deviceValue24(0xB5), 380u);

    // Three sub-lines per line make the period three lines long.
    gRegisterShadow.entries[0x0C].value = 0xF2;
    ASSERT_TRUE(setFeedLengths());
    EXPECT_EQ(deviceValue24(0xB2), 418988u % (3 * 2868));
    EXPECT_EQ(deviceValue24(0xB5), 160988u % (3 * 2868));
}

TEST_F(FeedDistanceTest, RefusesWithoutStepTypesOrLinePeriod)
{
    loadScanTables();
    gLineTicks = 0;
    EXPECT_FALSE(setFeedLengths());
    gLineTicks = 2868;
    gChipState.scanStepType = 0;
    EXPECT_FALSE(setFeedDistance(215));
    gChipState.scanStepType = 8;
    gChipState.feedStepType = 0;
    EXPECT_FALSE(setFeedDistance(215));
    EXPECT_EQ(dev_->transactionCount(), 0u);

    // A travel whose microsteps do not fit the 20-bit count is refused.
    gChipState.feedStepType = 16;
    EXPECT_FALSE(setFeedDistance(70000));
    EXPECT_EQ(dev_->registerWrites().size(), 2u);  // only registers 0xA2:0xA3
}

TEST_F(MotorTest, FeedLengthRegistersStopAtTheFirstFailure)
{
    dev_->failAt(2, kttest::Fault::refuseAck());
    EXPECT_FALSE(writeFeedLengthRegs(0x123456, 7));
    EXPECT_EQ(dev_->registerWrites(),
              (std::vector<RegisterWrite>{{0xB2, 0x12}, {0xB3, 0x34}, {0xB4, 0x56}}));
    dev_->clearTrace();
    ASSERT_TRUE(writeFeedLengthRegs(0, 0));
    EXPECT_EQ(dev_->registerWrites().size(), 6u);
}

// ---------------------------------------------------------------------------
// Stand-alone moves.

TEST_F(MotorTest, CalibrationMoveTrace)
{
    gRegisterShadow.entries[0x02].value = 0x04;  // last move toward home
    ASSERT_TRUE(moveMotorFeed(120, 1, 800.0f));
    EXPECT_EQ(wireEvents(*dev_),
              (std::vector<std::string>{
                  "1c=00", "02=00",                    // multiplier 1, away from home
                  "38=20", "37=00", "a0=08",           // feed step type 2
                  "3b=50", "3b=00", "3c=00",           // field 1, then both cleared
                  "M 1000c000 96", "ae=00", "af=30",   // 48 entries, two copies
                  "M 10010000 96", "b0=00", "b1=30",
                  "02=08",                             // fast feed
                  "3d=00", "3e=00", "3f=90",           // 2 x (120 - 48) = 144
                  "02=18",                             // motor enable
                  "0f=ff"}));
    const auto mem = dev_->memoryWrites();
    ASSERT_EQ(mem.size(), 2u);
    const auto words = wordsOf(mem[0].bytes);
    ASSERT_EQ(words.size(), 48u);
    EXPECT_EQ(std::vector<uint16_t>(words.begin(), words.begin() + 5),
              (std::vector<uint16_t>{65535, 65535, 48780, 33333, 25641}));
    EXPECT_EQ(words.back(), 2500);
    EXPECT_EQ(gChipState.stepTimerMultiplier, 1);
}

TEST_F(MotorTest, ParkingMoveTrace)
{
    gChipState.stepTimerMultiplier = 4;  // left by the last scan
    ASSERT_TRUE(moveMotorStep(12000, 0, 4, 1900.0f));
    EXPECT_EQ(wireEvents(*dev_),
              (std::vector<std::string>{
                  "38=10", "37=10",                    // stand-alone move bits
                  "1c=00", "02=04",                    // multiplier 1, toward home
                  "38=30", "37=10", "a0=10",           // feed step type 4
                  "3b=a0", "3b=00", "3c=00",           // field 2, then both cleared
                  "M 1000c000 720", "ae=01", "af=68",  // 360 entries
                  "M 10010000 720", "b0=01", "b1=68",
                  "02=0c",
                  "3d=00", "3e=b8", "3f=b0",           // 4 x 12000 - 720 = 47280
                  "02=1c", "0f=ff"}));
    const auto words = wordsOf(dev_->memoryWrites()[0].bytes);
    ASSERT_EQ(words.size(), 360u);
    EXPECT_EQ(words.back(), 526);
    EXPECT_EQ(gChipState.stepTimerMultiplier, 1);
}

TEST_F(MotorTest, ShortStepMoveRampsToHalfway)
{
    // 20 full steps at step type 4 leave no room for the 360-entry ramps:
    // the second load ramps to the profile's speed at microstep (19 x 4) / 2
    // = 38, a 40-entry table that fills the move exactly.
    ASSERT_TRUE(moveMotorStep(20, 1, 4, 1900.0f));
    const auto mem = dev_->memoryWrites();
    ASSERT_EQ(mem.size(), 4u);
    EXPECT_EQ(mem[0].bytes.size(), 720u);
    const auto words = wordsOf(mem[2].bytes);
    ASSERT_EQ(words.size(), 40u);
    EXPECT_EQ(words.back(),
              buildAccelTable(kSlowSlopeTable.entries, 510, 4, kSlowSlopeTable.entries[38], 1,
                              kTick)
                  .back());
    EXPECT_EQ(words.back(), 1426);  // 1,000,000 / 701 / 0.25 / 1 / 4
    EXPECT_EQ(deviceValue24(0x3D), 0u);
    EXPECT_EQ(dev_->registerValue(0x0F), 0xFF);
}

TEST_F(MotorTest, ShortStepMoveNearTheProfileEndTakesItsLastEntry)
{
    // 251 full steps at step type 8 toward 9500: index (250 x 8) / 2 = 1000
    // lies past the 1000-entry profile, so the ramp goes to its last entry,
    // 9019: 999 entries below, 1000 in all, 2008 - 2000 = 8 microsteps.
    ASSERT_TRUE(moveMotorStep(251, 1, 8, 9500.0f));
    const auto mem = dev_->memoryWrites();
    ASSERT_EQ(mem.size(), 4u);
    const auto words = wordsOf(mem[2].bytes);
    ASSERT_EQ(words.size(), 1000u);
    EXPECT_EQ(words.back(), buildAccelTable(kFastSlopeTable.entries, 1000, 8, 9019.0f, 1, kTick)
                                .back());
    EXPECT_EQ(words.back(), 55);  // 1,000,000 / 9019 / 0.25 / 1 / 8
    EXPECT_EQ(deviceValue24(0x3D), 8u);
}

TEST_F(MotorTest, MovesThatCannotRunAreRefusedBeforeAnythingIsSent)
{
    struct Case {
        const char* what;
        bool feed;
        uint32_t steps;
        uint32_t stepType;
        float speed;
    };
    const Case cases[] = {
        // 2 x (10 - 48) < 0: masked to 20 bits it would be ~a million microsteps.
        {"feed shorter than its ramps", true, 10, 2, 800.0f},
        {"feed of no steps", true, 0, 2, 800.0f},
        {"feed beyond the 20-bit count", true, 600000, 2, 800.0f},
        {"feed at speed 0", true, 1000, 2, 0.0f},
        {"feed at a NaN speed", true, 1000, 2, std::nanf("")},
        {"step move of no steps", false, 0, 4, 1900.0f},
        {"step move of step type 0", false, 100, 0, 1900.0f},
        // (10 x 4) / 2 = 20: 24 entries, 44 - 48 < 0 even on the short ramp.
        {"step move too short for the short ramp", false, 11, 4, 1900.0f},
        {"step move beyond the 20-bit count", false, 70000, 16, 1900.0f},
        {"step move at a negative speed", false, 100, 4, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dev_->clearTrace();
        const bool ok = c.feed ? moveMotorFeed(c.steps, 1, c.speed)
                               : moveMotorStep(c.steps, 1, c.stepType, c.speed);
        EXPECT_FALSE(ok);
        EXPECT_EQ(dev_->transactionCount(), 0u);
    }
    // The shortest feed move that fits runs its ramps alone.
    ASSERT_TRUE(moveMotorFeed(48, 1, 800.0f));
    EXPECT_EQ(deviceValue24(0x3D), 0u);
}

TEST_F(MotorTest, FailedMoveStepEndsTheMoveWithoutStartingIt)
{
    ASSERT_TRUE(moveMotorFeed(120, 1, 800.0f));
    const size_t total = dev_->transactionCount();
    // The feed load clears register 0x3B without looking at the result
    // (register 0x3C's write follows at once and is checked).
    const size_t ignoredWrite = nthTransaction(
        *dev_, 1, [](const Transaction& t) { return writesRegister(t, 0x3B); });
    ASSERT_GT(ignoredWrite, 0u);
    // Fail each transaction of the move in turn: every failure answers
    // false, and none but the trigger's own acknowledgement lets the
    // trigger reach the chip.
    for (size_t k = 1; k <= total; ++k) {
        if (k == ignoredWrite || k == ignoredWrite + 1)
            continue;
        SCOPED_TRACE(k);
        dev_->clearTrace();
        dev_->failAt(k, kttest::Fault::error());
        EXPECT_FALSE(moveMotorFeed(120, 1, 800.0f));
        const auto writes = dev_->registerWrites();
        const bool triggered = !writes.empty() && writes.back() == RegisterWrite{0x0F, 0xFF};
        EXPECT_EQ(triggered, k == total);
    }
}

// ---------------------------------------------------------------------------
// The idle wait.

// The virtual clock, counting how often the engine asks for the time.
class CountingClock final : public EngineClock {
public:
    explicit CountingClock(VirtualClock& clock) : clock_(clock) {}
    uint64_t nowMs() override
    {
        ++reads;
        return clock_.nowMs();
    }
    void sleepMs(uint32_t ms) override { clock_.sleepMs(ms); }
    void pauseMs(uint32_t ms) override { clock_.pauseMs(ms); }
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override
    {
        return clock_.waitFor(cv, lock, ms, ready);
    }
    void notifyAll(std::condition_variable& cv) override { clock_.notifyAll(cv); }
    std::thread startThread(std::function<void()> body) override
    {
        return clock_.startThread(std::move(body));
    }
    int reads = 0;

private:
    VirtualClock& clock_;
};

TEST_F(MotorTest, IdleWaitAnswersAtOnceWhenTheMotorStands)
{
    CountingClock counting(clock_);
    ScopedEngineClock scoped(counting);
    dev_->setBusyReads(0);
    EXPECT_TRUE(pollMotorIdle());
    EXPECT_EQ(dev_->traceText(), (std::vector<std::string>{"IN 018e 0122 (2)"}));
    EXPECT_EQ(counting.reads, 0);
}

TEST_F(MotorTest, IdleWaitPausesAMillisecondBetweenPolls)
{
    dev_->setBusyReads(25);
    EXPECT_TRUE(pollMotorIdle());
    EXPECT_EQ(dev_->transactionCount(), 26u);
    EXPECT_EQ(clock_.idleUs(), 25u * kPollPauseMs * 1000u);
}

TEST_F(MotorTest, IdleWaitGivesUpAfterSixtySecondsOnTheEngineClock)
{
    dev_->setBusyReads(-1);
    const uint64_t before = clock_.nowUs();
    EXPECT_FALSE(pollMotorIdle());
    const uint64_t elapsedUs = clock_.nowUs() - before;
    EXPECT_GE(elapsedUs, 60000u * 1000u);
    EXPECT_LE(elapsedUs, 60000u * 1000u + 2000u);
    // A pause after every poll that found the motor running: a poll (1 ms
    // here) and a pause every 2 ms, where polling without a pause would
    // have sent 60000 requests.
    const uint64_t polls = dev_->transactionCount();
    EXPECT_NEAR(double(polls), 30000.0, 1.0);
    EXPECT_EQ(clock_.idleUs(), polls * kPollPauseMs * 1000u);
}

TEST_F(MotorTest, IdleWaitGivesUpAtTheWaitCap)
{
    dev_->setBusyReads(-1);
    setHardwareWaitCapMs(300);
    const uint64_t before = clock_.nowUs();
    EXPECT_FALSE(pollMotorIdle());
    setHardwareWaitCapMs(0);
    const uint64_t elapsedUs = clock_.nowUs() - before;
    EXPECT_GE(elapsedUs, 300u * 1000u);
    EXPECT_LE(elapsedUs, 300u * 1000u + 2000u);
}

TEST_F(MotorTest, IdleWaitFailsOnABadRead)
{
    dev_->setBusyReads(-1);
    dev_->failAt(4, kttest::Fault::stall());
    EXPECT_FALSE(pollMotorIdle());
    EXPECT_EQ(dev_->transactionCount(), 4u);

    dev_->clearTrace();
    dev_->failAt(1, kttest::Fault::answer({0x00, 0x00}));  // idle value, no marker
    EXPECT_FALSE(pollMotorIdle());
    EXPECT_EQ(dev_->transactionCount(), 1u);
}

} // namespace
