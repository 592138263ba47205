// The sensor-segment reorder, the raw line readers and the helpers kept for
// the document feeder (transpose, line ring).
#include "chip_link_fixture.h"
#include "driver.h"
#include "line_read.h"
#include "protocol.h"
#include "scan_program.h"
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace kttest;

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets 65536 bytes of reorder scratch first, far more than any line it reorders, so only
// the geometry decides whether a call is accepted.
class ReorderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(reserveReorderScratch(1 << 16)); }
};

TEST_F(ReorderTest, GrayEightBitExample)
{
    Bytes line = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    // Traced by the index rule with n = 6, s = 2: output 0 takes raw 5, output 1 raw 2, output 2
    // raw 4, then 1, 3, 0.
    ASSERT_TRUE(reorderGrayLine(line.data(), 6, 1, true));
    EXPECT_EQ(line, (Bytes{0x15, 0x12, 0x14, 0x11, 0x13, 0x10}));
}

TEST_F(ReorderTest, GraySixteenBitKeepsBytePairs)
{
    // Samples u, v, w of two bytes each become w, v, u.
    Bytes line = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // With two-byte samples the 6 bytes are n = 3 samples and s = 1, so source n - 1 - q reverses
    // the samples while each pair keeps its byte order.
    ASSERT_TRUE(reorderGrayLine(line.data(), 6, 1, false));
    EXPECT_EQ(line, (Bytes{0x05, 0x06, 0x03, 0x04, 0x01, 0x02}));
}

TEST_F(ReorderTest, ColourEightBitExample)
{
    // Sub-lines (a0 a1 a2), (b0 b1 b2), (c0 c1 c2) become pixels
    // (b2 c2 a2), (b1 c1 a1), (b0 c0 a0).
    Bytes line = {0xA0, 0xA1, 0xA2, 0xB0, 0xB1, 0xB2, 0xC0, 0xC1, 0xC2};
    // Each 3-byte sub-line has s = 1 and is reversed on its own; the reversed sub-lines are then
    // interleaved in the order 1, 2, 0.
    ASSERT_TRUE(reorderColourLine(line.data(), 9, 3, true));
    EXPECT_EQ(line, (Bytes{0xB2, 0xC2, 0xA2, 0xB1, 0xC1, 0xA1, 0xB0, 0xC0, 0xA0}));
}

// The index rule written out independently: output sample i of segment q,
// j = i - q s, is input sample n - 1 - (3j + q).
Bytes referenceSubLine(const uint8_t* raw, uint32_t n, uint32_t b)
{
    // s is the segment length; callers only pass n that is a multiple of 3, so i / s stays within
    // 0 to 2.
    const uint32_t s = n / 3;
    Bytes out(size_t(n) * b);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t q = i / s;
        const uint32_t j = i - q * s;
        // Example with n = 6, s = 2, i = 3: q = 1, j = 1, so the source is 6 - 1 - 4 = 1.
        const uint32_t src = n - 1 - (3 * j + q);
        std::memcpy(&out[size_t(i) * b], raw + size_t(src) * b, b);
    }
    return out;
}

