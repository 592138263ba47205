// Band delivery: a page's format and row layout, the bands cut from the
// finished image (file road) or from the engine's blocks of lines
// (streaming road), each announced to the client in a scan-progress
// notification whose reply is awaited.
#include "VirtualScanner.h"
#include "scan_support.h"

#include <kt6581.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

uint64_t fileRoadRowsPerBand(uint64_t drawingRowBytes, uint32_t bandSize, uint32_t pageHeight)
{
    uint64_t rows = 1;
    if (drawingRowBytes > 0 && bandSize > drawingRowBytes)
        rows = uint64_t(double(bandSize) / double(drawingRowBytes));
    // A band size beyond what the page has (a client's -1 read as unsigned)
    // gives the page's own rows, and no band is larger than the buffer limit.
    rows = std::min<uint64_t>(rows, std::max<uint32_t>(pageHeight, 1));
    if (drawingRowBytes > 0)
        rows = std::min<uint64_t>(rows, std::max<uint64_t>(kMaxScanBufferBytes / drawingRowBytes, 1));
    return std::max<uint64_t>(rows, 1);
}

void packRowsToOneBit(uint8_t* rows, uint64_t width, uint64_t rowCount)
{
    const uint64_t packedRow = (width + 7) / 8;
    for (uint64_t row = 0; row < rowCount; ++row) {
        const uint8_t* in = rows + row * width;
        uint8_t* out = rows + row * packedRow;
        // The output never overtakes the input: byte j of the row is written
        // after pixels 8j to 8j + 7 have been read.
        for (uint64_t j = 0; j < packedRow; ++j) {
            uint8_t byte = 0;
            const uint64_t first = j * 8;
            const uint64_t count = std::min<uint64_t>(8, width - first);
            for (uint64_t b = 0; b < count; ++b)
                if (in[first + b] > 128)
                    byte |= uint8_t(0x80u >> b);
            out[j] = byte;
        }
    }
}

// ---- The page format ---------------------------------------------------------------

RawImageFileHeaderFields rawImageFileHeaderFields(const ScanPageFormat& format, uint32_t resolution)
{
    RawImageFileHeaderFields header;
    header.width = format.width;
    header.height = format.height;
    header.bytesPerRow = uint32_t(format.rowBytes);
    header.samplesPerPixel = format.samplesPerPixel;
    header.bitsPerComponent = format.declaredBitsPerComponent;
    header.bitsPerPixel = format.declaredBitsPerPixel;
    header.colorSpaceModel = uint32_t(format.colorModel);
    header.resolution = resolution;
    return header;
}

bool VirtualScanner::computePageFormat(uint32_t pageWidth, uint32_t pageHeight, ScanPageFormat* format)
{
    if (format == nullptr)
        return false;
    *format = ScanPageFormat{};
    uint32_t k = 0;
    uint32_t p = 0;
    format->colorSpace = newColorspaceForCurrentFunctionalUnitSettingsAndBitsPerPixel(&k, &p);
    if (!format->colorSpace || (k != 8 && k != 16) || p == 0 || p % k != 0)
        return false;
    format->bitsPerComponent = k;
    format->bitsPerPixel = p;
    format->samplesPerPixel = p / k;
    format->colorModel = CGColorSpaceGetModel(format->colorSpace);
    if (format->samplesPerPixel != CGColorSpaceGetNumberOfComponents(format->colorSpace))
        return false;
    format->width = pageWidth;
    format->height = pageHeight;
    format->unpackedRowBytes = uint64_t(pageWidth) * format->samplesPerPixel * (k / 8);
    format->bitDepth = bitDepth();
    const bool oneBit = format->bitDepth == 1;
    // One bit per pixel is made from one-byte gray pixels only.
    if (oneBit && (format->samplesPerPixel != 1 || k != 8))
        return false;
    format->declaredBitsPerComponent = oneBit ? 1 : k;
    format->declaredBitsPerPixel = oneBit ? 1 : p;
    format->rowBytes = oneBit ? (format->unpackedRowBytes + 7) / 8 : format->unpackedRowBytes;
    format->pixelDataType = format->colorModel == kCGColorSpaceModelMonochrome ? 1
                            : format->colorModel == kCGColorSpaceModelCMYK     ? 5
                                                                               : 2;
    return format->unpackedRowBytes <= kMaxScanBufferBytes && format->rowBytes <= UINT32_MAX;
}

// ---- Announcing a band ----------------------------------------------------------------

