// Chip initialisation, clocks, memory layout and the one-register setters,
// checked on the wire against a scripted device.
#include "chip_init.h"
#include "chip_link_fixture.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kttest::ChipLinkTest;
using kttest::Fault;
using kttest::RegisterWrite;

namespace {

// The scripted device logs this acknowledgement line after every command it accepts, so each
// expected OUT line below is followed by it, and a refused acknowledgement shows up as a missing
// line.
const std::string kAck = "IN 008e 0020 (1)";

// Everything an initialisation sends after its register table, at the given
// shading-area registers 0xD1 and 0xD2 (hex text).
std::vector<std::string> initTail(const std::string& d1, const std::string& d2)
{
    // Each entry is one command that the device must acknowledge. Only the two shading-area bytes
    // change between cases: the parameterised cases expect 12 and 1a at base 1200, and 1a and 2a
    // at base 2400.
    std::vector<std::string> cmds = {
        // AFE initialisation pairs
        "OUT 0083 0000 [51 00 5d 00 5e 68]",
        "OUT 0083 0000 [51 01 5d 00 5e 08]",
        "OUT 0083 0000 [51 02 5d 00 5e 2f]",
        "OUT 0083 0000 [51 03 5d 00 5e 2f]",
        "OUT 0083 0000 [51 04 5d 00 5e 2f]",
        "OUT 0083 0000 [51 05 5d 00 5e 00]",
        "OUT 0083 0000 [51 06 5d 00 5e 00]",
        "OUT 0083 0000 [51 07 5d 00 5e 00]",
        // memory size code 4, one bank (0x0B was 0x8A, 0x08 was 0x00)
        "OUT 0083 0000 [0b 8c]",
        "OUT 0083 0000 [08 00]",
        "OUT 0083 0000 [08 00]",
        // 48 MHz system clock: 0x0B bits 5-7 := 3, clock index 16 := 0x0D
        "OUT 0083 0000 [0b 6c]",
        "OUT 008c 0010 [0d]",
        // 48 MHz auxiliary clock, clock index 19
        "OUT 008c 0013 [0d]",
        // divider 12: 0x14 bit 0 := 0 (was 0x30), 0x06 bits 5-7 := 0 (was 0x10)
        "OUT 0083 0000 [14 30]",
        "OUT 0083 0000 [06 10]",
        // shading areas
        "OUT 0083 0000 [d0 0a]",
        "OUT 0083 0000 [d1 " + d1 + "]",
        "OUT 0083 0000 [d2 " + d2 + "]",
        // linear gamma registers
        "OUT 0083 0000 [c5 00 c6 00]",
        "OUT 0083 0000 [c7 00 c8 00]",
        "OUT 0083 0000 [c9 00 ca 00]",
        "OUT 0083 0000 [bd 00]",
        "OUT 0083 0000 [be 07]",
    };
    // The trace logs the acknowledgement as a separate line, so the expected list alternates
    // command, acknowledgement.
    std::vector<std::string> out;
    for (const std::string& c : cmds) {
        out.push_back(c);
        out.push_back(kAck);
    }
    // Three gamma tables follow. Each has an acknowledged OUT header naming its address, then a
    // 512-byte bulk write that has no acknowledgement line. 512 bytes are the 256 16-bit words of
    // linearCurve.
    for (const char* address : {"00 00 00 01", "00 02 00 01", "00 04 00 01"}) {
        out.push_back(std::string("OUT 0082 0001 [") + address + " 00 02 00 00]");
        out.push_back(kAck);
        out.push_back("BULK-OUT 02 (512)");
    }
    // closing bits: 0x34 bits 2-3 and 5-6 := 0, 0x35 bit 0 := 0, bit 1 := 1
    for (const char* c : {"OUT 0083 0000 [34 00]", "OUT 0083 0000 [34 00]",
                          "OUT 0083 0000 [35 7e]", "OUT 0083 0000 [35 7e]"}) {
        // Each bit-field change sends the whole register. Two changes to 0x34 therefore give two
        // writes, and two changes to 0x35 give two more, each carrying the value after that
        // change.
        out.push_back(c);
        out.push_back(kAck);
    }
    return out;
}

// The linear gamma curve: 256, 512, ..., 65280, 65535.
std::vector<uint16_t> linearCurve()
{
    // For k = 0 to 254 this gives 256 x (k + 1), so 256 up to 65280. The last entry is 0xFFFF
    // because 65536 does not fit in 16 bits, which makes 256 words in all.
    std::vector<uint16_t> c;
    for (uint32_t k = 0; k < 255; ++k) c.push_back(uint16_t(256 * (k + 1)));
    c.push_back(0xFFFF);
    return c;
}

// x and y are passed to initChipForDpiXY. baseDpi is preset in gBaseDpi and is expected back in
// gChipState. reg32 is the expected value of register 0x32 in the table, and d1 and d2 are the hex
// text of shading registers 0xD1 and 0xD2.
struct InitCase {
    const char* name;
    int32_t x;
    int32_t y;
    uint32_t baseDpi;
    uint8_t reg32;
    const char* d1;
    const char* d2;
};

// Combines the scripted-device fixture with one InitCase per instantiation.
class InitChipForDpiXYTest : public ChipLinkTest, public ::testing::WithParamInterface<InitCase> {};

} // namespace

