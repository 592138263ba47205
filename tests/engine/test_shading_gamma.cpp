// Shading words and gamma curves: layout, sizes and what lands in chip memory.
#include "chip_init.h"
#include "chip_link_fixture.h"
#include "shading_gamma.h"

#include <gtest/gtest.h>

#include <vector>

using kttest::ChipLinkTest;
using kttest::Fault;
using kttest::le16Words;
using kttest::RegisterWrite;

namespace {

class ShadingTest : public ChipLinkTest {
protected:
    // Lays the shading areas out for a base resolution, as an initialisation does.
    void layOut(uint32_t base)
    {
        gChipState.baseDpi = base;
        gChipState.shadingUnity = 16384;
        setShadingAreas();
        dev->clearTrace();
    }
};

} // namespace

TEST(ShadingGain, Values)
{
    EXPECT_EQ(shadingGain(61440, 0, 16384), 16384);
    EXPECT_EQ(shadingGain(20000, 4640, 16384), 65535);  // difference 15360
    EXPECT_EQ(shadingGain(20001, 4640, 16384), 65531);  // 15361
    EXPECT_EQ(shadingGain(5000, 5000, 16384), 65535);   // white equal to dark
    EXPECT_EQ(shadingGain(100, 5000, 16384), 65535);    // white below dark
    EXPECT_EQ(shadingGain(61440, 0, 8192), 8192);
    EXPECT_EQ(shadingGain(65535, 0, 16384), 15360);
}

TEST(ShadingWords, LayoutWithGapAndZeroFill)
{
    std::vector<uint16_t> white(121), dark(121);
    for (uint16_t i = 0; i < 121; ++i) {
        dark[i] = uint16_t(1000 + i);
        white[i] = uint16_t(dark[i] + 61440 / 2);  // gain 2.0
    }
    std::vector<uint16_t> words(3, 0xBEEF);
    ASSERT_TRUE(buildShadingWords(white.data(), dark.data(), 121, 6, 16384, true, &words));
    ASSERT_EQ(words.size(), 258u);
    for (size_t w = 0; w < 12; ++w) EXPECT_EQ(words[w], 0) << w;           // before the start
    EXPECT_EQ(words[12], 1000);                                             // pixel 0
    EXPECT_EQ(words[13], 32768);
    EXPECT_EQ(words[250], 1119);                                            // pixel 119
    EXPECT_EQ(words[251], 32768);
    for (size_t w = 252; w < 256; ++w) EXPECT_EQ(words[w], 0) << w;         // the gap
    EXPECT_EQ(words[256], 1120);                                            // pixel 120
    EXPECT_EQ(words[257], 32768);

    // Without the gap the entries run on: 120 pixels end at word 252.
    ASSERT_TRUE(buildShadingWords(white.data(), dark.data(), 120, 6, 16384, false, &words));
    EXPECT_EQ(words.size(), 252u);
    EXPECT_EQ(words[250], 1119);

    // From start 0 every block holds 126 entries: pixel 251 is the last of
    // block 1 (words 506-507), pixel 252 the first of block 2 (512-513).
    std::vector<uint16_t> w2(300, 61440), d2(300, 0);
    ASSERT_TRUE(buildShadingWords(w2.data(), d2.data(), 300, 0, 16384, true, &words));
    for (size_t w : {252u, 253u, 254u, 255u, 508u, 509u, 510u, 511u}) EXPECT_EQ(words[w], 0) << w;
    EXPECT_EQ(words[507], 16384);
    EXPECT_EQ(words[513], 16384);
    // 300 pixels: two full blocks of 126 entries, then 48 entries
    EXPECT_EQ(words.size(), 512u + 2 * 48);

    // Negative start and missing references are refused; words untouched.
    words.assign(2, 7);
    EXPECT_FALSE(buildShadingWords(w2.data(), d2.data(), 10, -1, 16384, true, &words));
    EXPECT_FALSE(buildShadingWords(nullptr, d2.data(), 10, 0, 16384, true, &words));
    EXPECT_EQ(words, (std::vector<uint16_t>{7, 7}));
    ASSERT_TRUE(buildShadingWords(nullptr, nullptr, 0, 6, 16384, true, &words));
    EXPECT_EQ(words, std::vector<uint16_t>(12, 0));
}

