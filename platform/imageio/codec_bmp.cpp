// BMP writing: the 14-byte file header, the 40-byte information header, a
// palette for 1- and 8-bit pages, and the rows bottom row first, each padded
// to four bytes. The rows arrive top first, so each batch is written at its
// own place in the file.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "codec_common.h"

namespace ktimageio {

FileKind sniffKind(const uint8_t* b, size_t n)
{
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return FileKind::Jpeg;
    if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0)
        return FileKind::Png;
    if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                   (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
        return FileKind::Tiff;
    if (n >= 2 && b[0] == 'B' && b[1] == 'M')
        return FileKind::Bmp;
    return FileKind::Unknown;
}

namespace {

void put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

} // namespace

bool encodeBmp(int fd, const Page& page, std::string* error)
{
    const CGImage& image = *page.image;
    // BMP holds 1-bit and 8-bit gray (with palettes) and 8-bit RGB: deeper
    // samples are reduced and CMYK becomes RGB.
    PixelFormat wanted;
    uint32_t bitCount, paletteEntries;
    if (image.format.bitsPerComponent == 1) {
        wanted = image.format;
        bitCount = 1;
        paletteEntries = 2;
    } else if (image.format.model == Model::Gray) {
        wanted = PixelFormat{Model::Gray, 8, Alpha::None, false};
        bitCount = 8;
        paletteEntries = 256;
    } else {
        wanted = PixelFormat{Model::RGB, 8, Alpha::None, false};
        bitCount = 24;
        paletteEntries = 0;
    }
    const uint64_t rowBytes = minimumRowBytes(image.width, int(bitCount));
    const uint64_t stride = (rowBytes + 3) & ~uint64_t(3);
    const uint64_t dataOffset = 14 + 40 + 4 * uint64_t(paletteEntries);
    const uint64_t fileSize = dataOffset + stride * image.height;
    if (image.width > 0x7FFFFFFF || image.height > 0x7FFFFFFF || rowBytes == 0 ||
        fileSize > 0xFFFFFFFFu) {
        *error = "the image is too large for BMP";
        return false;
    }
    uint32_t xPpm = 0, yPpm = 0;
    if (auto x = usableDpi(page.properties.dpiWidth)) {
        const double y = usableDpi(page.properties.dpiHeight).value_or(*x);
        xPpm = uint32_t(std::lround(*x / 0.0254));
        yPpm = uint32_t(std::lround(y / 0.0254));
    }

    std::vector<uint8_t> h;
    h.reserve(size_t(dataOffset));
    h.push_back('B');
    h.push_back('M');
    put32(h, uint32_t(fileSize));
    put32(h, 0);
    put32(h, uint32_t(dataOffset));
    put32(h, 40);
    put32(h, uint32_t(image.width));
    put32(h, uint32_t(image.height));  // positive: bottom row first
    put16(h, 1);
    put16(h, bitCount);
    put32(h, 0);  // no compression
    put32(h, uint32_t(stride * image.height));
    put32(h, xPpm);
    put32(h, yPpm);
    put32(h, paletteEntries);
    put32(h, 0);
    for (uint32_t i = 0; i < paletteEntries; ++i) {
        const uint8_t v = paletteEntries == 2 ? uint8_t(i * 255) : uint8_t(i);
        h.insert(h.end(), {v, v, v, 0});
    }
    if (!pwriteAll(fd, h.data(), h.size(), 0)) {
        *error = std::string("write failed: ") + std::strerror(errno);
        return false;
    }

    // Batches of about 256 KiB of rows; batch rows top first land bottom up.
    PageRows rows(image, wanted);
    const size_t batch = size_t(std::max<uint64_t>(1, std::min<uint64_t>(image.height, (256u << 10) / stride)));
    std::vector<uint8_t> buffer(size_t(batch * stride), 0);
    for (size_t y = 0; y < image.height; y += batch) {
        const size_t n = std::min(batch, image.height - y);
        for (size_t j = 0; j < n; ++j) {
            const uint8_t* row = rows.next();
            uint8_t* out = buffer.data() + (n - 1 - j) * stride;
            if (bitCount == 24) {
                for (size_t x = 0; x < image.width; ++x) {
                    out[3 * x] = row[3 * x + 2];
                    out[3 * x + 1] = row[3 * x + 1];
                    out[3 * x + 2] = row[3 * x];
                }
            } else {
                std::memcpy(out, row, size_t(rowBytes));
                if (bitCount == 1 && image.width % 8 != 0)
                    out[rowBytes - 1] &= uint8_t(0xFF00u >> (image.width % 8));
            }
        }
        // Rows y .. y + n - 1 from the top are file rows H - y - n .. H - y - 1.
        const uint64_t at = dataOffset + uint64_t(image.height - y - n) * stride;
        if (!pwriteAll(fd, buffer.data(), size_t(n * stride), at)) {
            *error = std::string("write failed: ") + std::strerror(errno);
            return false;
        }
    }
    if (rows.isShort()) {
        *error = "the image's data ended before its last row";
        return false;
    }
    return true;
}

} // namespace ktimageio