// The full wire trace of an initialisation: the 117 table pairs in four
// packets (32, 32, 32, 21) whose contents differ only in register 0x32, then
// the AFE, memory, clocks, divider, shading areas, linear gamma and the
// closing bits, each command acknowledged.
TEST_P(InitChipForDpiXYTest, WritesTheTableForBothResolutions)
{
    const InitCase& c = GetParam();
    // The base resolution is set before the call because it decides the shading-area registers and
    // the baseDpi that gChipState must report afterwards.
    gBaseDpi = c.baseDpi;
    ASSERT_TRUE(initChipForDpiXY(c.x, c.y));

    // The table goes out in four register packets, 32 + 32 + 32 + 21 = 117 pairs. Any packets
    // after these belong to the tail.
    const auto packets = dev->registerPackets();
    ASSERT_GE(packets.size(), 4u);
    ASSERT_EQ(packets[0].size(), 32u);
    ASSERT_EQ(packets[1].size(), 32u);
    ASSERT_EQ(packets[2].size(), 32u);
    ASSERT_EQ(packets[3].size(), 21u);

    std::vector<RegisterWrite> table;
    for (int i = 0; i < 4; ++i) table.insert(table.end(), packets[i].begin(), packets[i].end());
    ASSERT_EQ(table.size(), 117u);
    // These spot checks fix single positions in the table, so a shifted entry fails here with its
    // index.
    EXPECT_EQ(table.front(), (RegisterWrite{0x01, 0x00}));
    EXPECT_EQ(table[41], (RegisterWrite{0x33, 0x0F}));  // 0x33 comes before 0x32
    EXPECT_EQ(table[42], (RegisterWrite{0x32, c.reg32}));
    EXPECT_EQ(table[25], (RegisterWrite{0x20, 0x03}));
    EXPECT_EQ(table[27], (RegisterWrite{0x22, 0x56}));
    EXPECT_EQ(table[101], (RegisterWrite{0xA6, 0x00}));
    EXPECT_EQ(table[102], (RegisterWrite{0xA7, 0xF0}));
    EXPECT_EQ(table.back(), (RegisterWrite{0xBE, 0x00}));

    // 0x32 is the only entry that differs between cases. Leaving it out lets one fixed hash cover
    // the other pairs for every case, and the count of 116 shows 0x32 occurs exactly once.
    std::vector<RegisterWrite> without32;
    for (const RegisterWrite& w : table) {
        if (w.reg != 0x32) without32.push_back(w);
    }
    ASSERT_EQ(without32.size(), 116u);
    EXPECT_EQ(kttest::fnv1aPairs(without32), 0x30D7FEB1u);

    const auto text = dev->traceText();
    // The eight lines are the four table packets, each followed by its acknowledgement. Everything
    // after them must equal the tail exactly.
    ASSERT_EQ(text.size(), 8u + initTail(c.d1, c.d2).size());
    for (size_t i = 0; i < 8; i += 2) {
        // The comparison against i == 0 requires this prefix on the first packet and forbids it on
        // the other three.
        EXPECT_EQ(text[i].rfind("OUT 0083 0000 [01 00 02 78", 0) == 0, i == 0) << text[i];
        EXPECT_EQ(text[i].rfind("OUT 0083 0000 [", 0), 0u) << text[i];
        EXPECT_EQ(text[i + 1], kAck);
    }
    EXPECT_EQ(std::vector<std::string>(text.begin() + 8, text.end()), initTail(c.d1, c.d2));

    // Each of the three bulk writes, read as little-endian words, must be the linear curve.
    const auto memory = dev->memoryWrites();
    ASSERT_EQ(memory.size(), 3u);
    for (const auto& m : memory) EXPECT_EQ(kttest::le16Words(m.bytes), linearCurve());

    EXPECT_EQ(gChipState.baseDpi, c.baseDpi);
    // These ticks fit 12 divided by the clock in MHz: 12 / 48 = 0.25 here, and 12 / 24 = 0.5 and
    // 12 / 80 = 0.15 in the clock test below.
    EXPECT_FLOAT_EQ(gChipState.tickUs, 0.25f);
    EXPECT_EQ(gChipState.shadingUnity, 16384u);
    // The trace's 0x6c is binary 0110 1100: shifted right by 5 it gives clock code 3, and its low
    // three bits give memory size code 4.
    EXPECT_EQ(gRegisterShadow[0x0B] >> 5, 3);
    EXPECT_EQ(gRegisterShadow[0x0B] & 0x07, 4);
    EXPECT_EQ(gRegisterShadow[0x14] & 0x01, 0);
    EXPECT_EQ(gRegisterShadow[0x06] >> 5, 0);
}