TEST_F(ReorderTest, RandomLinesMatchTheIndexRule)
{
    // A fixed seed makes any failing round reproducible from its SCOPED_TRACE values.
    std::mt19937 rng(6581);
    for (int round = 0; round < 400; ++round) {
        // s runs from 1 to 97, so n runs from 3 to 291 samples, always a multiple of 3.
        const uint32_t s = 1 + rng() % 97;
        const uint32_t n = 3 * s;
        const bool eightBit = rng() & 1;
        const bool colour = rng() & 1;
        const uint32_t b = eightBit ? 1 : 2;
        const uint32_t subLines = colour ? 3 : 1;
        const uint32_t bytes = n * b * subLines;
        Bytes raw(bytes);
        for (auto& x : raw)
            x = uint8_t(rng());

        Bytes expected(bytes);
        // Colour expectation: every sub-line is reordered by the rule, then pixel sample c is
        // taken from sub-line (c + 1) % 3, as in the 8-bit colour example.
        if (colour) {
            Bytes sub[3];
            for (uint32_t k = 0; k < 3; ++k)
                sub[k] = referenceSubLine(&raw[size_t(k) * n * b], n, b);
            for (uint32_t i = 0; i < n; ++i)
                for (uint32_t c = 0; c < 3; ++c)  // sub-lines 1, 2, 0
                    std::memcpy(&expected[(size_t(i) * 3 + c) * b], &sub[(c + 1) % 3][size_t(i) * b], b);
        } else {
            expected = referenceSubLine(raw.data(), n, b);
        }

        // raw stays untouched as the source for the copying variant, while inPlace is the copy the
        // in-place variant rewrites; both must equal the same expectation.
        Bytes inPlace = raw, out(bytes);
        SCOPED_TRACE(testing::Message() << "s=" << s << " colour=" << colour << " 8bit=" << eightBit);
        if (colour) {
            ASSERT_TRUE(reorderColourLine(inPlace.data(), bytes, 3, eightBit));
            ASSERT_TRUE(reorderColourLineTo(raw.data(), out.data(), bytes, 3, eightBit));
        } else {
            ASSERT_TRUE(reorderGrayLine(inPlace.data(), bytes, 1, eightBit));
            ASSERT_TRUE(reorderGrayLineTo(raw.data(), out.data(), bytes, 1, eightBit));
        }
        EXPECT_EQ(inPlace, expected);
        EXPECT_EQ(out, expected);
        // The stride 1 + n / 7 spot-checks about eight indices per round; i % s and i / s are the
        // j and q of the rule.
        for (uint32_t i = 0; i < n; i += 1 + n / 7)
            EXPECT_EQ(rawIndexOfReordered(i, n), n - 1 - (3 * (i % s) + i / s));
    }
}

