// What the scan's source files share (scan transaction, raw file and
// documents, band delivery): the warm-up pause that tests replace, the
// formats that band delivery can produce, the band layout, the pixel
// conversions and the raw image file's header.
#pragma once

#include "raw_image_header.h"

#include <CoreGraphics.h>
#include <ICADevices.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// ---- The pause between the two warm-up notifications ----------------------------

inline constexpr std::chrono::microseconds kWarmUpPause{163840};

struct ScanServices {
    // Pauses the scan's thread. Default: sleeps.
    std::function<void(std::chrono::microseconds)> pause;
};
// Replaces the services from now on; an empty member restores its default.
// Thread-safe.
void VirtualScannerSetScanServices(ScanServices services);
ScanServices VirtualScannerGetScanServices();

// ---- Limits ---------------------------------------------------------------------------

// The largest buffer that a band may need, which is what one notification
// carries to a client (a band's pixels never take more than its drawing
// buffer); a page whose single drawing row would pass it is refused.
inline constexpr uint64_t kMaxScanBufferBytes = kICDMaxNotificationDataSize;

// The road of a scan: the engine writes the page to a file (any resolution
// of 1200 dpi or less), or the module streams it from the engine's session.
enum class ScanRoad { File, Streaming };

// ---- The colour space of the current settings ----------------------------------

// What the colour space of a pixel type and bit depth is asked for with, and
// the bits per component and per pixel that the page takes from it. None for
// a pixel type without a colour space (3, 4, above 5).
struct ColourSpaceRequest {
    uint32_t bitsPerPixel;        // passed to the framework
    uint32_t samplesPerPixel;     // passed to the framework
    uint32_t bitsPerComponent;    // of the page
    uint32_t pageBitsPerPixel;    // of the page
};
std::optional<ColourSpaceRequest> colourSpaceRequestFor(uint32_t pixelType, uint32_t bitDepth);

// Whether band delivery can produce pages of this pixel type and bit depth
// on a road: a colour space with 8 or 16 bits per component that the
// platform's bitmaps draw (file road), or the engine's 8-bit colour lines
// made into RGB, gray or black and white at 1 or 8 bits (streaming road).
bool pageFormatIsDeliverable(uint32_t pixelType, uint32_t bitDepth, ScanRoad road);

// ---- Band layout -----------------------------------------------------------------------

// Rows per band on the file road: as many drawing rows as the client's band
// size holds (at least one), never more than the page has.
uint64_t fileRoadRowsPerBand(uint64_t drawingRowBytes, uint32_t bandSize, uint32_t pageHeight);

// ---- Pixel conversions -------------------------------------------------------------

// Packs rows of width one-byte pixels to one bit per pixel in place: the
// first pixel in the most significant bit, 1 for a byte above 128, each row
// starting on a byte (the rest of a last byte 0). Packed rows follow one
// another from the start of the buffer.
void packRowsToOneBit(uint8_t* rows, uint64_t width, uint64_t rowCount);

// The gray value of an engine pixel (red, green, blue): 38 R + 75 G + 15 B
// over 128; black and white (pixel type 0) thresholds it to 0 or 255.
inline uint8_t grayFromRGB(uint8_t red, uint8_t green, uint8_t blue, bool blackAndWhite)
{
    const uint32_t v = 38u * red + 75u * green + 15u * blue;
    if (blackAndWhite)
        return v >= 16384 ? 255 : 0;
    return uint8_t(v / 128);
}