// gBaseDpi is preset to 2400 for x of 600 and up, and to 1200 for 300 and 200. The reg32 values
// pin each x/y pair separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitChipForDpiXYTest,
    ::testing::Values(InitCase{"x1200_y2400", 1200, 2400, 2400, 0x7D, "1a", "2a"},
                      InitCase{"x2400_y2400", 2400, 2400, 2400, 0x7D, "1a", "2a"},
                      InitCase{"x2400_y1200", 2400, 1200, 2400, 0x69, "1a", "2a"},
                      InitCase{"x1200_y1200", 1200, 1200, 2400, 0x61, "1a", "2a"},
                      InitCase{"x600_y600", 600, 600, 2400, 0x69, "1a", "2a"},
                      InitCase{"x600_y2400", 600, 2400, 2400, 0x69, "1a", "2a"},
                      InitCase{"x300_y300", 300, 300, 1200, 0x69, "12", "1a"},
                      InitCase{"x200_y200", 200, 200, 1200, 0x69, "12", "1a"}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST_F(ChipLinkTest, InitChipDefaultAndForDpiChooseTheirTables)
{
    // Each case pairs an initialiser with the 0x32 value it must write at table index 42.
    struct Case {
        bool (*init)();
        uint8_t reg32;
    };
    const Case cases[] = {
        {[] { return initChipDefault(); }, 0x69},
        {[] { return initChipForDpi(2400); }, 0x7D},
        {[] { return initChipForDpi(1200); }, 0x61},
        {[] { return initChipForDpi(300); }, 0x69},
        {[] { return initChipForDpi(600); }, 0x69},
    };
    for (const Case& c : cases) {
        // The trace is cleared first so that each case counts only its own writes.
        dev->clearTrace();
        ASSERT_TRUE(c.init());
        const auto writes = dev->registerWrites();
        ASSERT_GE(writes.size(), 117u);
        EXPECT_EQ(writes[42], (RegisterWrite{0x32, c.reg32}));
        // gBaseDpi is not set here, and the expected shading bytes are those the parameterised
        // cases give for base 1200.
        EXPECT_EQ(dev->traceText().size(), 8u + initTail("12", "1a").size());
    }
}

// A failure anywhere in the table ends the initialisation before the AFE.
TEST_F(ChipLinkTest, FailedTableWriteEndsInitialisationBeforeTheAfe)
{
    // Transaction 1 is the first packet's command, 2 its acknowledgement, and so on up to 8, the
    // last packet's acknowledgement. Odd k fail the command and even k refuse the acknowledgement.
    for (size_t k : {1u, 2u, 5u, 8u}) {
        dev->clearTrace();
        dev->failAt(k, k % 2 ? Fault::error() : Fault::refuseAck());
        EXPECT_FALSE(initChipDefault()) << k;
        // A count equal to k shows that nothing is sent after the failure. The absence of 0x51
        // writes shows that no AFE pair started.
        EXPECT_EQ(dev->transactionCount(), k) << k;
        for (const RegisterWrite& w : dev->registerWrites()) EXPECT_NE(w.reg, 0x51) << k;
    }
}

TEST_F(ChipLinkTest, FailedGammaWriteFailsInitialisationAndSkipsClosingBits)
{
    // The first gamma table's header is transaction 8 + 48 + 1.
    dev->failAt(57, Fault::error());
    // The failure lands on the header before its bulk write, so no gamma memory is written.
    EXPECT_FALSE(initChipDefault());
    EXPECT_EQ(dev->transactionCount(), 57u);
    EXPECT_TRUE(dev->memoryWrites().empty());
}

// The numbers add up as 8 table + 48 tail commands and acknowledgements + 3 x 3 gamma = 65
// transactions, so the closing writes start at 66.
TEST_F(ChipLinkTest, ClosingBitFailuresDoNotFailInitialisation)
{
    // The four closing writes are the last eight transactions (66-73); a
    // failed command has no acknowledgement, so the second one's
    // acknowledgement is transaction 68.
    dev->failAt(66, Fault::error());
    dev->failAt(68, Fault::refuseAck());
    // initChipDefault still succeeds although two closing writes failed.
    EXPECT_TRUE(initChipDefault());
}

TEST_F(ChipLinkTest, ShadingAreasAndSegmentsByBaseResolution)
{
    struct Case {
        uint32_t base;
        uint32_t units;
        uint32_t addresses[3];
        uint16_t bounds[4];
        uint16_t segmentLength;
    };
    // Segment length is (16384 - start) / 2: (16384 - 136) / 2 = 8124 and (16384 - 232) / 2 =
    // 8076. The bounds are start, start + length - 1, the next word and 16383, for example 136 +
    // 8124 - 1 = 8259.
    const Case cases[] = {
        {1200, 96, {0x10014000, 0x10024000, 0x10034000}, {136, 8259, 8260, 16383}, 8124},
        {2400, 192, {0x10014000, 0x10034000, 0x10054000}, {232, 8307, 8308, 16383}, 8076},
    };
    for (const Case& c : cases) {
        gBaseDpi = c.base;
        ASSERT_TRUE(initChipDefault());
        EXPECT_EQ(gChipState.shadingUnits, c.units);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gChipState.shadingAreaAddress[i], c.addresses[i]);

        dev->clearTrace();
        ASSERT_TRUE(setMemorySegments(1, 0));
        std::vector<RegisterWrite> expected;
        for (int copy = 0; copy < 3; ++copy) {
            for (int i = 0; i < 4; ++i) {
                // There are three copies of four bounds at 0xE0, 0xE8 and 0xF0. Each bound is two
                // registers, high byte first.
                const uint16_t reg = uint16_t(0xE0 + 8 * copy + 2 * i);
                expected.push_back({reg, uint8_t(c.bounds[i] >> 8)});
                expected.push_back({uint16_t(reg + 1), uint8_t(c.bounds[i] & 0xFF)});
            }
        }
        expected.push_back({0xF8, 1});
        EXPECT_EQ(dev->registerWrites(), expected);
        // 12 bounds plus the 0xF8 write give 13 packets.
        EXPECT_EQ(dev->registerPackets().size(), 13u);  // each 16-bit value is one packet
        EXPECT_EQ(gChipState.segmentLength, c.segmentLength);
    }
}

