#include "line_reader.h"

#include "colour_correction.h"
#include "engine_clock.h"
#include "line_read.h"
#include "spool.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// What the reader keeps from one call of a scan to the next.
struct LineReaderState {
    bool ready = false;            // map and buffer set up for the current scan
    bool swapRedBlue = false;      // the swap the map was built for
    std::vector<uint32_t> map;     // delivered byte -> raw byte
    // The current raw block: only the bytes the spool delivered into it are
    // read, so it is not zeroed. It holds blockCapacity lines: a block of
    // kReaderBlockBytes, or the whole page when that is less (the worker
    // never pushes more lines than the page has).
    std::unique_ptr<uint8_t[]> block;
    uint64_t blockCapacity = 0;
    uint64_t blockLines = 0;       // lines in the current block
    uint64_t cursor = 0;           // lines of it already delivered
    uint64_t linesDelivered = 0;   // lines of the page delivered so far
};

LineReaderState gReader;

bool isColour(const SessionParameterBlock& b)
{
    return b.colourMode == 0;
}

bool isEightBit(const SessionParameterBlock& b)
{
    return b.bitsPerSample == 8;
}

uint64_t pixelBytes(const SessionParameterBlock& b)
{
    return (isColour(b) ? 3 : 1) * (isEightBit(b) ? 1 : 2);
}

// Sets up the map and the block buffer for the scan in gSession.
bool prepareReader(bool swapRedBlue)
{
    try {
        if (!buildDeliveryMap(gSession, swapRedBlue, &gReader.map))
            return false;
        const uint64_t L = gSession.rawLineBytes;
        const uint64_t lines =
            std::min<uint64_t>(kReaderBlockBytes / L, std::max<uint64_t>(gSession.totalLines, 1));
        if (!gReader.block || gReader.blockCapacity != lines) {
            gReader.block = std::make_unique_for_overwrite<uint8_t[]>(lines * L);
            gReader.blockCapacity = lines;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    gReader.swapRedBlue = swapRedBlue;
    gReader.ready = true;
    return true;
}

// Delivers lines [cursor, cursor + n) of the current block into out.
void deliverFromBlock(uint8_t* out, uint64_t n, uint64_t bytesPerLine, bool correct,
                      uint64_t pixels)
{
    const uint64_t L = gSession.rawLineBytes;
    const uint32_t* map = gReader.map.data();
    const size_t mapSize = gReader.map.size();
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* raw = gReader.block.get() + (gReader.cursor + i) * L;
        uint8_t* line = out + i * bytesPerLine;
        for (size_t j = 0; j < mapSize; ++j)
            line[j] = raw[map[j]];
        if (correct)
            correctColourLine(line, pixels);
    }
    gReader.cursor += n;
}

} // namespace

bool deliverLineStepByStep(uint8_t* raw, uint8_t* lineCopy, uint8_t* out,
                           const SessionParameterBlock& block, bool swapRedBlue)
{
    const uint64_t L = block.rawLineBytes;
    if (L == 0 || L % 3 != 0 || L > UINT32_MAX)
        return false;
    const bool colour = isColour(block);
    const bool eightBit = isEightBit(block);

    // Segment reorder, into lineCopy, then back into raw as the in-place
    // reorder leaves it.
    const bool reordered =
        colour ? reorderColourLineTo(raw, lineCopy, uint32_t(L), 3, eightBit)
               : reorderGrayLineTo(raw, lineCopy, uint32_t(L), 1, eightBit);
    if (!reordered)
        return false;
    std::memcpy(raw, lineCopy, L);

    // Rotation by one segment: the first segment moves to the end, shifted
    // by k bytes (its first k bytes dropped, the line's last k bytes repeat
    // the first k bytes of the second segment).
    const uint64_t T = L / 3;
    const uint64_t k = colour ? 6 : 2;
    if (T < k)
        return false;
    std::memcpy(lineCopy, raw, L);
    for (uint64_t j = 0; j < 2 * T; ++j)
        raw[j] = lineCopy[T + j];
    for (uint64_t j = 2 * T; j < L; ++j)
        raw[j] = lineCopy[j - 2 * T + k];

    // Window and swap.
    const uint64_t pb = pixelBytes(block);
    const uint64_t first = block.readOffset * pb;
    const uint64_t bytes = block.pixelsPerLine * pb;
    if (block.pixelsPerLine == 0 || first > L || bytes > L - first)
        return false;
    const uint8_t* src = raw + first;
    if (colour && swapRedBlue) {
        const uint64_t sample = pb / 3;
        for (uint64_t p = 0; p < block.pixelsPerLine; ++p)
            for (uint64_t c = 0; c < 3; ++c)
                std::memcpy(out + p * pb + c * sample, src + p * pb + (2 - c) * sample, sample);
    } else {
        std::memcpy(out, src, bytes);
    }
    return true;
}

