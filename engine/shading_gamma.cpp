// Shading words and gamma curves, and their upload into chip memory.
#include "shading_gamma.h"

#include "chip_init.h"
#include "protocol.h"

#include <cmath>
#include <new>

namespace {

constexpr uint32_t kShadingReferenceSpan = 61440;

// Bytes of one shading area in chip memory (0 before the first
// initialisation has laid the areas out).
uint64_t shadingAreaBytes()
{
    // The units are split into three equal areas, one per channel, and any remainder of the
    // division by 3 goes unused.
    return uint64_t(gChipState.shadingUnits / 3) * kMemoryUnitBytes;
}

// Words taken by count entries from word 2 x start, gap included.
uint64_t shadingWordCount(uint32_t count, uint32_t start, bool gap)
{
    // The count starts at the 2 × start leading words; the result is the index just past the last
    // entry.
    uint64_t p = 2 * uint64_t(start);
    for (uint32_t i = 0; i < count; ++i) {
        // Each entry takes two words. With the gap on, when p + 2 falls on kShadingBlockDataWords
        // modulo kShadingBlockWords, the step is 6, leaving four unused words before the next
        // block.
        p += (gap && (p + 2) % kShadingBlockWords == kShadingBlockDataWords) ? 6 : 2;
    }
    return p;
}

// Fills words with the entries {dark[i], gain(i)}; the words before the
// first entry and the gap words are zero.
template <typename GainOf>
bool fillShadingWords(const uint16_t* dark, uint32_t count, uint32_t start, bool gap,
                      GainOf gainOf, std::vector<uint16_t>* words)
{
    const uint64_t total = shadingWordCount(count, start, gap);
    try {
        // assign zero-fills, which is what leaves the leading and gap words zero; an allocation
        // failure answers false instead of throwing.
        words->assign(size_t(total), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint64_t p = 2 * uint64_t(start);
    for (uint32_t i = 0; i < count; ++i) {
        (*words)[size_t(p)] = dark != nullptr ? dark[i] : 0;
        (*words)[size_t(p + 1)] = gainOf(i);
        // Steps exactly as shadingWordCount does, so every entry lands inside total.
        p += (gap && (p + 2) % kShadingBlockWords == kShadingBlockDataWords) ? 6 : 2;
    }
    return true;
}

bool writeWords(uint32_t address, const std::vector<uint16_t>& words)
{
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(words.size() * 2);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        // Each word goes low byte first.
        bytes[2 * i] = uint8_t(words[i] & 0xFF);
        bytes[2 * i + 1] = uint8_t(words[i] >> 8);
    }
    return writeDeviceMemory(address, bytes.data(), uint32_t(bytes.size()));
}

// Builds and writes one channel's area. Refuses an upload that would run
// past the end of its area into the next one.
bool uploadShadingChannel(int channel, const uint16_t* white, const uint16_t* dark,
                          uint16_t count, int32_t start)
{
    const bool gap = shadingGapApplies();
    if (shadingWordCount(count, uint32_t(start), gap) * 2 > shadingAreaBytes()) return false;
    std::vector<uint16_t> words;
    if (!buildShadingWords(white, dark, count, start, gChipState.shadingUnity, gap, &words)) {
        return false;
    }
    return writeWords(gChipState.shadingAreaAddress[channel], words);
}

bool referencesPresent(const uint16_t* white, const uint16_t* dark, uint16_t count)
{
    // With a count of 0, null references are allowed, since nothing is read from them.
    return count == 0 || (white != nullptr && dark != nullptr);
}

} // namespace

uint16_t shadingGain(uint16_t white, uint16_t dark, uint32_t unity)
{
    // When white is not above dark, the span becomes 1, which drives the gain to the 65535 clamp.
    const uint32_t span = white > dark ? uint32_t(white - dark) : 1;
    // With unity U, a span of 61440 gives a gain of exactly U, and a span of 30720 gives 2U.
    const uint32_t gain = unity * kShadingReferenceSpan / span;
    return gain >= 65535 ? uint16_t(65535) : uint16_t(gain);
}

bool shadingGapApplies()
{
    // A value of 2 in bits 5 to 7 of register shadow 0x06 turns the gap off; every other value
    // turns it on.
    return ((gRegisterShadow[0x06] >> 5) & 0x07) != 2;
}

bool buildShadingWords(const uint16_t* white, const uint16_t* dark, uint16_t count,
                       int32_t start, uint32_t unity, bool gap, std::vector<uint16_t>* words)
{
    // A negative start is refused before it is cast to unsigned.
    if (words == nullptr || start < 0 || !referencesPresent(white, dark, count)) return false;
    return fillShadingWords(dark, count, uint32_t(start), gap,
                            [&](uint32_t i) { return shadingGain(white[i], dark[i], unity); },
                            words);
}

bool uploadShadingColour(const uint16_t* white0, const uint16_t* white1, const uint16_t* white2,
                         const uint16_t* dark0, const uint16_t* dark1, const uint16_t* dark2,
                         uint16_t count, int32_t start)
{
    if (start < 0) return false;
    if (!referencesPresent(white0, dark0, count) || !referencesPresent(white1, dark1, count) ||
        !referencesPresent(white2, dark2, count)) {
        return false;
    }
    const uint16_t* white[3] = {white0, white1, white2};
    const uint16_t* dark[3] = {dark0, dark1, dark2};
    // Channels go in order; a failure part-way leaves the earlier areas written and skips the
    // final register write.
    for (int channel = 0; channel < 3; ++channel) {
        if (!uploadShadingChannel(channel, white[channel], dark[channel], count, start)) {
            return false;
        }
    }
    // Runs only after every channel's area has been written.
    return writeRegisterBits(0x01, 1, 1, 0);
}

bool uploadShadingGray(const uint16_t* white, const uint16_t* dark, uint16_t count, int32_t start)
{
    if (start < 0 || !referencesPresent(white, dark, count)) return false;
    if (!uploadShadingChannel(0, white, dark, count, start)) return false;
    return writeRegisterBits(0x01, 1, 1, 0);
}

bool computeGammaCurve(int32_t gammaTimes10, uint16_t curve[256])
{
    // Gamma 0 gives an all-black curve and a negative one values above
    // 16 bits: neither is a curve.
    if (gammaTimes10 <= 0 || curve == nullptr) return false;
    // e is 10 / gammaTimes10, so 16 gives e = 0.625.
    const double e = 1.0 / (gammaTimes10 / 10.0);
    uint16_t result[kGammaTableEntries];
    for (uint32_t k = 0; k < 255; ++k) {
        // Entry k is ((k + 1) / 256)^e × 65536, truncated; at gamma 1.0, k = 127 gives 32768. k =
        // 255 would give 65536, which does not fit, so the loop stops at 254 and the last entry is
        // fixed below.
        const double v = std::trunc(std::pow((256.0 * (k + 1)) * (1.0 / 65536.0), e) * 65536.0);
        if (!(v >= 0.0 && v <= 65535.0)) return false;
        result[k] = uint16_t(v);
    }
    result[255] = 0xFFFF;
    // curve is filled only after every entry has passed, so a failed call leaves it untouched.
    for (uint32_t k = 0; k < kGammaTableEntries; ++k) curve[k] = result[k];
    return true;
}

bool uploadGamma(int32_t gammaTimes10)
{
    uint16_t curve[kGammaTableEntries];
    if (!computeGammaCurve(gammaTimes10, curve)) return false;
    return writeGammaTables(curve, 0, 0, 7);
}

bool uploadShadingTestPattern()
{
    // 1200 × 12 gives 14400 pixels and 2400 × 12 gives 28800; more than 65535 is refused.
    const uint32_t pixels = gChipState.baseDpi * 12;
    if (pixels > 0xFFFF) return false;
    const uint32_t unity = gChipState.shadingUnity;
    const bool gap = shadingGapApplies();
    const uint32_t start = 2;
    if (shadingWordCount(pixels, start, gap) * 2 > shadingAreaBytes()) return false;

    // A short black stripe at a different place in each channel.
    const uint32_t stripe[3] = {240, 260, 280};
    for (int channel = 0; channel < 3; ++channel) {
        std::vector<uint16_t> words;
        auto gainOf = [&](uint32_t i) -> uint16_t {
            // Eight pixels starting at the channel's stripe get zero gain; channel 0 blanks pixels
            // 240 to 247.
            if (i >= stripe[channel] && i < stripe[channel] + 8) return 0;
            // A span of 61440 over a dark of 0 gives unity gain, clamped at 65535.
            return shadingGain(uint16_t(kShadingReferenceSpan), 0, unity);
        };
        // A null dark leaves every dark word zero.
        if (!fillShadingWords(nullptr, pixels, start, gap, gainOf, &words)) return false;
        if (!writeWords(gChipState.shadingAreaAddress[channel], words)) return false;
    }
    return writeRegisterBits(0x01, 1, 1, 0);
}

bool writeFixedTable0A00()
{
    static constexpr uint64_t kValues[16] = {51, 50, 53, 56, 60, 24, 21, 18,
                                             3,  2,  5,  8,  12, 40, 37, 34};
    uint8_t bytes[sizeof kValues];
    for (size_t i = 0; i < 16; ++i) {
        // Each value goes out as eight bytes, low byte first, for 128 bytes in all.
        for (size_t b = 0; b < 8; ++b) bytes[8 * i + b] = uint8_t(kValues[i] >> (8 * b));
    }
    return writeDeviceMemory(0x01000A00, bytes, sizeof bytes);
}