TEST_F(ChipLinkTest, MemorySegmentsCodeAndRefusals)
{
    gBaseDpi = 1200;
    ASSERT_TRUE(initChipDefault());

    // code 3 leaves 0xF8 as it was; code 2 writes 69
    dev->clearTrace();
    // The 24 writes are three copies of four bounds at two bytes each.
    ASSERT_TRUE(setMemorySegments(1, 3));
    EXPECT_EQ(dev->registerWrites().size(), 24u);
    for (const RegisterWrite& w : dev->registerWrites()) EXPECT_NE(w.reg, 0xF8);
    dev->clearTrace();
    // A first argument of 0 writes no bounds, only 0xF8.
    ASSERT_TRUE(setMemorySegments(0, 2));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0xF8, 69}}));

    // Two banks double the capacity.
    ASSERT_TRUE(setMemoryConfig(4, 2));
    EXPECT_EQ(gRegisterShadow[0x08] & 0x82, 0x80);
    ASSERT_TRUE(setMemorySegments(1, 0));
    // With two banks the space is 2 x 16384 words, giving (32768 - 136) / 2 = 16316.
    EXPECT_EQ(gChipState.segmentLength, (2 * 16384 - 136) / 2);

    // A size code without a size, or a memory whose units the 16-bit segment
    // registers cannot name, is refused and sends nothing.
    for (auto [code, banks] : {std::pair{0, 1}, std::pair{7, 1}, std::pair{5, 3}, std::pair{6, 2}}) {
        ASSERT_TRUE(setMemoryConfig(code, banks));
        dev->clearTrace();
        const uint16_t before = gChipState.segmentLength;
        EXPECT_FALSE(setMemorySegments(1, 0)) << code << " " << banks;
        EXPECT_EQ(dev->transactionCount(), 0u);
        EXPECT_EQ(gChipState.segmentLength, before);
    }
}

