/*
 * Moves image lines from the scanner into memory and puts their samples into pixel order.
 * readRawLines and readLinesWithFeeder share readBlock, which checks the request against
 * gRawLineBytes, stops at a feeder page end once that end is known, and makes the transfer.
 * readLinesWithFeeder then reorders each line in place through the scratch line that
 * reserveReorderScratch must reserve first. The line ring is a second road: allocLineRing primes
 * one slot per line, readLineBlock fetches a block, copyFromCursor8/16 hand out its bytes, and
 * alignLine builds each output line from older stored lines. getFeederStatus and ejectSheet serve
 * the document feeder.
 */
#include "line_read.h"

#include "driver.h"
#include "lamp_control.h"
#include "motor.h"
#include "protocol.h"
#include "scan_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

LineRing gLineRing;

namespace {

// ---------------------------------------------------------------------------
// Scratch space of the in-place reorder: one line, reserved once per scan.
// The reorder runs on one thread at a time (the scan thread); the lock keeps
// a reservation from racing a reorder all the same.
std::mutex gScratchLock;
// Only grows: reserveReorderScratch enlarges it, nothing here shrinks it, and an in-place reorder
// fails when it is shorter than the line.
std::vector<uint8_t> gScratch;

// Samples of one sub-line, or 0 when the line does not split into subLines
// sub-lines of whole samples whose count is a positive multiple of 3.
uint32_t samplesPerSubLine(const void* line, uint32_t lineBytes, uint32_t subLines,
                           uint32_t sampleBytes)
{
    // Example: an 1800-byte line in 3 sub-lines of 1-byte samples gives 600, with 2-byte samples
    // 300; 1801 bytes fails the division and gives 0.
    if (!line || subLines == 0 || lineBytes == 0 || lineBytes % subLines != 0)
        return 0;
    const uint32_t subLineBytes = lineBytes / subLines;
    if (subLineBytes % sampleBytes != 0)
        return 0;
    const uint32_t n = subLineBytes / sampleBytes;
    return n % 3 == 0 ? n : 0;
}

// One sub-line of n samples of B bytes: output sample q s + j is raw sample
// n - 1 - (3j + q).
template <size_t B>
void reorderSubLine(const uint8_t* raw, uint8_t* out, uint32_t n)
{
    // Example with n = 6 (s = 2): the output is raw samples 5, 2, 4, 1, 3, 0, so each third of the
    // output is every third raw sample read backwards.
    const uint32_t s = n / 3;
    for (uint32_t q = 0; q < 3; ++q) {
        const uint8_t* src = raw + size_t(n - 1 - q) * B;
        uint8_t* dst = out + size_t(q) * s * B;
        for (uint32_t j = 0; j < s; ++j, src -= 3 * B, dst += B)
            std::memcpy(dst, src, B);
    }
}

// Three sub-lines of n samples into n pixels: sample i of reordered
// sub-lines 1, 2, 0.
template <size_t B>
void reorderColour(const uint8_t* raw, uint8_t* out, uint32_t n)
{
    // Output pixel q s + j takes raw index n - 1 - (3j + q) of each sub-line, as in
    // reorderSubLine; the 3n output samples fill as many bytes as the input, and out must not
    // overlap raw.
    const uint32_t s = n / 3;
    const uint8_t* sub0 = raw;
    const uint8_t* sub1 = raw + size_t(n) * B;
    const uint8_t* sub2 = raw + size_t(2) * n * B;
    for (uint32_t q = 0; q < 3; ++q) {
        size_t src = size_t(n - 1 - q) * B;
        uint8_t* dst = out + size_t(q) * s * 3 * B;
        for (uint32_t j = 0; j < s; ++j, src -= 3 * B, dst += 3 * B) {
            std::memcpy(dst, sub1 + src, B);
            std::memcpy(dst + B, sub2 + src, B);
            std::memcpy(dst + 2 * B, sub0 + src, B);
        }
    }
}

template <typename Fn>
bool reorderInPlace(uint8_t* line, uint32_t lineBytes, Fn&& reorderTo)
{
    // The lock covers the reorder and the copy back, so a reservation cannot resize the scratch
    // under them; on any failure the line is left as it was.
    std::lock_guard<std::mutex> hold(gScratchLock);
    if (gScratch.size() < lineBytes)
        return false;
    if (!reorderTo(line, gScratch.data()))
        return false;
    std::memcpy(line, gScratch.data(), lineBytes);
    return true;
}

// ---------------------------------------------------------------------------
// Readers.

// Steps 1 and 2 of a read: checks, feeder page-end counting, the transfer.
int readBlock(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes)
{
    // lineBytes must equal gRawLineBytes, and the block must fit both the buffer and the 32-bit
    // transfer length.
    if (!buffer || lineCount <= 0 || gRawLineBytes == 0 || lineBytes != gRawLineBytes)
        return kLinesFailed;
    const uint64_t total = uint64_t(lineCount) * gRawLineBytes;
    if (total > capacity || total > std::numeric_limits<uint32_t>::max())
        return kLinesFailed;

    FeederState& f = gFeederState;
    // Page end is checked only before a transfer: a block that starts before pageEndLine is read
    // whole, even when it runs past it.
    if (f.active) {
        if (f.linesRead >= f.pageEndLine)
            return kFeederPageEnd;
        uint8_t page = 0;
        // The end line is latched once per page, in modes 1 and 2, the first time the page number
        // reads non-zero: scan counter plus the post-feed count from register 0x43.
        if (!f.pageLatched && (f.mode == 1 || f.mode == 2) && readPageNumber(&page) && page != 0) {
            uint32_t scanCount = 0;
            uint16_t postFeed = 0;
            latchScanCounter(kScanCounterLatchWord);
            readScanCounter(&scanCount);
            f.pageLatched = true;
            readRegister16(0x43, &postFeed);
            int64_t endLine = int64_t(scanCount) + postFeed;
            // With three sub-lines per line the count becomes lines, rounding up: 3001 gives 1001.
            if (gSubLinesPerLine == 3)
                endLine = endLine / 3 + (endLine % 3 != 0 ? 1 : 0);
            f.pageEndLine = int32_t(std::min<int64_t>(endLine, std::numeric_limits<int32_t>::max()));
            std::printf("scan page num=%d CalADFLine=%d, PostFeed=%d, ScanCnt=%d, NowReadLine=%d\n",
                        int(page), f.pageEndLine, int(postFeed), int(scanCount), f.linesRead);
        }
    }
    return readImageData(buffer, uint32_t(total)) ? kLinesOk : kLinesFailed;
}

void countLines(int32_t lineCount)
{
    // Lines count only while the feeder is active and only after a successful read, so a failed or
    // page-end read leaves linesRead unchanged.
    if (gFeederState.active)
        gFeederState.linesRead += lineCount;
}

// ---------------------------------------------------------------------------
// Line ring.

template <size_t B>
void delayLine(const LineRing& ring, uint8_t* out, uint32_t lineBytes, bool colour, bool swapFirstThird)
{
    // Channel c of each pixel is copied, at the same byte offset, from the slot from x delayLines
    // past position, the oldest line. With delayLines 4 and 9 slots, channel 0 takes the oldest
    // line, channel 1 the line four newer, channel 2 the newest stored. swapFirstThird makes
    // channels 0 and 2 trade delays; gray uses channel 0 only.
    const uint32_t samplesPerPixel = colour ? 3 : 1;
    const uint32_t pixels = lineBytes / (B * samplesPerPixel);
    for (uint32_t c = 0; c < samplesPerPixel; ++c) {
        uint32_t from = colour && swapFirstThird ? 2 - c : c;
        const uint8_t* slot = ring.slots[(ring.position + from * ring.delayLines) % ring.slotCount];
        for (uint32_t p = 0; p < pixels; ++p) {
            const size_t at = (size_t(p) * samplesPerPixel + c) * B;
            std::memcpy(out + at, slot + at, B);
        }
    }
}

// As delayLine, but the second pixel of every pair (gray: the second
// sample) comes from the slots m further on.
template <size_t B>
void staggerLine(const LineRing& ring, uint8_t* out, uint32_t lineBytes, bool colour,
                 bool swapFirstThird)
{
    const uint32_t samplesPerPixel = colour ? 3 : 1;
    const uint32_t pixels = lineBytes / (B * samplesPerPixel);
    for (uint32_t c = 0; c < samplesPerPixel; ++c) {
        uint32_t from = colour && swapFirstThird ? 2 - c : c;
        // Odd pixels read the slot staggerLines further on, so they come from a line that much
        // newer than the even pixels of the same channel.
        const uint32_t base = ring.position + from * ring.delayLines;
        const uint8_t* even = ring.slots[base % ring.slotCount];
        const uint8_t* odd = ring.slots[(base + ring.staggerLines) % ring.slotCount];
        for (uint32_t p = 0; p < pixels; ++p) {
            const size_t at = (size_t(p) * samplesPerPixel + c) * B;
            std::memcpy(out + at, (p & 1 ? odd : even) + at, B);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------

bool reserveReorderScratch(uint32_t lineBytes)
{
    std::lock_guard<std::mutex> hold(gScratchLock);
    if (gScratch.size() >= lineBytes)
        return true;
    // On an allocation failure the scratch keeps its size, so a later in-place reorder of a longer
    // line fails.
    try {
        gScratch.resize(lineBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

uint32_t reorderScratchBytes()
{
    std::lock_guard<std::mutex> hold(gScratchLock);
    return uint32_t(gScratch.size());
}

bool reorderGrayLineTo(const uint8_t* raw, uint8_t* out, uint32_t lineBytes, uint32_t subLines,
                       bool eightBit)
{
    const uint32_t sampleBytes = eightBit ? 1 : 2;
    // Gray needs exactly one sub-line, colour below exactly three; a sample count that is not a
    // positive multiple of 3 also gives false with out untouched.
    const uint32_t n = subLines == 1 ? samplesPerSubLine(raw, lineBytes, 1, sampleBytes) : 0;
    if (n == 0 || !out)
        return false;
    if (eightBit)
        reorderSubLine<1>(raw, out, n);
    else
        reorderSubLine<2>(raw, out, n);
    return true;
}

bool reorderColourLineTo(const uint8_t* raw, uint8_t* out, uint32_t lineBytes,
                         uint32_t subLines, bool eightBit)
{
    const uint32_t sampleBytes = eightBit ? 1 : 2;
    const uint32_t n = subLines == 3 ? samplesPerSubLine(raw, lineBytes, 3, sampleBytes) : 0;
    if (n == 0 || !out)
        return false;
    if (eightBit)
        reorderColour<1>(raw, out, n);
    else
        reorderColour<2>(raw, out, n);
    return true;
}

bool reorderGrayLine(uint8_t* line, uint32_t lineBytes, uint32_t subLines, bool eightBit)
{
    return reorderInPlace(line, lineBytes, [&](const uint8_t* raw, uint8_t* out) {
        return reorderGrayLineTo(raw, out, lineBytes, subLines, eightBit);
    });
}

bool reorderColourLine(uint8_t* line, uint32_t lineBytes, uint32_t subLines, bool eightBit)
{
    return reorderInPlace(line, lineBytes, [&](const uint8_t* raw, uint8_t* out) {
        return reorderColourLineTo(raw, out, lineBytes, subLines, eightBit);
    });
}

bool transposePlanarLine(uint8_t* line, uint32_t lineBytes, uint32_t planes, bool eightBit)
{
    const uint32_t sampleBytes = eightBit ? 1 : 2;
    // Example: 12 bytes in 3 planes of 8-bit samples give count 4, and a0 a1 a2 a3 b0..b3 c0..c3
    // becomes a0 b0 c0 a1 b1 c1 and so on.
    if (!line || planes == 0 || lineBytes == 0 || lineBytes % (planes * sampleBytes) != 0)
        return false;
    const uint32_t count = lineBytes / planes / sampleBytes;
    // Unlike the reorders, each call takes a fresh copy of the line; an allocation failure leaves
    // the line untouched.
    std::vector<uint8_t> copy;
    try {
        copy.assign(line, line + lineBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = 0; j < planes; ++j)
            std::memcpy(line + (size_t(i) * planes + j) * sampleBytes,
                        copy.data() + (size_t(j) * count + i) * sampleBytes, sampleBytes);
    return true;
}

int readRawLines(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes)
{
    const int result = readBlock(buffer, capacity, lineCount, lineBytes);
    if (result != kLinesOk)
        return result;
    countLines(lineCount);
    return kLinesOk;
}

int readLinesWithFeeder(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes)
{
    const int result = readBlock(buffer, capacity, lineCount, lineBytes);
    if (result != kLinesOk)
        return result;
    uint8_t* line = static_cast<uint8_t*>(buffer);
    const bool eightBit = !gSixteenBitSamples;
    // Lines are reordered only after the whole block arrived: colour when the scan has three
    // sub-lines, gray otherwise, at the width gSixteenBitSamples sets. The first failing line
    // stops the loop, with earlier lines already reordered and none counted.
    for (int32_t i = 0; i < lineCount; ++i, line += gRawLineBytes) {
        const bool done = gSubLinesPerLine == 3
                              ? reorderColourLine(line, gRawLineBytes, 3, eightBit)
                              : reorderGrayLine(line, gRawLineBytes, 1, eightBit);
        if (!done)
            return kLinesFailed;
    }
    countLines(lineCount);
    return kLinesOk;
}

// ---------------------------------------------------------------------------
// Line ring.

void freeLineRing()
{
    gLineRing = LineRing{};
}

bool allocLineRing(uint32_t delayLines, uint32_t staggerLines)
{
    // The old ring goes first, so a failure at any later step leaves no ring.
    freeLineRing();
    if (gRawLineBytes == 0 || delayLines > 0xFFFF || staggerLines > 0xFFFF)
        return false;
    LineRing& ring = gLineRing;
    ring.delayLines = delayLines;
    ring.staggerLines = staggerLines;
    // Enough slots to reach 2 x delayLines + staggerLines past the oldest line, plus the oldest
    // itself: delayLines 8 and staggerLines 2 give 19.
    ring.slotCount = 2 * delayLines + staggerLines + 1;
    ring.lineBytes = gRawLineBytes;
    ring.sixteenBit = gSixteenBitSamples;
    std::vector<uint8_t>& block = ring.sixteenBit ? ring.block16 : ring.block8;
    try {
        // 8-bit and 16-bit rings keep their samples in separate vectors; 512 spare bytes lie past
        // the last slot.
        block.assign(size_t(ring.slotCount) * ring.lineBytes + 512, 0);
        ring.slots.resize(ring.slotCount);
    } catch (const std::bad_alloc&) {
        freeLineRing();
        return false;
    }
    // Priming reads one line from the device into every slot, so the ring starts full; a failed
    // read frees the ring.
    for (uint32_t k = 0; k < ring.slotCount; ++k) {
        ring.slots[k] = block.data() + size_t(k) * ring.lineBytes;
        if (!readImageData(ring.slots[k], ring.lineBytes)) {
            freeLineRing();
            return false;
        }
    }
    ring.enabled = true;
    return true;
}

bool readLineBlock(int32_t count)
{
    LineRing& ring = gLineRing;
    if (!ring.enabled || count <= 0)
        return false;
    const uint64_t total = uint64_t(count) * ring.lineBytes;
    if (total > std::numeric_limits<uint32_t>::max())
        return false;
    try {
        ring.readBlock.resize(size_t(total));
    } catch (const std::bad_alloc&) {
        return false;
    }
    ring.cursor8 = ring.cursor16 = 0;
    // A failed transfer frees the whole ring, not only the block, so allocLineRing must run again
    // before alignLine works; a failed resize keeps the ring.
    if (!readImageData(ring.readBlock.data(), uint32_t(total))) {
        freeLineRing();
        return false;
    }
    return true;
}

void freeLineBlock()
{
    // Assigning an empty vector releases the block's memory, which clear() would keep.
    gLineRing.readBlock = std::vector<uint8_t>();
    gLineRing.cursor8 = gLineRing.cursor16 = 0;
}

namespace {
bool copyFromCursor(size_t& cursor, uint8_t* out, size_t bytes)
{
    const std::vector<uint8_t>& block = gLineRing.readBlock;
    // A cursor is a byte offset into the current read block; a copy that would run past its end
    // fails with the cursor unchanged. The two cursors move independently over the same block.
    if (!out || cursor > block.size() || block.size() - cursor < bytes)
        return false;
    std::memcpy(out, block.data() + cursor, bytes);
    cursor += bytes;
    return true;
}
} // namespace

bool copyFromCursor8(uint8_t* out, size_t bytes)
{
    return copyFromCursor(gLineRing.cursor8, out, bytes);
}

bool copyFromCursor16(uint8_t* out, size_t bytes)
{
    return copyFromCursor(gLineRing.cursor16, out, bytes);
}

bool alignLine(const uint8_t* newLine, uint8_t* out, uint32_t lineBytes)
{
    LineRing& ring = gLineRing;
    if (!ring.enabled || !newLine || !out || lineBytes != ring.lineBytes)
        return false;
    // Colour and the first/third swap follow the scan state at each call; the sample width was
    // fixed when the ring was allocated.
    const bool colour = gSubLinesPerLine == 3;
    const bool swap = gFeederState.active;
    if (ring.sixteenBit) {
        if (ring.staggerLines)
            staggerLine<2>(ring, out, lineBytes, colour, swap);
        else
            delayLine<2>(ring, out, lineBytes, colour, swap);
    } else {
        if (ring.staggerLines)
            staggerLine<1>(ring, out, lineBytes, colour, swap);
        else
            delayLine<1>(ring, out, lineBytes, colour, swap);
    }
    // The output is built before the new line is stored, so it never holds samples of newLine; the
    // new line then replaces the oldest slot and position moves on to the next oldest.
    std::memcpy(ring.slots[ring.position], newLine, lineBytes);
    ring.position = (ring.position + 1) % ring.slotCount;
    return true;
}

// ---------------------------------------------------------------------------
// Document feeder.

bool ejectSheet(uint32_t steps)
{
    // Frames the feed move with the output patterns and waits for the motor; every result is
    // ignored, so the answer is always true.
    setGpioScanState();
    moveMotorFeed(steps, 1, 1000.0f);
    pollMotorIdle();
    clearGpioScanState();
    return true;
}

bool getFeederStatus(int32_t* out)
{
    if (!out)
        return false;
    // Mode 0 answers true without writing *out.
    const uint8_t mode = gFeederState.mode;
    if (mode == 0)
        return true;
    int32_t paper = 0;
    if (mode == 1) {
        // Mode 1 waits for the motor to stop, then reports register 0x100 bit 7; a set bit also
        // clears register 0x0A bit 5.
        if (!pollMotorIdle() || !readReg100Bit7(&paper))
            return false;
        *out = paper;
        if (paper)
            setReg0ABit5(0);
        return true;
    }
    uint8_t page = 0;
    if (readPageNumber(&page) && page != 0) {
        // In mode 3 the scan counter is latched and the page number read again; page is zeroed
        // first so a failed re-read counts as no page.
        if (mode == 3) {
            uint32_t count = 0;
            latchScanCounter(kScanCounterLatchWord);
            readScanCounter(&count);
            page = 0;
            readPageNumber(&page);
        }
        if (page != 0) {
            *out = 0;
            return true;
        }
    }
    if (!readReg100Bit7(&paper))
        return false;
    if (!paper) {
        *out = 0;
        return true;
    }
    *out = 1;
    // Here *out is already 1, so a failed scan-enable clear answers false with it written; on
    // success the feeder bit is cleared and the ring freed.
    pollMotorIdle();
    if (!setScanEnable(0))
        return false;
    setReg0ABit5(0);
    freeLineRing();
    return true;
}