TEST_F(ReorderTest, RefusesGeometriesItCannotHandle)
{
    struct Case {
        const char* what;
        bool colour;
        uint32_t bytes;
        uint32_t subLines;
        bool eightBit;
    };
    const Case cases[] = {
        {"gray, length not a multiple of 3", false, 7, 1, true},
        {"gray, 16-bit, 4 samples", false, 8, 1, false},
        {"gray, 16-bit, odd length", false, 9, 1, false},
        {"gray with 3 sub-lines", false, 9, 3, true},
        {"gray with 2 sub-lines", false, 12, 2, true},
        {"gray, empty", false, 0, 1, true},
        {"colour with 1 sub-line", true, 9, 1, true},
        {"colour with 2 sub-lines", true, 12, 2, true},
        {"colour with 4 sub-lines", true, 24, 4, true},
        {"colour with 0 sub-lines", true, 9, 0, true},
        {"colour, sub-line not a multiple of 3", true, 12, 3, true},
        {"colour, length not split in 3", true, 10, 3, true},
        {"colour, 16-bit, odd sub-line", true, 9, 3, false},
        {"colour, empty", true, 0, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes line(64);
        for (size_t i = 0; i < line.size(); ++i)
            line[i] = uint8_t(i);
        const Bytes before = line;
        Bytes out(64, 0xEE);
        // Every refused case must return false from both variants and leave the input as it was
        // and the 0xEE-filled output unwritten.
        const bool inPlace = c.colour ? reorderColourLine(line.data(), c.bytes, c.subLines, c.eightBit)
                                      : reorderGrayLine(line.data(), c.bytes, c.subLines, c.eightBit);
        const bool copied = c.colour
                                ? reorderColourLineTo(line.data(), out.data(), c.bytes, c.subLines, c.eightBit)
                                : reorderGrayLineTo(line.data(), out.data(), c.bytes, c.subLines, c.eightBit);
        EXPECT_FALSE(inPlace);
        EXPECT_FALSE(copied);
        EXPECT_EQ(line, before);
        EXPECT_EQ(out, Bytes(64, 0xEE));
    }
    // A null line is refused even with an otherwise valid gray geometry.
    EXPECT_FALSE(reorderGrayLine(nullptr, 6, 1, true));
    EXPECT_FALSE(reorderColourLineTo(nullptr, nullptr, 9, 3, true));
}

TEST(ReorderScratch, LineLongerThanTheScanScratchIsRefusedNotAllocated)
{
    ASSERT_TRUE(reserveReorderScratch(12));
    const uint32_t reserved = reorderScratchBytes();
    Bytes line(size_t(reserved) + 3, 1);
    EXPECT_FALSE(reorderGrayLine(line.data(), reserved + 3, 1, true));
    EXPECT_EQ(line, Bytes(size_t(reserved) + 3, 1));
    // The refusal must not grow the scratch to fit the long line.
    EXPECT_EQ(reorderScratchBytes(), reserved);
}

TEST(Transpose, PlanarToInterleaved)
{
    Bytes line = {1, 2, 3, 4, 5, 6};  // planes (1 2) (3 4) (5 6)
    // Three planes of two bytes, (1 2) (3 4) (5 6), interleave to pixels (1 3 5) (2 4 6).
    ASSERT_TRUE(transposePlanarLine(line.data(), 6, 3, true));
    EXPECT_EQ(line, (Bytes{1, 3, 5, 2, 4, 6}));
    Bytes wide = {1, 1, 2, 2, 3, 3, 4, 4};  // two planes of two 16-bit samples
    ASSERT_TRUE(transposePlanarLine(wide.data(), 8, 2, false));
    EXPECT_EQ(wide, (Bytes{1, 1, 3, 3, 2, 2, 4, 4}));
    // Refused: 7 bytes do not split into 3 planes, 0 planes, and 6 bytes cannot hold 4 planes of
    // two-byte samples.
    EXPECT_FALSE(transposePlanarLine(line.data(), 7, 3, true));
    EXPECT_FALSE(transposePlanarLine(line.data(), 6, 0, true));
    EXPECT_FALSE(transposePlanarLine(line.data(), 6, 4, false));
}

// ---------------------------------------------------------------------------
// Readers on the wire.

class LineReadTest : public ChipLinkTest {
protected:
    void SetUp() override
    {
        ChipLinkTest::SetUp();
        // programmed() overwrites these three globals, so they are saved here and restored in
        // TearDown before the next test reads them.
        saved_ = {gRawLineBytes, gSubLinesPerLine, gSixteenBitSamples};
    }
    void TearDown() override
    {
        gRawLineBytes = saved_.raw;
        gSubLinesPerLine = saved_.sub;
        gSixteenBitSamples = saved_.sixteen;
        // The ring is freed before the base fixture's own teardown, so no ring outlives the test
        // that allocated it.
        freeLineRing();
        ChipLinkTest::TearDown();
    }
    // The scan state a programmed scan leaves.
    static void programmed(uint32_t rawLineBytes, uint8_t subLines, bool sixteenBit)
    {
        gRawLineBytes = rawLineBytes;
        gSubLinesPerLine = subLines;
        gSixteenBitSamples = sixteenBit;
        // This assertion sits inside a helper, so on failure it returns only from the helper and
        // the calling test goes on.
        ASSERT_TRUE(reserveReorderScratch(rawLineBytes));
    }
    // The bulk reads the device saw, by length.
    std::vector<uint32_t> bulkReads() const
    {
        std::vector<uint32_t> lengths;
        for (const Transaction& t : dev->trace())
            if (t.type == Transaction::Type::BulkIn)
                lengths.push_back(t.length);
        return lengths;
    }

    struct {
        uint32_t raw;
        uint8_t sub;
        bool sixteen;
    } saved_{};
};

// Eleven lines of 93312 bytes, 1026432 in total, must arrive in one bulk read.
TEST_F(LineReadTest, ElevenLinesGoInOneTransfer)
{
    programmed(93312, 3, false);
    std::vector<uint8_t> buffer(11 * 93312);
    ASSERT_EQ(readLines(buffer.data(), buffer.size(), 11, 93312), kLinesOk);
    EXPECT_EQ(bulkReads(), (std::vector<uint32_t>{1026432}));
    // The memory header names the image data and the length, little-endian.
    const auto trace = dev->trace();
    ASSERT_GE(trace.size(), 1u);
    EXPECT_EQ(trace[0].setup.wValue, 0x82);
    EXPECT_EQ(trace[0].setup.wIndex, 0);
    // The last four bytes are 1026432 = 0x000FA980 in little-endian order.
    EXPECT_EQ(trace[0].data, (Bytes{0x00, 0x00, 0x00, 0x10, 0x80, 0xA9, 0x0F, 0x00}));
    // Sampling every 4099 bytes, each byte must equal the low byte of its offset in the transfer.
    for (size_t i = 0; i < buffer.size(); i += 4099)
        ASSERT_EQ(buffer[i], uint8_t(i));
}

TEST_F(LineReadTest, RefusedReadsTouchNeitherWireNorBuffer)
{
    programmed(600, 1, false);
    std::vector<uint8_t> buffer(6000, 0xAB);
    struct Case {
        const char* what;
        void* buffer;
        size_t capacity;
        int32_t count;
        uint32_t lineBytes;
    };
    // The cases are refused for a zero or negative count, a line length different from the
    // programmed 600, a capacity under count × 600 (5999 < 6000), and a null buffer.
    const Case cases[] = {
        {"no lines", buffer.data(), 6000, 0, 600},
        {"negative count", buffer.data(), 6000, -1, 600},
        {"most negative count", buffer.data(), 6000, INT32_MIN, 600},
        {"line length of another scan", buffer.data(), 6000, 2, 1800},
        {"buffer one byte short", buffer.data(), 5999, 10, 600},
        {"buffer far too small", buffer.data(), 100, 1, 600},
        {"no buffer", nullptr, 6000, 1, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readLines(c.buffer, c.capacity, c.count, c.lineBytes), kLinesFailed);
        EXPECT_EQ(readLinesReordered(c.buffer, c.capacity, c.count, c.lineBytes), kLinesFailed);
    }
    EXPECT_EQ(dev->transactionCount(), 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(6000, 0xAB));

    // More than 32 bits of data in one read.
    programmed(93312, 3, false);
    // 46030 × 93312 = 4295151360 bytes exceeds 2^32, so even an unlimited capacity is refused.
    EXPECT_EQ(readLines(buffer.data(), SIZE_MAX, 46030, 93312), kLinesFailed);
    // No scan programmed.
    gRawLineBytes = 0;
    // A line length of 0 matches gRawLineBytes, yet is still refused.
    EXPECT_EQ(readLines(buffer.data(), 6000, 1, 0), kLinesFailed);
    EXPECT_EQ(dev->transactionCount(), 0u);
}

TEST_F(LineReadTest, FailedTransferAnswersFailed)
{
    programmed(600, 1, false);
    std::vector<uint8_t> buffer(1200);
    // The third transaction is the bulk read, which here delivers only 100 of the 1200 bytes.
    dev->failAt(3, Fault::shortTransfer(100));  // header, ack, bulk
    EXPECT_EQ(readLines(buffer.data(), buffer.size(), 2, 600), kLinesFailed);
    dev->clearTrace();
    // Refusing the ack after the header makes the read fail before any bulk read is issued.
    dev->failAt(2, Fault::refuseAck());
    EXPECT_EQ(readLinesReordered(buffer.data(), buffer.size(), 2, 600), kLinesFailed);
    EXPECT_TRUE(bulkReads().empty());
}

TEST_F(LineReadTest, ReorderedReadOfSixteenBitGrayMovesSamplePairs)
{
    // One 16-bit gray line of s = 2: samples u0..u5 (two bytes each, as the
    // bulk pattern gives them) in reordered order.
    programmed(12, 1, true);
    Bytes buffer(24, 0);
    // Both lines, 24 bytes, come in one bulk read and are then reordered line by line.
    ASSERT_EQ(readLinesReordered(buffer.data(), buffer.size(), 2, 12), kLinesOk);
    EXPECT_EQ(bulkReads(), (std::vector<uint32_t>{24}));
    // Raw samples of line 0: (0 1) (2 3) (4 5) (6 7) (8 9) (10 11); reordered
    // sample order 5 2 4 1 3 0.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12),
              (Bytes{10, 11, 4, 5, 8, 9, 2, 3, 6, 7, 0, 1}));
    EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.end()),
              (Bytes{22, 23, 16, 17, 20, 21, 14, 15, 18, 19, 12, 13}));
}