TEST_F(ChipLinkTest, MemoryConfigBankBits)
{
    struct Case {
        int32_t banks;
        std::vector<RegisterWrite> writes;  // after register 0x0B
    };
    // Register 0x08 starts at 0x7D: bits 7 and 1 clear, its other bits set.
    const Case cases[] = {
        {1, {{0x08, 0x7D}, {0x08, 0x7D}}},
        {2, {{0x08, 0xFD}, {0x08, 0xFD}}},
        {3, {{0x08, 0x7D}, {0x08, 0x7F}}},
        {4, {}},
        {0, {}},
    };
    for (const Case& c : cases) {
        // 0xE8 becomes 0xED: size code 5 replaces the low three bits and the upper bits stay.
        setShadow(0x0B, 0xE8);
        setShadow(0x08, 0x7D);
        dev->clearTrace();
        // One bank clears bits 7 and 1, two banks set bit 7, and three banks first clear bit 7 and
        // then set bit 1 (0x7F). For 4 and 0 banks there is no write to 0x08.
        ASSERT_TRUE(setMemoryConfig(5, c.banks)) << c.banks;
        std::vector<RegisterWrite> expected = {{0x0B, 0xED}};
        expected.insert(expected.end(), c.writes.begin(), c.writes.end());
        EXPECT_EQ(dev->registerWrites(), expected) << c.banks;
    }
    // A failed size-code write ends it.
    dev->clearTrace();
    // The first transaction is the 0x0B write, so nothing follows it.
    dev->failAt(1, Fault::error());
    EXPECT_FALSE(setMemoryConfig(4, 2));
    EXPECT_EQ(dev->transactionCount(), 1u);
}

TEST_F(ChipLinkTest, BufferThresholdAtBase2400)
{
    gBaseDpi = 2400;
    ASSERT_TRUE(initChipDefault());
    // Segments are set first because the threshold includes a segment term, as the comment below
    // notes.
    ASSERT_TRUE(setMemorySegments(1, 0));
    dev->clearTrace();
    // The threshold is a 24-bit value sent high byte first over 0x28, 0x29 and 0x2A.
    ASSERT_TRUE(setBufferThreshold(93312, 1, 2));
    // 43967 = 0x00ABBF
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x28, 0x00}, {0x29, 0xAB}, {0x2A, 0xBF}}));

    // With register 0x06 bits 5-7 at 2 the segment term drops out; flag 0
    // divides by 6: 0.25 x (1 x (6000 x 0.5 / 6)) = 125.
    ASSERT_TRUE(setTimerDivider(8));
    dev->clearTrace();
    ASSERT_TRUE(setBufferThreshold(6000, 0, 1));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x28, 0x00}, {0x29, 0x00}, {0x2A, 125}}));
}

TEST_F(ChipLinkTest, SensorSets)
{
    for (int32_t divisor : {3, 8, 0, -1}) {
        // These divisors are refused before any transaction; only 1, 2 and 4 are accepted.
        EXPECT_FALSE(loadSensorSet(divisor)) << divisor;
    }
    EXPECT_EQ(dev->transactionCount(), 0u);

    // The register list is the same for each accepted divisor (one hash). Only AFE register 1
    // differs: 0x0B for divisor 1 and 0x0A for 2 and 4.
    for (auto [divisor, afe1] : {std::pair{1, 0x0B}, std::pair{2, 0x0A}, std::pair{4, 0x0A}}) {
        dev->clearTrace();
        ASSERT_TRUE(loadSensorSet(divisor));
        const auto packets = dev->registerPackets();
        // One 32-pair packet and one 5-pair packet come first, then eight AFE packets of select,
        // high and low.
        ASSERT_EQ(packets.size(), 2u + 8u);
        EXPECT_EQ(packets[0].size(), 32u);
        EXPECT_EQ(packets[1].size(), 5u);
        std::vector<RegisterWrite> list = packets[0];
        list.insert(list.end(), packets[1].begin(), packets[1].end());
        EXPECT_EQ(kttest::fnv1aPairs(list), 0x5F0BA8C9u);
        EXPECT_EQ(list.front(), (RegisterWrite{0x05, 0x00}));
        EXPECT_EQ(list.back(), (RegisterWrite{0x37, 0x00}));
        const uint8_t afe[8] = {0x68, uint8_t(afe1), 0x2F, 0x2F, 0x2F, 0, 0, 0};
        for (uint8_t n = 0; n < 8; ++n) {
            EXPECT_EQ(packets[2 + n], (std::vector<RegisterWrite>{{0x51, n}, {0x5D, 0}, {0x5E, afe[n]}}))
                << divisor << " " << int(n);
        }
    }

    // The pixel start base after any table and sensor set is 3 + 2 x 86.
    ASSERT_TRUE(initChipDefault());
    ASSERT_TRUE(loadSensorSet(2));
    dev->clearTrace();
    ASSERT_TRUE(setPixelStartBase());
    // 3 + 2 x 86 = 175 = 0xAF, written high byte to 0x80 and low byte to 0x81.
    EXPECT_EQ(gChipState.pixelStartBase, 175);
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x80, 0x00}, {0x81, 0xAF}}));
}