// The calibration's uploads: the full sensor width from start position 6.
TEST_F(ShadingTest, UploadSizesByResolution)
{
    struct Case {
        uint32_t base;
        uint16_t pixels;
        uint32_t bytes;
    };
    const Case cases[] = {
        {1200, 3888, 15816}, {2400, 7776, 31616}, {2400, 15552, 63216}, {2400, 31104, 126408},
        {1200, 120, 512},    {1200, 121, 516},    {1200, 0, 24},
    };
    for (const Case& c : cases) {
        layOut(c.base);
        std::vector<uint16_t> white(c.pixels, 50000), dark(c.pixels, 1000);
        ASSERT_TRUE(uploadShadingColour(white.data(), white.data(), white.data(), dark.data(),
                                        dark.data(), dark.data(), c.pixels, 6))
            << c.pixels;
        const auto memory = dev->memoryWrites();
        ASSERT_EQ(memory.size(), 3u);
        const uint32_t area1 = c.base == 1200 ? 0x10024000 : 0x10034000;
        const uint32_t area2 = c.base == 1200 ? 0x10034000 : 0x10054000;
        EXPECT_EQ(memory[0].address, 0x10014000u);
        EXPECT_EQ(memory[1].address, area1);
        EXPECT_EQ(memory[2].address, area2);
        for (const auto& m : memory) EXPECT_EQ(m.bytes.size(), c.bytes) << c.pixels;
        // Register 0x01 bit 1 is cleared last.
        const auto writes = dev->registerWrites();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes.back().reg, 0x01);
        EXPECT_EQ(writes.back().value & 0x02, 0);
    }
}

TEST_F(ShadingTest, ColourUploadPutsEachChannelInItsArea)
{
    layOut(1200);
    setShadow(0x01, 0xFF);
    const uint16_t n = 130;
    std::vector<uint16_t> white[3], dark[3];
    for (int ch = 0; ch < 3; ++ch) {
        for (uint16_t i = 0; i < n; ++i) {
            dark[ch].push_back(uint16_t(100 * ch + i));
            white[ch].push_back(uint16_t(dark[ch].back() + 61440 / (ch + 1)));
        }
    }
    ASSERT_TRUE(uploadShadingColour(white[0].data(), white[1].data(), white[2].data(), dark[0].data(),
                                    dark[1].data(), dark[2].data(), n, 6));
    const auto memory = dev->memoryWrites();
    ASSERT_EQ(memory.size(), 3u);
    for (int ch = 0; ch < 3; ++ch) {
        const auto words = le16Words(memory[ch].bytes);
        ASSERT_EQ(words.size(), 12u + 2 * 130 + 4);
        EXPECT_EQ(words[12], 100 * ch);
        EXPECT_EQ(words[13], 16384 * (ch + 1));
        EXPECT_EQ(words[256], 100 * ch + 120);
        for (size_t w : {0u, 11u, 252u, 255u}) EXPECT_EQ(words[w], 0) << w;
    }
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x01, 0xFD}}));
}

TEST_F(ShadingTest, GrayUploadWritesAreaZeroOnly)
{
    layOut(2400);
    std::vector<uint16_t> white(200, 61440), dark(200, 0);
    ASSERT_TRUE(uploadShadingGray(white.data(), dark.data(), 200, 6));
    const auto memory = dev->memoryWrites();
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory[0].address, 0x10014000u);
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x01, 0x00}}));
}