bool buildDeliveryMap(const SessionParameterBlock& block, bool swapRedBlue,
                      std::vector<uint32_t>* map)
{
    const uint64_t L = block.rawLineBytes;
    const uint64_t bytes = block.pixelsPerLine * pixelBytes(block);
    // Three probe passes carry the raw byte index 8 bits at a time.
    if (!map || L == 0 || L >= (uint64_t(1) << 24))
        return false;
    std::vector<uint8_t> probe(L), copy(L), out(bytes);
    map->assign(bytes, 0);
    for (int pass = 0; pass < 3; ++pass) {
        for (uint64_t i = 0; i < L; ++i)
            probe[i] = uint8_t(i >> (8 * pass));
        if (!deliverLineStepByStep(probe.data(), copy.data(), out.data(), block, swapRedBlue))
            return false;
        for (uint64_t j = 0; j < bytes; ++j)
            (*map)[j] |= uint32_t(out[j]) << (8 * pass);
    }
    return true;
}

void resetLineReader()
{
    gReader = LineReaderState{};
}

bool readScanLines(ScanLineBuffer buffer, uint64_t lineCount, int64_t* linesDone,
                   uint8_t swapRedBlue)
{
    // Lines wanted with nowhere to put them: refused before anything starts.
    if (!buffer && lineCount > 0)
        return false;

    // First call of a scan: reset the scan-wide values and start the spool
    // and the worker.
    if (gStartPending.exchange(false)) {
        gCancelRequested = false;
        gLinesTaken = 0;
        gWorkerFailed = false;
        gEmptyWaitCount = 0;
        resetLineReader();
        if (!startSpoolAndWorker())
            return false;
    }

    const ScanProgressCallback progress = gSession.progressCallback;
    if (progress && !progress(0, 100))
        gCancelRequested = true;

    const bool swap = swapRedBlue != 0;
    if (!gReader.ready || gReader.swapRedBlue != swap) {
        if (!prepareReader(swap))
            return false;
    }

    const uint64_t L = gSession.rawLineBytes;
    const uint64_t bytesPerLine = gSession.pixelsPerLine * pixelBytes(gSession);
    const bool correct = gColourMatchEnabled && isColour(gSession) && isEightBit(gSession);
    const uint64_t linesPerBlock = gReader.blockCapacity;

    uint64_t done = 0;
    while (done < lineCount && !gCancelRequested) {
        if (gReader.cursor == gReader.blockLines) {
            // The next block of the page, in the size the worker pushed it.
            uint32_t delivered = 0;
            if (!waitSpoolBlock(gReader.block.get(), L, linesPerBlock, &delivered)) {
                // No block will come: the worker has stopped and the spool
                // is empty.
                ++gEmptyWaitCount;
                if (linesDone)
                    *linesDone = int64_t(lineCount);
                return false;
            }
            gReader.blockLines = delivered / L;
            gReader.cursor = 0;
            if (gReader.blockLines == 0)
                continue;
        }
        const uint64_t n = std::min(lineCount - done, gReader.blockLines - gReader.cursor);
        deliverFromBlock(buffer + done * bytesPerLine, n, bytesPerLine, correct,
                         gSession.pixelsPerLine);
        done += n;
        gReader.linesDelivered += n;
        if (progress) {
            const float percent = float(done) / float(lineCount) * 100.0f;
            if (!progress(uint16_t(percent), 100))
                gCancelRequested = true;
        }
    }

    if (linesDone)
        *linesDone = int64_t(lineCount);
    return true;
}
