// Line reading and the sensor-segment reorder.
//
// The readers fetch whole raw lines of image data from the scanner chip
// after programScan and beginScan (scan_program.h), one block of lines per
// transfer. The reorder operations turn a raw line into image order.
//
// Raw line (gRawLineBytes bytes): gSubLinesPerLine sub-lines one after the
// other (three for colour, one for gray). A sub-line holds n = 3 s samples
// (s = pixels per segment) of one byte, or of two bytes moved as a pair. The
// sensor's three segments are interleaved: raw sample 3m + l belongs to lane
// l, position m, and each lane carries its segment in reversed order. The
// reordered sub-line is lane 2, then lane 1, then lane 0, each read back to
// front: output sample i of segment q = i / s, j = i - q s, is raw sample
// n - 1 - (3j + q).
//
// Reordered colour line: n pixels of three samples, pixel i holding sample i
// of reordered sub-line 1, 2, 0 (red, green, blue).
//
// The reorder never allocates per line: the in-place forms work through one
// line of scratch space that programScan reserves once per scan
// (reserveReorderScratch), and refuse a line that does not fit it. Every
// reorder answers false, leaving the line as it was, for a geometry it
// cannot handle: a sub-line count other than its own (1 gray, 3 colour), a
// line that does not split into whole sub-lines of whole samples, or a
// sub-line whose sample count is not a multiple of 3.
//
// The document-feeder counting, the line ring, ejectSheet, getFeederStatus
// and transposePlanarLine are kept complete but nothing in the engine uses
// them: the feeder is never active and the ring never enabled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------
// Readers. Results: kLinesOk, kLinesFailed, kFeederPageEnd (driver.h).

// Reads lineCount raw lines of the programmed scan into buffer (capacity
// bytes) in one image-data transfer. Refused (kLinesFailed, nothing read)
// when buffer is null, lineCount <= 0, lineBytes differs from gRawLineBytes
// (or no scan is programmed), or lineCount x gRawLineBytes exceeds capacity
// or 32 bits. A failed transfer answers kLinesFailed with the buffer's
// contents undefined.
int readRawLines(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes);

// As readRawLines, then reorders every line in place (colour or gray by the
// programmed scan). A line that cannot be reordered answers kLinesFailed.
int readLinesWithFeeder(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes);

// ---------------------------------------------------------------------------
// Reorder.

// In place, through the scan's scratch space. subLines must be 1 (gray) or
// 3 (colour); eightBit is false for 16-bit samples.
bool reorderGrayLine(uint8_t* line, uint32_t lineBytes, uint32_t subLines, bool eightBit);
bool reorderColourLine(uint8_t* line, uint32_t lineBytes, uint32_t subLines, bool eightBit);

// The same from raw into out (lineBytes bytes, not overlapping raw); no
// scratch space needed.
bool reorderGrayLineTo(const uint8_t* raw, uint8_t* out, uint32_t lineBytes, uint32_t subLines,
                       bool eightBit);
bool reorderColourLineTo(const uint8_t* raw, uint8_t* out, uint32_t lineBytes,
                         uint32_t subLines, bool eightBit);

// The raw sample index of reordered sample i in a sub-line of n samples
// (n a multiple of 3).
inline uint32_t rawIndexOfReordered(uint32_t i, uint32_t n)
{
    const uint32_t s = n / 3;
    const uint32_t q = i < s ? 0 : (i < 2 * s ? 1 : 2);
    const uint32_t j = i - q * s;
    return n - 1 - (3 * j + q);
}

// Reserves the scratch space of the in-place reorder for lines of up to
// lineBytes bytes (it only grows). False when the memory cannot be had.
bool reserveReorderScratch(uint32_t lineBytes);
// Bytes of scratch space reserved.
uint32_t reorderScratchBytes();

// Planar to interleaved: with c = lineBytes / planes samples per plane,
// output sample i x planes + j := input sample j x c + i. In place through a
// working copy; false for a geometry that does not split into whole planes
// of whole samples, or without memory. Not used by the engine.
bool transposePlanarLine(uint8_t* line, uint32_t lineBytes, uint32_t planes, bool eightBit);

// ---------------------------------------------------------------------------
// Line ring: realigns colour samples whose sensor rows lie n lines apart.
// A ring of 2n + 1 slots of one raw line (2n + m + 1 with a stagger of m
// lines). Nothing enables it; programScan switches it off.
struct LineRing {
    bool enabled = false;
    uint32_t slotCount = 0;
    uint32_t position = 0;      // slot of the current line
    uint32_t delayLines = 0;    // colour line delay n
    uint32_t staggerLines = 0;  // stagger distance m (0: none)
    uint32_t lineBytes = 0;
    bool sixteenBit = false;
    std::vector<uint8_t*> slots;          // into the block of the sample width in use
    std::vector<uint8_t> block8;          // slotCount x lineBytes + 512 bytes, 8-bit data
    std::vector<uint8_t> block16;         // the same for 16-bit data
    std::vector<uint8_t> readBlock;       // block buffer of the current read
    size_t cursor8 = 0;                   // read cursors into readBlock
    size_t cursor16 = 0;
};
extern LineRing gLineRing;

// Allocates the ring for the programmed scan (gRawLineBytes, sample width)
// with the given delay and stagger in lines, and fills every slot with one
// raw line read. False (ring released) when the memory cannot be had, no
// scan is programmed, or a read fails.
bool allocLineRing(uint32_t delayLines, uint32_t staggerLines);
// Releases the ring's slots and blocks and disables it.
void freeLineRing();
// Reads count raw lines into the ring's block buffer in one transfer and
// resets its cursors.
bool readLineBlock(int32_t count);
// Releases the block buffer.
void freeLineBlock();
// Copies bytes from the block buffer's 8-bit or 16-bit cursor into out and
// advances it; false when the block holds fewer bytes.
bool copyFromCursor8(uint8_t* out, size_t bytes);
bool copyFromCursor16(uint8_t* out, size_t bytes);

// Builds the aligned line into out from the ring and the new line: sample c
// (0, 1, 2) of every pixel from the slot c x n further on (first and third
// exchanged when the feeder is active); with stagger, the second pixel of
// every pair (gray: the second sample) from the slots m further on. Then
// the new line replaces the slot at the current position and the position
// advances. Lines are taken as pixel-interleaved samples (three per pixel
// for colour). False when the ring is not allocated or lineBytes differs.
bool alignLine(const uint8_t* newLine, uint8_t* out, uint32_t lineBytes);

// ---------------------------------------------------------------------------
// Document feeder (never active).

// Moves the sheet `steps` full steps forward at 1000 full steps per second
// between the two output patterns and waits for the motor. Always true.
bool ejectSheet(uint32_t steps);

// Feeder or paper status by feeder mode; mode 0 leaves out untouched.
bool getFeederStatus(int32_t* out);