TEST_F(ChipLinkTest, AfeWrites)
{
    // Offsets go to AFE registers 5, 6 and 7 as nine bits, so 256 is sent as 01 00 and 511 as 01
    // FF.
    ASSERT_TRUE(writeAfeOffset(256, 0, 511));
    // Gains go to registers 2, 3 and 4 with only the low byte, so 0x12F is sent as 0x2F and -1 as
    // 0xFF, each with high byte 0.
    ASSERT_TRUE(writeAfeGain(0x12F, 0x30, -1));
    const auto packets = dev->registerPackets();
    const std::vector<std::vector<RegisterWrite>> expected = {
        {{0x51, 5}, {0x5D, 0x01}, {0x5E, 0x00}}, {{0x51, 6}, {0x5D, 0x00}, {0x5E, 0x00}},
        {{0x51, 7}, {0x5D, 0x01}, {0x5E, 0xFF}}, {{0x51, 2}, {0x5D, 0x00}, {0x5E, 0x2F}},
        {{0x51, 3}, {0x5D, 0x00}, {0x5E, 0x30}}, {{0x51, 4}, {0x5D, 0x00}, {0x5E, 0xFF}},
    };
    EXPECT_EQ(packets, expected);

    // The first failed write stops the rest.
    dev->clearTrace();
    // Transactions 1 and 2 are the first packet and its acknowledgement; the second packet's
    // acknowledgement, transaction 4, is refused.
    dev->failAt(4, Fault::refuseAck());
    EXPECT_FALSE(writeAfeGain(1, 2, 3));
    EXPECT_EQ(dev->transactionCount(), 4u);
}

TEST_F(ChipLinkTest, Clocks)
{
    // 0x0B starts at 0xFF, so only bits 5-7 change: 24 MHz writes 0x1F (code 0) and 80 MHz writes
    // 0xBF (code 5), each followed by its clock code at index 16.
    setShadow(0x0B, 0xFF);
    ASSERT_TRUE(setSystemClock(24));
    EXPECT_FLOAT_EQ(gChipState.tickUs, 0.5f);
    ASSERT_TRUE(setSystemClock(80));
    EXPECT_FLOAT_EQ(gChipState.tickUs, 0.15f);
    // The auxiliary clock writes only clock index 19 and leaves 0x0B alone.
    ASSERT_TRUE(setAuxClock(60));
    ASSERT_TRUE(setAuxClock(50));  // outside the table: code 0x0B
    EXPECT_EQ(dev->traceText(), (std::vector<std::string>{
                                    "OUT 0083 0000 [0b 1f]", kAck, "OUT 008c 0010 [0a]", kAck,
                                    "OUT 0083 0000 [0b bf]", kAck, "OUT 008c 0010 [0f]", kAck,
                                    "OUT 008c 0013 [0e]", kAck, "OUT 008c 0013 [0b]", kAck}));

    // A frequency of 0 (or any without a clock code) would divide by zero or
    // leave the tick disagreeing with the chip: refused, nothing sent.
    dev->clearTrace();
    for (int32_t f : {0, -48, 50}) {
        // The tick keeps the 0.15 set by the last accepted frequency.
        EXPECT_FALSE(setSystemClock(f)) << f;
        EXPECT_FLOAT_EQ(gChipState.tickUs, 0.15f);
    }
    EXPECT_EQ(dev->transactionCount(), 0u);
}

TEST_F(ChipLinkTest, TimerDividerCodes)
{
    struct Case {
        int32_t divider;
        uint8_t bit14;
        uint8_t code;
    };
    // Each divider maps to 0x14 bit 0 and a code in 0x06 bits 5-7. A divider of 10 gives code 6.
    for (const Case& c : {Case{8, 0, 2}, Case{12, 0, 0}, Case{16, 1, 7}, Case{10, 0, 6}}) {
        ASSERT_TRUE(setTimerDivider(c.divider));
        EXPECT_EQ(gRegisterShadow[0x14] & 1, c.bit14) << c.divider;
        EXPECT_EQ(gRegisterShadow[0x06] >> 5, c.code) << c.divider;
    }
}

