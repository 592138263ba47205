// What the fake module scans and stores, known to the host tests and to the
// client helper that checks what arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fakescan {

constexpr uint32_t kLocation = 0xDEADBEEF;
constexpr const char* kDeviceName = "Fake Scanner";

// A page of kBands bands of kRowsPerBand RGB rows.
constexpr uint32_t kWidth = 16;
constexpr uint32_t kBytesPerRow = kWidth * 3;
constexpr uint32_t kRowsPerBand = 3;
constexpr uint32_t kBands = 4;
constexpr uint32_t kHeight = kRowsPerBand * kBands;
constexpr uint32_t kBandBytes = kBytesPerRow * kRowsPerBand;

inline uint8_t bandByte(uint32_t band, size_t i) { return uint8_t(band * 37 + i * 7 + 1); }

// The scanned image's file.
constexpr const char* kImageName = "scan-0001.tiff";
inline std::string fileContent()
{
    std::string s(1000, '\0');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = char((i * 13 + 5) & 0xFF);
    return s;
}

// The overlay's bytes.
constexpr uint32_t kOverlayBytes = 30;
inline uint8_t overlayByte(size_t i) { return uint8_t(255 - i); }

}  // namespace fakescan