namespace {

enum class BandSend { Sent, Cancelled, Failed };

struct BandContext {
    VirtualScanner& scanner;
    const ScanPageFormat& format;
    uint32_t device;
    bool overviewData;
    bool scanData;
    bool withoutData;
    // The rows also go into the raw file (the mode without data, with
    // overview data off).
    bool rawFile;
    ICDAddBandInfoProc addBandInfo;
};

BandSend announceBand(const BandContext& c, uint32_t startRow, uint32_t rows, uint8_t* data, bool lastBand)
{
    const ScanPageFormat& f = c.format;
    const uint64_t size = uint64_t(rows) * f.rowBytes;
    if (size > UINT32_MAX)
        return BandSend::Failed;
    ICDNotificationRequest request{};
    request.notificationDictionary = CFDictionaryCreateMutable();
    const CFMutableDictionaryRef& d = request.notificationDictionary;
    CFDictionarySetValue(d, kICANotificationICAObjectKey, CFNumberCreate(c.device));
    CFDictionarySetValue(d, kICANotificationTypeKey, kICANotificationTypeScanProgressStatus);
    const uint32_t rowBytes = uint32_t(f.rowBytes);
    if (c.overviewData) {
        ICDAddImageInfoToNotificationDictionary(d, f.width, f.height, rowBytes, startRow, rows, uint32_t(size), data);
    } else if (c.scanData) {
        if (c.addBandInfo != nullptr)
            c.addBandInfo(d, f.width, f.height, f.declaredBitsPerPixel, f.declaredBitsPerComponent,
                          f.samplesPerPixel, 0, f.pixelDataType, rowBytes, startRow, rows, uint32_t(size), data);
    } else if (c.withoutData) {
        ICDAddImageInfoToNotificationDictionary(d, f.width, f.height, rowBytes, startRow, rows, 0, nullptr);
    }
    if (c.rawFile) {
        if (!c.scanner.writeRawFileWithBufferOfSize(data, size))
            return BandSend::Failed;
        // The raw file is complete before the page's last band is announced:
        // the raw document is closed, the cache kept for the conversion.
        if (lastBand && !(c.scanner.isDocumentUTI_ICA_RAW() ? c.scanner.closeRawFile() : c.scanner.flushRawFile()))
            return BandSend::Failed;
    }
    const ICAError status = ICDSendNotificationAndWaitForReply(&request);
    if (status == kICDNoErr && request.replyCode == kICDUserCanceledReply)
        return BandSend::Cancelled;
    return BandSend::Sent;
}

// Announces one band and counts it; false when the delivery ends with it
// (the band could not be sent, or the client cancelled in its reply).
bool announceAndCount(const BandContext& c, uint32_t startRow, uint32_t rows, uint8_t* data, bool lastBand,
                      BandDeliveryResult& result)
{
    const BandSend sent = announceBand(c, startRow, rows, data, lastBand);
    if (sent == BandSend::Failed) {
        result.outcome = BandOutcome::Failed;
        return false;
    }
    ++result.bandsSent;
    if (sent == BandSend::Cancelled) {
        result.outcome = BandOutcome::Cancelled;
        return false;
    }
    return true;
}

BandContext bandContext(VirtualScanner& scanner, const ScanPageFormat& format)
{
    const bool overview = scanner.sendProgressNotificationsWithOverviewData();
    const bool withoutData = scanner.sendProgressNotificationsWithoutData();
    return BandContext{scanner,
                       format,
                       scanner.deviceObjectID().value_or(0),
                       overview,
                       scanner.sendProgressNotificationsWithScanData(),
                       withoutData,
                       withoutData && !overview,
                       // Resolved once per process by the framework layer.
                       ICDLookUpAddBandInfoFunction()};
}

}  // namespace

// ---- The file road ----------------------------------------------------------------------

