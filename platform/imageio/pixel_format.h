// The pixel layouts that images and bitmaps use inside the layer, and the
// row conversion between any two of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CoreGraphics.h"

namespace ktimageio {

enum class Model : uint8_t { Gray, RGB, CMYK };

enum class Alpha : uint8_t { None, Last, First };

struct PixelFormat {
    Model model = Model::RGB;
    uint8_t bitsPerComponent = 8;  // 1 (gray only), 8 or 16
    Alpha alpha = Alpha::None;
    bool bigEndian = false;  // 16-bit samples stored most significant byte first

    int colourComponents() const { return model == Model::Gray ? 1 : model == Model::RGB ? 3 : 4; }
    int channels() const { return colourComponents() + (alpha == Alpha::None ? 0 : 1); }
    int bitsPerPixel() const { return channels() * bitsPerComponent; }
    // Bytes of one sample (1 for 1-bit pixels, which are handled a row at a time).
    int sampleBytes() const { return bitsPerComponent == 16 ? 2 : 1; }
    bool operator==(const PixelFormat&) const = default;
};

Model modelOf(CGColorSpaceModel m);

// The smallest row of width pixels, or 0 when it does not fit in size_t.
size_t minimumRowBytes(size_t width, int bitsPerPixel);

// Converts count pixels from src (format from) to dst (format to). 1-bit
// sources are expanded (1 white, 0 black); a 1-bit destination is not
// supported. Colour conversions are the plain device ones: gray from RGB by
// Rec. 601 luma; CMYK from RGB with full black generation; RGB from CMYK by
// (1 - c)(1 - k). Alpha of the destination is opaque.
void convertRow(const uint8_t* src, const PixelFormat& from, uint8_t* dst, const PixelFormat& to,
                size_t count);

} // namespace ktimageio