TEST_F(LineReadTest, ReorderedColourRead)
{
    programmed(9, 3, false);
    Bytes buffer(9);
    ASSERT_EQ(readLinesReordered(buffer.data(), buffer.size(), 1, 9), kLinesOk);
    // Sub-lines (0 1 2) (3 4 5) (6 7 8) reverse to (2 1 0) (5 4 3) (8 7 6) and interleave in the
    // order 1, 2, 0: (5 8 2) (4 7 1) (3 6 0).
    EXPECT_EQ(buffer, (Bytes{5, 8, 2, 4, 7, 1, 3, 6, 0}));
}

TEST_F(LineReadTest, LineRingDelaysColourSamples)
{
    // Colour, 8-bit, two pixels per line, delay of one line: sample c of an
    // output pixel comes from the slot c lines further on.
    programmed(6, 3, false);
    // Byte k of line L reads 10 L + k, so each output value names both its line and its byte.
    dev->setBulkInPattern([](uint64_t offset) { return uint8_t(10 * (offset / 6) + offset % 6); });
    ASSERT_TRUE(allocLineRing(1, 0));
    EXPECT_EQ(gLineRing.slotCount, 3u);
    // Slots hold lines 0, 1, 2 (values 0-5, 10-15, 20-25).
    const Bytes newLine = {30, 31, 32, 33, 34, 35};
    Bytes out(6);
    ASSERT_TRUE(alignLine(newLine.data(), out.data(), 6));
    EXPECT_EQ(out, (Bytes{0, 11, 22, 3, 14, 25}));
    ASSERT_TRUE(alignLine(newLine.data(), out.data(), 6));  // slot 0 now holds line 3
    EXPECT_EQ(out, (Bytes{10, 21, 32, 13, 24, 35}));
    // A length other than the programmed 6 bytes is refused.
    EXPECT_FALSE(alignLine(newLine.data(), out.data(), 5));
    freeLineRing();
    EXPECT_FALSE(alignLine(newLine.data(), out.data(), 6));
}

TEST_F(LineReadTest, LineRingFailsCleanlyOnAFailedFill)
{
    programmed(6, 3, false);
    dev->failAt(3, Fault::error());
    // With the third transaction failing during the fill, the ring must be left disabled and
    // without slots.
    EXPECT_FALSE(allocLineRing(4, 6));
    EXPECT_FALSE(gLineRing.enabled);
    EXPECT_TRUE(gLineRing.slots.empty());
}

TEST_F(LineReadTest, FeederStatusOnTheFlatbedLeavesTheOutputAlone)
{
    int32_t out = 77;
    // On the flatbed the call succeeds without sending anything and leaves the output at 77; only
    // a null output is refused.
    EXPECT_TRUE(getFeederStatus(&out));
    EXPECT_EQ(out, 77);
    EXPECT_FALSE(getFeederStatus(nullptr));
    EXPECT_EQ(dev->transactionCount(), 0u);
}

} // namespace