TEST_F(ShadingTest, RefusalsAndFailures)
{
    layOut(1200);
    std::vector<uint16_t> white(40000, 61440), dark(40000, 0);

    // A negative start is refused before anything is sent.
    EXPECT_FALSE(uploadShadingColour(white.data(), white.data(), white.data(), dark.data(),
                                     dark.data(), dark.data(), 100, -6));
    EXPECT_FALSE(uploadShadingGray(white.data(), dark.data(), 100, -1));
    // So is an upload that would run past its area into the next one: a
    // 2400 dpi line with areas laid out for base 1200.
    EXPECT_FALSE(uploadShadingGray(white.data(), dark.data(), 31104, 6));
    EXPECT_EQ(dev->transactionCount(), 0u);
    // The largest line that fits area 0 fills its 65536 bytes exactly.
    EXPECT_FALSE(uploadShadingGray(white.data(), dark.data(), 16123, 6));
    EXPECT_EQ(dev->transactionCount(), 0u);
    EXPECT_TRUE(uploadShadingGray(white.data(), dark.data(), 16122, 6));
    ASSERT_EQ(dev->memoryWrites().size(), 1u);
    EXPECT_EQ(dev->memoryWrites()[0].bytes.size(), 65536u);

    // Before any initialisation there are no areas.
    gChipState = ChipState{};
    dev->clearTrace();
    EXPECT_FALSE(uploadShadingGray(white.data(), dark.data(), 10, 6));
    EXPECT_EQ(dev->transactionCount(), 0u);

    // A failed second area stops the upload: area 0 stays written, register
    // 0x01 is not cleared. Area 1's header is transaction 4.
    layOut(1200);
    dev->failAt(4, Fault::error());
    EXPECT_FALSE(uploadShadingColour(white.data(), white.data(), white.data(), dark.data(),
                                     dark.data(), dark.data(), 100, 6));
    EXPECT_EQ(dev->memoryWrites().size(), 1u);
    EXPECT_EQ(dev->transactionCount(), 4u);
    EXPECT_TRUE(dev->registerWrites().empty());
}

TEST_F(ShadingTest, GapLeftOutWhenTimerCodeIsTwo)
{
    layOut(1200);
    setShadow(0x06, 2 << 5);
    std::vector<uint16_t> white(120, 61440), dark(120, 0);
    ASSERT_TRUE(uploadShadingGray(white.data(), dark.data(), 120, 6));
    ASSERT_EQ(dev->memoryWrites().size(), 1u);
    EXPECT_EQ(dev->memoryWrites()[0].bytes.size(), 504u);
}

TEST(GammaCurve, Values)
{
    uint16_t curve[256];
    ASSERT_TRUE(computeGammaCurve(10, curve));
    for (uint32_t k = 0; k < 255; ++k) ASSERT_EQ(curve[k], 256 * (k + 1)) << k;
    EXPECT_EQ(curve[255], 65535);

    ASSERT_TRUE(computeGammaCurve(16, curve));
    const std::pair<int, uint16_t> points[] = {{0, 2048},   {1, 3158},   {2, 4069},   {3, 4870},
                                               {63, 27554}, {127, 42494}, {191, 54751}, {254, 65375},
                                               {255, 65535}};
    for (auto [k, v] : points) EXPECT_EQ(curve[k], v) << k;
    for (int k = 1; k < 256; ++k) EXPECT_GT(curve[k], curve[k - 1]) << k;

    // Gamma 0 gives an all-black curve, a negative one values above 16 bits.
    curve[0] = 1234;
    EXPECT_FALSE(computeGammaCurve(0, curve));
    EXPECT_FALSE(computeGammaCurve(-16, curve));
    EXPECT_EQ(curve[0], 1234);
    ASSERT_TRUE(computeGammaCurve(1, curve));  // very dark but valid
    EXPECT_EQ(curve[254], 63020);
    EXPECT_EQ(curve[0], 0);
}

TEST_F(ChipLinkTest, GammaUploadWritesRegistersAndThreeTables)
{
    for (int32_t g : {10, 16}) {
        dev->clearTrace();
        ASSERT_TRUE(uploadGamma(g));
        EXPECT_EQ(dev->registerPackets(),
                  (std::vector<std::vector<RegisterWrite>>{{{0xC5, 0}, {0xC6, 0}},
                                                           {{0xC7, 0}, {0xC8, 0}},
                                                           {{0xC9, 0}, {0xCA, 0}},
                                                           {{0xBD, 0}},
                                                           {{0xBE, 7}}}));
        const auto memory = dev->memoryWrites();
        ASSERT_EQ(memory.size(), 3u);
        EXPECT_EQ(memory[0].address, 0x01000000u);
        EXPECT_EQ(memory[1].address, 0x01000200u);
        EXPECT_EQ(memory[2].address, 0x01000400u);
        const auto words = le16Words(memory[0].bytes);
        ASSERT_EQ(words.size(), 256u);
        EXPECT_EQ(words[0], g == 10 ? 256 : 2048);
        EXPECT_EQ(words[1], g == 10 ? 512 : 3158);
        EXPECT_EQ(words[255], 65535);
        EXPECT_EQ(memory[1].bytes, memory[0].bytes);
        EXPECT_EQ(memory[2].bytes, memory[0].bytes);
    }

    // uploadGamma(10) reproduces the initialisation's linear curve.
    dev->clearTrace();
    ASSERT_TRUE(uploadDefaultGamma(1));
    const auto linear = dev->traceText();
    const auto linearMemory = dev->memoryWrites();
    dev->clearTrace();
    ASSERT_TRUE(uploadGamma(10));
    EXPECT_EQ(dev->traceText(), linear);
    EXPECT_EQ(dev->memoryWrites(), linearMemory);
}

