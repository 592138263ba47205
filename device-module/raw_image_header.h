// The raw image file's header, which the module writes before the rows of a
// raw cache or a raw document, and kt6581-scan before the rows of a raw
// document it makes of the bands.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

inline constexpr size_t kRawImageFileHeaderSize = 112;

struct RawImageFileHeaderFields {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerRow = 0;
    uint32_t samplesPerPixel = 0;
    uint32_t bitsPerComponent = 0;
    uint32_t bitsPerPixel = 0;
    uint32_t colorSpaceModel = 0;
    uint32_t orientation = 1;
    uint32_t resolution = 0;
    std::optional<std::string> colorSyncMode;
};

// The 112 bytes of the header: little-endian 32-bit numbers, the ColorSync
// mode cut to 63 bytes and zero-terminated (all zero without a mode).
inline std::array<uint8_t, kRawImageFileHeaderSize> rawImageFileHeader(const RawImageFileHeaderFields& f)
{
    std::array<uint8_t, kRawImageFileHeaderSize> header{};
    const auto put = [&](size_t offset, uint32_t value) {
        for (size_t i = 0; i < 4; ++i)
            header[offset + i] = uint8_t(value >> (8 * i));
    };
    put(0, uint32_t(kRawImageFileHeaderSize));
    put(4, 1);
    put(8, f.width);
    put(12, f.height);
    put(16, f.bytesPerRow);
    put(20, f.samplesPerPixel);
    put(24, f.bitsPerComponent);
    put(28, f.bitsPerPixel);
    put(32, f.colorSpaceModel);
    put(36, 0);
    put(40, f.orientation);
    put(44, f.resolution);
    if (f.colorSyncMode) {
        const size_t n = std::min<size_t>(f.colorSyncMode->size(), 63);
        std::memcpy(header.data() + 48, f.colorSyncMode->data(), n);
    }
    return header;
}
