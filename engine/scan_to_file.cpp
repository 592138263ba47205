// Scan to file: one window of the scan area into a JPEG or BMP file in a
// single call, through the session's own streamed scan.

#include "kt6581.h"

#include "image_writers.h"
#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// The scan area, in inches.
constexpr float kMaxRight = 11.98f;
constexpr float kMaxBottom = 16.5f;

// Lines of the buffer: ten blocks.
constexpr uint64_t kBlocksPerRead = 10;

bool isSixteenBitType(uint32_t type)
{
    return type == uint32_t(ScanImageType::Colour48) || type == uint32_t(ScanImageType::Gray16);
}

// A window edge in pixels: the product in 32-bit floating point, cut to an
// integer. Callers have checked that the product is finite and not negative.
uint64_t toPixels(float inches, float dpi)
{
    return uint64_t(inches * dpi);
}

// The output file of one call: opened before the scan, closed after it, and
// removed when the scan did not complete. Only a file this call created is
// ever removed.
class OutputFile {
public:
    OutputFile(int kind, const char* path) : kind_(kind), path_(path) {}

    bool open(uint32_t type, uint32_t dpi, const ScanImageInfo& info)
    {
        if (kind_ == kImageFileBmp)
            created_ = writeBmpHeader(type, dpi, info.pixelsPerLine, info.totalLines, path_);
        else if (kind_ == kImageFileJpeg)
            created_ = beginJpegFile(dpi, dpi, info.pixelsPerLine, info.totalLines, path_);
        else
            return true;
        return created_;
    }

    bool write(const uint8_t* rows, uint32_t type, const ScanImageInfo& info, uint64_t count)
    {
        if (kind_ == kImageFileBmp)
            return writeBmpRows(rows, type, info.pixelsPerLine, count);
        if (kind_ == kImageFileJpeg)
            return writeJpegRows(rows, info.pixelsPerLine, info.bytesPerLine, count, type);
        return true;
    }

    // Completes the file (abandon false) or abandons it; answers whether a
    // complete file is left. An abandoned or failed file is removed.
    bool close(bool abandon)
    {
        if (!created_)
            return true;
        bool complete;
        if (kind_ == kImageFileBmp)
            complete = closeBmpFile() && !abandon;
        else
            complete = endJpegFile(abandon) && !abandon;
        if (!complete)
            std::remove(path_);
        created_ = false;
        return complete;
    }

private:
    int kind_;
    const char* path_;
    bool created_ = false;
};

} // namespace

bool scanToFile(int32_t imageType, uint32_t xDpi, uint32_t yDpi, int32_t gammaTimes10,
                uint8_t colourMatch, const char* path, float left, float top, float right,
                float bottom, ScanProgressCallback progress)
{
    if (xDpi != yDpi || xDpi > 2400)
        return false;

    // The writers take 8-bit rows only, and a window must hold at least one
    // pixel and one line inside the scan area.
    const uint32_t type = uint32_t(imageType) & 0xFFFF;
    if (!path || isSixteenBitType(type))
        return false;
    const float dpi = float(xDpi);
    const float rightEdge = std::min(kMaxRight, right);
    const float bottomEdge = std::min(kMaxBottom, bottom);
    if (!std::isfinite(left) || !std::isfinite(top) || std::isnan(right) || std::isnan(bottom) ||
        !(left >= 0.0f) || !(top >= 0.0f) ||
        !(rightEdge > left) || !(bottomEdge > top))
        return false;
    const uint64_t firstPixel = toPixels(left, dpi);
    const uint64_t firstLine = toPixels(top, dpi);
    const uint64_t width = toPixels(rightEdge - left, dpi);
    const uint64_t height = toPixels(bottomEdge - top, dpi);
    if (width == 0 || height == 0)
        return false;

    if (!createWorkingFolder())
        return false;
    const int kind = imageTypeFromPath(path);
    // An earlier page at the output path must never be read back as this
    // one's, so it goes before anything else can fail.
    // unlink, not remove: a folder of that name is no page and stays.
    if (kind != kImageFileNone)
        ::unlink(path);

    gColourMatchEnabled = colourMatch != 0;
    const int32_t gamma = colourMatch ? int32_t(gDefaultGammaTimes10) : gammaTimes10;
    resetSessionDefaults();
    if (!checkHomePosition())
        return false;
    if (!setScanParameters(type, xDpi, xDpi, firstPixel, firstLine, width, height,
                           uint64_t(int64_t(gamma)), colourMatch))
        return false;
    ScanImageInfo info{};
    if (!getScanImageInfo(&info.xDpi, &info.yDpi, &info.pixelsPerLine, &info.bytesPerLine,
                          &info.totalLines, &info.linesPerBlock))
        return false;

    OutputFile output(kind, path);
    if (!output.open(type, xDpi, info))
        return false;

    bool cancelled = progress && !progress(0, 100);

    const uint64_t bufferLines = kBlocksPerRead * info.linesPerBlock;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[info.bytesPerLine * bufferLines]);
    if (!buffer) {
        output.close(true);
        return false;
    }

    bool failed = false;
    if (!calibrateAndStartScan(nullptr)) {
        failed = true;
    } else {
        uint64_t remaining = info.totalLines;
        uint64_t written = 0;
        while (!cancelled && remaining > 0) {
            const uint64_t n = std::min(bufferLines, remaining);
            int64_t done = 0;
            if (!readScanLines(buffer.get(), n, &done, 1) || done <= 0) {
                failed = true;
                break;
            }
            const uint64_t lines = std::min(uint64_t(done), remaining);
            if (!output.write(buffer.get(), type, info, lines)) {
                failed = true;
                break;
            }
            written += lines;
            remaining -= lines;
            if (progress) {
                const float percent = float(written) / float(info.totalLines) * 100.0f;
                if (!progress(uint16_t(percent), 100)) {
                    cancelScan();
                    cancelled = true;
                }
            }
        }
    }

    finishScan();
    endScanSession();

    // A cancelled scan answers true, its file removed; a completed one only
    // when its file was completed too.
    const bool abandon = cancelled || failed;
    if (!output.close(abandon) && !abandon)
        failed = true;
    return !failed;
}