BandDeliveryResult VirtualScanner::deliverBandsFromImage(const ScanPageFormat& f, const CGImageRef& pageImage)
{
    BandDeliveryResult result;
    const BandContext context = bandContext(*this, f);
    if (!pageImage || !f.colorSpace || f.width == 0 || f.height == 0) {
        result.outcome = BandOutcome::Failed;
        return result;
    }
    // The drawing has a fourth (alpha) channel for RGB.
    const uint32_t e = f.colorModel == kCGColorSpaceModelMonochrome || f.colorModel == kCGColorSpaceModelCMYK ? 0 : 1;
    const uint64_t componentBytes = f.bitsPerComponent / 8;
    const uint64_t pixelBytes = uint64_t(f.samplesPerPixel) * componentBytes;
    const uint64_t m = uint64_t(f.width) * (f.samplesPerPixel + e) * componentBytes;
    if (m == 0 || m > kMaxScanBufferBytes) {
        result.outcome = BandOutcome::Failed;
        return result;
    }
    const uint64_t R = fileRoadRowsPerBand(m, maxProgressBandSize(), f.height);
    std::vector<uint8_t> band;
    try {
        band.resize(size_t(m * R));
    } catch (const std::bad_alloc&) {
        ktLogError("no memory for a band");
        result.outcome = BandOutcome::Failed;
        return result;
    }
    const CGBitmapInfo info = e ? CGBitmapInfo(kCGImageAlphaPremultipliedLast) : CGBitmapInfo(kCGImageAlphaNone);
    const auto makeBitmap = [&](uint64_t rows) {
        return CGBitmapContextCreate(band.data(), f.width, size_t(rows), f.bitsPerComponent, size_t(m), f.colorSpace,
                                     info, band.size());
    };
    CGContextRef full = makeBitmap(R);
    if (!full) {
        ktLogError("CGBitmapContextCreate failed");
        result.outcome = BandOutcome::Failed;
        return result;
    }
    const CGRect page = CGRectMake(0, 0, f.width, f.height);
    for (uint64_t y = 0; y < f.height;) {
        const uint64_t r = std::min<uint64_t>(R, f.height - y);
        CGContextRef bitmap = r == R ? full : makeBitmap(r);
        if (!bitmap) {
            result.outcome = BandOutcome::Failed;
            return result;
        }
        CGContextSaveGState(bitmap);
        CGContextTranslateCTM(bitmap, 0, double(y + r) - double(f.height));
        CGContextClearRect(bitmap, page);
        CGContextDrawImage(bitmap, page, pageImage);
        if (e) {
            // Drop the fourth channel: rows follow one another at n bytes.
            // Forward in place: every pixel lands at or before where it was.
            uint8_t* out = band.data();
            const uint8_t* in = band.data();
            const uint64_t pixels = uint64_t(f.width) * r;
            const uint64_t drawn = pixelBytes + componentBytes;
            uint64_t i = 0;
            if (pixelBytes == 3) {
                // Four 8-bit pixels at a time: all 16 bytes are read before
                // the 12 are written, and the 12 end before the next four
                // pixels begin.
                for (; i + 4 <= pixels; i += 4, in += 16, out += 12) {
                    uint8_t p[16];
                    std::memcpy(p, in, sizeof p);
                    const uint8_t q[12] = {p[0], p[1], p[2],  p[4],  p[5],  p[6],
                                           p[8], p[9], p[10], p[12], p[13], p[14]};
                    std::memcpy(out, q, sizeof q);
                }
            }
            for (; i < pixels; ++i, in += drawn, out += pixelBytes)
                for (uint64_t j = 0; j < pixelBytes; ++j)
                    out[j] = in[j];
        } else if (f.bitDepth == 1) {
            packRowsToOneBit(band.data(), f.width, r);
        }
        const bool more = announceAndCount(context, uint32_t(y), uint32_t(r), band.data(), y + r == f.height, result);
        CGContextRestoreGState(bitmap);
        if (!more)
            return result;
        y += r;
    }
    return result;
}

// ---- The streaming road ---------------------------------------------------------------------

BandDeliveryResult VirtualScanner::deliverBandsFromEngine(const ScanPageFormat& f, uint64_t bytesPerLine,
                                                          uint64_t linesPerBlock)
{
    BandDeliveryResult result;
    const BandContext context = bandContext(*this, f);
    const bool mono = f.colorModel == kCGColorSpaceModelMonochrome;
    // The engine's lines: 8-bit colour, three bytes a pixel (blue, green, red).
    if (f.bitsPerComponent != 8 || (mono ? f.samplesPerPixel != 1 : f.colorModel != kCGColorSpaceModelRGB) ||
        bytesPerLine != uint64_t(f.width) * 3 || linesPerBlock == 0 || f.width == 0 || f.height == 0 ||
        bytesPerLine > kMaxScanBufferBytes / linesPerBlock) {
        result.outcome = BandOutcome::Failed;
        return result;
    }
    std::vector<uint8_t> block;
    std::vector<uint8_t> band;
    try {
        block.assign(size_t(linesPerBlock * bytesPerLine), 0);
        band.assign(size_t(linesPerBlock * f.unpackedRowBytes), 0);
    } catch (const std::bad_alloc&) {
        ktLogError("no memory for a band");
        result.outcome = BandOutcome::Failed;
        return result;
    }
    const bool blackAndWhite = pixelType() == 0;
    for (uint64_t y = 0; y < f.height;) {
        const uint64_t r = std::min<uint64_t>(linesPerBlock, f.height - y);
        int64_t linesDone = 0;
        if (!readScanLines(block.data(), r, &linesDone, 1) || linesDone != int64_t(r)) {
            ktLogError("the scanner delivered no lines");
            result.outcome = BandOutcome::Failed;
            return result;
        }
        const uint64_t pixels = uint64_t(f.width) * r;
        const uint8_t* in = block.data();
        uint8_t* out = band.data();
        if (mono) {
            for (uint64_t i = 0; i < pixels; ++i, in += 3)
                out[i] = grayFromRGB(in[2], in[1], in[0], blackAndWhite);
            if (f.bitDepth == 1)
                packRowsToOneBit(out, f.width, r);
        } else {
            for (uint64_t i = 0; i < pixels; ++i, in += 3, out += 3) {
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            }
        }
        if (!announceAndCount(context, uint32_t(y), uint32_t(r), band.data(), y + r == f.height, result))
            return result;
        y += r;
    }
    return result;
}