TEST_F(ChipLinkTest, ResolutionRegisters)
{
    // The class sits in the top two bits of a single register write.
    for (auto [dpi, cls] : {std::pair{300, 0}, std::pair{600, 0}, std::pair{1200, 1},
                            std::pair{1600, 2}, std::pair{2400, 2}, std::pair{200, 3}}) {
        dev->clearTrace();
        ASSERT_TRUE(setDpiClass(dpi));
        ASSERT_EQ(dev->registerWrites().size(), 1u);
        EXPECT_EQ(dev->registerWrites()[0].value >> 6, cls) << dpi;
    }

    struct FactorCase {
        uint32_t base;
        uint8_t divisor;
        uint16_t dpi;
        uint16_t factor;
    };
    const FactorCase factors[] = {
        {2400, 4, 600, 2400}, {1200, 4, 200, 800}, {2400, 1, 2400, 2400},
        {1200, 2, 1200, 2400}, {1200, 4, 67, 266}, {1200, 4, 133, 533},
    };
    for (const FactorCase& f : factors) {
        gChipState.baseDpi = f.base;
        gPixelDivisor = f.divisor;
        dev->clearTrace();
        ASSERT_TRUE(setDpiFactor(f.dpi));
        // The factor is written high byte to 0x2C and low byte to 0x2D. The cases for 67 and 133
        // dpi show values that are not simple multiples.
        EXPECT_EQ(dev->registerWrites(),
                  (std::vector<RegisterWrite>{{0x2C, uint8_t(f.factor >> 8)}, {0x2D, uint8_t(f.factor)}}))
            << f.base << " " << f.dpi;
    }

    // Before the first initialisation the base is 0: refused, nothing sent.
    dev->clearTrace();
    gChipState.baseDpi = 0;
    EXPECT_FALSE(setDpiFactor(600));
    gChipState.baseDpi = 1200;
    EXPECT_FALSE(setDpiFactor(0));
    EXPECT_EQ(dev->transactionCount(), 0u);
}

TEST_F(ChipLinkTest, PixelRange)
{
    gPixelDivisor = 2;
    gChipState.pixelStartBase = 175;
    // The start is 0 / 2 + 175 = 175, and both ends are 24-bit values, high byte first, at
    // 0x82-0x84 and 0x85-0x87.
    ASSERT_TRUE(setPixelRange(0, 5184));
    // 175 and 5184 / 2 + 175 = 2767 = 0x000ACF
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x82, 0}, {0x83, 0}, {0x84, 175},
                                                                 {0x85, 0}, {0x86, 0x0A}, {0x87, 0xCF}}));

    // The second write only follows a successful first.
    dev->clearTrace();
    // Transaction 2 is the first value's acknowledgement.
    dev->failAt(2, Fault::refuseAck());
    EXPECT_FALSE(setPixelRange(0, 5184));
    EXPECT_EQ(dev->transactionCount(), 2u);

    // The divisor is 0 until a scan is programmed: refused, nothing sent.
    dev->clearTrace();
    gPixelDivisor = 0;
    EXPECT_FALSE(setPixelRange(0, 5184));
    EXPECT_EQ(dev->transactionCount(), 0u);
}