TEST_F(ChipLinkTest, GammaFailures)
{
    // Transactions: five register writes with acks (1-10), then per table a
    // header, its ack and the bulk OUT. The second table's header is 14,
    // its bulk 16.
    for (size_t k : {14u, 15u, 16u}) {
        dev->clearTrace();
        dev->failAt(k, k == 15 ? Fault::refuseAck() : Fault::error());
        EXPECT_FALSE(uploadGamma(16)) << k;
        EXPECT_EQ(dev->memoryWrites().size(), 1u) << k;
        EXPECT_EQ(dev->transactionCount(), k) << k;
    }
    // A failed register write sends no table.
    dev->clearTrace();
    dev->failAt(4, Fault::refuseAck());
    EXPECT_FALSE(uploadGamma(16));
    EXPECT_EQ(dev->transactionCount(), 4u);

    // Gamma 0 or below is refused before anything is sent.
    dev->clearTrace();
    EXPECT_FALSE(uploadGamma(0));
    EXPECT_FALSE(uploadGamma(-10));
    EXPECT_EQ(dev->transactionCount(), 0u);
}

TEST_F(ChipLinkTest, DefaultGammaInverseMode)
{
    ASSERT_TRUE(uploadDefaultGamma(0));
    EXPECT_EQ(dev->registerPackets(),
              (std::vector<std::vector<RegisterWrite>>{{{0xC5, 0xFF}, {0xC6, 0xFF}},
                                                       {{0xC7, 0xFF}, {0xC8, 0xFF}},
                                                       {{0xC9, 0xFF}, {0xCA, 0xFF}},
                                                       {{0xBD, 7}},
                                                       {{0xBE, 0}}}));
    const auto words = le16Words(dev->memoryWrites().at(0).bytes);
    EXPECT_EQ(words[0], 0xFEFF);
    EXPECT_EQ(words[254], 0xFEFF - 256 * 254);
    EXPECT_EQ(words[255], 0);
}

TEST_F(ShadingTest, UnusedPatterns)
{
    layOut(1200);
    ASSERT_TRUE(uploadShadingTestPattern());
    const auto memory = dev->memoryWrites();
    ASSERT_EQ(memory.size(), 3u);
    const uint32_t stripe[3] = {240, 260, 280};
    for (int ch = 0; ch < 3; ++ch) {
        const auto words = le16Words(memory[ch].bytes);
        // pixel i sits at word 4 + 2i plus 4 words per full block before it
        auto gainAt = [&](uint32_t i) { return words[4 + 2 * i + 4 * ((i + 2) / 126) + 1]; };
        EXPECT_EQ(gainAt(stripe[ch] - 1), 16384) << ch;
        EXPECT_EQ(gainAt(stripe[ch]), 0) << ch;
        EXPECT_EQ(gainAt(stripe[ch] + 7), 0) << ch;
        EXPECT_EQ(gainAt(stripe[ch] + 8), 16384) << ch;
    }
    dev->clearTrace();
    ASSERT_TRUE(writeFixedTable0A00());
    ASSERT_EQ(dev->memoryWrites().size(), 1u);
    EXPECT_EQ(dev->memoryWrites()[0].address, 0x01000A00u);
    ASSERT_EQ(dev->memoryWrites()[0].bytes.size(), 128u);
    EXPECT_EQ(dev->memoryWrites()[0].bytes[0], 51);
    EXPECT_EQ(dev->memoryWrites()[0].bytes[8 * 15], 34);
}
