// Shading and gamma upload: the chip corrects every pixel itself, subtracting
// its dark level, multiplying by its gain and mapping the result through one
// 256-entry gamma curve per channel. This turns the calibration's white and
// dark references into the words of the three shading areas, and writes the
// scan's gamma curve in place of the linear one of every initialisation.
//
// Every operation answers true for success and false for failure; none logs.
#pragma once

#include <cstdint>
#include <vector>

// Shading area layout: blocks of 256 16-bit words, of which words 0-251 take
// {dark, gain} entries (126 per block) and words 252-255 are a gap, left out
// only when register 0x06 bits 5-7 hold 2.
inline constexpr uint32_t kShadingBlockWords = 256;
inline constexpr uint32_t kShadingBlockDataWords = 252;
inline constexpr uint32_t kShadingEntriesPerBlock = 126;

// Gain of one pixel: unity x 61440 / (white - dark), the divisor 1 when white
// is not above dark, saturated at 65535.
uint16_t shadingGain(uint16_t white, uint16_t dark, uint32_t unity);

// True when the shading words carry the gap of every block (register 0x06
// bits 5-7 other than 2, from the shadow).
bool shadingGapApplies();

// Builds the words of one shading area: entries from word 2 x start, the
// words before it and the gap words zero. Answers false (words untouched)
// for a negative start or null references with a non-zero count.
bool buildShadingWords(const uint16_t* white, const uint16_t* dark, uint16_t count,
                       int32_t start, uint32_t unity, bool gap, std::vector<uint16_t>* words);

// Fills and writes the three shading areas (channel 0, 1, 2), then clears
// register 0x01 bit 1. A negative start is refused before anything is sent.
bool uploadShadingColour(const uint16_t* white0, const uint16_t* white1, const uint16_t* white2,
                         const uint16_t* dark0, const uint16_t* dark1, const uint16_t* dark2,
                         uint16_t count, int32_t start);
// Fills and writes shading area 0, then clears register 0x01 bit 1.
bool uploadShadingGray(const uint16_t* white, const uint16_t* dark, uint16_t count,
                       int32_t start);

// The gamma curve for gamma in tenths (16 stands for 1.6). False, curve
// untouched, when gammaTimes10 <= 0 or an entry would not fit 16 bits.
bool computeGammaCurve(int32_t gammaTimes10, uint16_t curve[256]);
// Computes the curve, sets registers 0xC5-0xCA, 0xBD, 0xBE and writes the
// curve to the three gamma tables. gammaTimes10 <= 0 is refused before
// anything is sent.
bool uploadGamma(int32_t gammaTimes10);

// A shading test pattern (three short black stripes, one per channel) and a
// fixed sixteen-word table at 0x01000A00; nothing in the engine calls them.
bool uploadShadingTestPattern();
bool writeFixedTable0A00();