TEST_F(ChipLinkTest, OneRegisterSetters)
{
    // setReg01Bit5: one register for 0; with a value also 0x06 bit 3, set
    // unless the shading unity is 8192.
    gChipState.shadingUnity = 16384;
    ASSERT_TRUE(setReg01Bit5(0));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x01, 0x00}}));
    dev->clearTrace();
    ASSERT_TRUE(setReg01Bit5(1));
    // With unity 16384, 0x06 bit 3 is set; with 8192 it is cleared.
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x01, 0x20}, {0x06, 0x08}}));
    dev->clearTrace();
    gChipState.shadingUnity = 8192;
    ASSERT_TRUE(setReg01Bit5(1));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x01, 0x20}, {0x06, 0x00}}));
    dev->clearTrace();
    // Only the low byte counts, so 0x100 acts as 0 and sends just register 0x01.
    ASSERT_TRUE(setReg01Bit5(0x100));  // low byte 0: bit 5 only
    EXPECT_EQ(dev->registerWrites().size(), 1u);

    // Single control bits: each one bit of its register, the others kept.
    struct Bit {
        bool (*set)(uint8_t);
        uint16_t reg;
        uint8_t bit;
    };
    const Bit bits[] = {{setScanEnable, 0x01, 0}, {setReg02Bit5, 0x02, 5}, {setReg05Bit3, 0x05, 3}};
    for (const Bit& b : bits) {
        // The shadow starts at 0x5A, so each write must keep every other bit of that pattern.
        setShadow(b.reg, 0x5A);
        dev->clearTrace();
        ASSERT_TRUE(b.set(1));
        ASSERT_TRUE(b.set(0));
        EXPECT_EQ(dev->registerWrites(),
                  (std::vector<RegisterWrite>{{b.reg, uint8_t(0x5A | (1 << b.bit))},
                                              {b.reg, uint8_t(0x5A & ~(1 << b.bit))}}))
            << std::hex << b.reg;
        setShadow(b.reg, 0);
    }

    dev->clearTrace();
    ASSERT_TRUE(setReg0D(1, 1));
    ASSERT_TRUE(setReg0D(0, 7));
    ASSERT_TRUE(setReg0D(3, 0));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x0D, 5}, {0x0D, 4}, {0x0D, 1}}));

    setShadow(0x1D, 0x20);
    dev->clearTrace();
    // Register 0x1D goes from 0x20 to 0x3F: the low five bits take 31 and bit 5 stays. The stored
    // factor is 31 + 1.
    ASSERT_TRUE(setLineAverage(31));
    EXPECT_EQ(gChipState.lineAverageFactor, 32);
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x1D, 0x3F}}));

    dev->clearTrace();
    // This bit is inverted: 0 sets 0x40, 1 clears it, and 0x100 acts as 0 because only the low
    // byte counts.
    ASSERT_TRUE(setReg02Bit6(0));
    ASSERT_TRUE(setReg02Bit6(1));
    ASSERT_TRUE(setReg02Bit6(0x100));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x02, 0x40}, {0x02, 0x00}, {0x02, 0x40}}));

    dev->clearTrace();
    // The 24-bit total is sent high byte first over 0x25, 0x26 and 0x27.
    ASSERT_TRUE(setTotalLines(0x123456));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x25, 0x12}, {0x26, 0x34}, {0x27, 0x56}}));

    // setReg06Low: mode 0 touches 0x06 only; other modes first 0xFE and 0xFF.
    setShadow(0x06, 0xFF);
    setShadow(0xFE, 0xF0);
    dev->clearTrace();
    // Each mode replaces the low three bits of 0x06 and keeps the upper bits of 0xFF. Modes other
    // than 0 first set bit 3 of 0xFE (0xF0 to 0xF8) and write 0 to 0xFF.
    ASSERT_TRUE(setReg06Low(0));
    ASSERT_TRUE(setReg06Low(1));
    ASSERT_TRUE(setReg06Low(5));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x06, 0xF8}, {0xFE, 0xF8}, {0xFF, 0x00},
                                                                 {0x06, 0xFA}, {0xFE, 0xF8}, {0xFF, 0x00},
                                                                 {0x06, 0xFB}}));
}

TEST_F(ChipLinkTest, PixelFormatValues)
{
    struct Case {
        uint32_t bits;
        uint8_t mono;
        uint8_t value;
    };
    // colour 8 and 16 bits, gray 8 and 16 bits, as scan programming passes them
    const Case cases[] = {{24, 1, 0}, {48, 1, 4}, {8, 1, 2}, {16, 1, 6},
                          {1, 0, 9},  {8, 2, 3},  {16, 3, 4}, {32, 1, 0}};
    for (const Case& c : cases) {
        // The format value goes into bits 4-7 of 0x04 and the low nibble 0x0F is kept. 32 bits
        // with mono 1 gives the same value as 24.
        setShadow(0x04, 0x0F);
        dev->clearTrace();
        ASSERT_TRUE(setPixelFormat(c.bits, c.mono));
        EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x04, uint8_t(0x0F | (c.value << 4))}}))
            << c.bits << " " << int(c.mono);
    }
}

TEST_F(ChipLinkTest, UnusedHelpers)
{
    // Resolutions snap down to 2400, 600 or 300, and anything below 300 rises to 300.
    EXPECT_EQ(snapResolution(4800), 2400);
    EXPECT_EQ(snapResolution(1199), 600);
    EXPECT_EQ(snapResolution(300), 300);
    EXPECT_EQ(snapResolution(100), 300);
    // Gain code 75 stands for factor 1.0. Code 283 gives 0.0, as does factor 0 map to code 0.
    EXPECT_FLOAT_EQ(afeGainCodeToFactor(75), 1.0f);
    EXPECT_EQ(afeGainFactorToCode(1.0f), 75);
    EXPECT_EQ(afeGainFactorToCode(0.0f), 0);
    EXPECT_EQ(afeGainCodeToFactor(283), 0.0f);

    // These two device registers supply the high and low bytes that readAfeRegister(3) assembles
    // into 0x012C.
    dev->setRegister(0x106, 0x01);
    dev->setRegister(0x107, 0x2C);
    uint16_t value = 0;
    ASSERT_TRUE(readAfeRegister(3, &value));
    EXPECT_EQ(value, 0x012C);
}
