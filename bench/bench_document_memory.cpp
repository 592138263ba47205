// document-memory: peak resident memory of the module's page conversion
// (the raw image file of the mode without data turned into the client's
// document through the sequential data provider) for a page 1 inch tall and
// one 16 inches tall, 8.5 inches wide at 600 dpi in RGB, into TIFF, PNG and
// JPEG. Each conversion runs in a fresh child process: a scanner object on
// the module's own resources, set up through its set-parameters request as
// a client sets it, writes the raw file band by band as band delivery does
// (the header, then the rows) and converts it; its peak comes from wait4.
// Ratio: the worst of tall / short over the three formats. The documents
// are decoded afterwards (OpenCV) and must hold the page's pattern.
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <ICADevices.h>

#include "VirtualScanner.h"
#include "bench_support.h"
#include "scan_support.h"

#include <CFBundle.h>

namespace {

constexpr uint32_t kDpi = 600;
constexpr uint32_t kWidth = 85 * kDpi / 10;  // 8.5 inches
constexpr uint32_t kBandRows = 51;           // a band of about 512 KiB of drawing rows

// The page's pattern: smooth enough for JPEG to keep, different on every
// row and column.
uint8_t patternAt(uint32_t x, uint32_t y, uint32_t c)
{
    return uint8_t((x * 255 / kWidth + y / 4 + c * 85) & 0xff);
}

CFDictionaryRef valueRecord(double value)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "value", CFNumberCreate(value));
    return r;
}

int child(const char* type, const char* extension, uint32_t inches, const char* folder)
{
    CFBundleSetMainBundle(CFBundleCreate(KT_SIMULATED_MODULE_BUNDLE));
    const std::string home = std::string(folder) + "/home";
    VirtualScannerServices services;
    services.homeFolder = [home]() -> std::optional<std::string> { return home; };
    VirtualScannerSetServices(services);
    const auto scanner = VirtualScanner::init();
    if (!scanner) {
        std::printf("no scanner object\n");
        return 1;
    }
    CFMutableDictionaryRef p = CFDictionaryCreateMutable();
    CFDictionarySetValue(p, "ICAP_XRESOLUTION", valueRecord(kDpi));
    CFDictionarySetValue(p, "ICAP_YRESOLUTION", valueRecord(kDpi));
    CFDictionarySetValue(p, "ICAP_PIXELTYPE", valueRecord(2));
    CFDictionarySetValue(p, "ICAP_BITDEPTH", valueRecord(8));
    CFDictionarySetValue(p, "progressNotificationNoData", CFBooleanCreate(true));
    CFDictionarySetValue(p, "document format", CFStringCreate(type));
    CFDictionarySetValue(p, "document extension", CFStringCreate(extension));
    CFDictionarySetValue(p, "document folder", CFStringCreate(std::string(folder)));
    CFDictionarySetValue(p, "document name", CFStringCreate("page"));
    CFMutableDictionaryRef request = CFDictionaryCreateMutable();
    CFDictionarySetValue(request, "userScanArea", p);
    ICD_ScannerSetParametersPB pb{};
    pb.theDict = request;
    const uint32_t height = inches * kDpi;
    ScanPageFormat format;
    if (scanner->setSelectedFunctionalUnitParams(&pb) != kICDNoErr ||
        !scanner->computePageFormat(kWidth, height, &format) || format.samplesPerPixel != 3 ||
        !scanner->setOutputFilePath() || !scanner->openRawFileForWriting()) {
        std::printf("the page cannot be set up\n");
        return 1;
    }
    const auto head = rawImageFileHeader(rawImageFileHeaderFields(format, kDpi));
    bool ok = scanner->writeRawFileWithBufferOfSize(head.data(), head.size());
    std::vector<uint8_t> band(size_t(format.rowBytes) * kBandRows);
    for (uint32_t y = 0; ok && y < height; y += kBandRows) {
        const uint32_t rows = std::min(kBandRows, height - y);
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t x = 0; x < kWidth; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    band[size_t(r) * format.rowBytes + x * 3 + c] = patternAt(x, y + r, c);
        ok = scanner->writeRawFileWithBufferOfSize(band.data(), uint64_t(rows) * format.rowBytes);
    }
    band = {};
    band.shrink_to_fit();
    ok = ok && scanner->flushRawFile() && scanner->convertRawFileToDocument(format);
    scanner->releasePageFiles();
    std::printf("%s\n", ok ? scanner->documentFilePath().value_or("").c_str() : "conversion failed");
    return ok ? 0 : 1;
}

// The document against the pattern: its size, and the mean difference of
// its pixels (JPEG is lossy).
bool documentHoldsThePage(const std::string& path, uint32_t height, double* meanDifference)
{
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.cols != int(kWidth) || image.rows != int(height))
        return false;
    double sum = 0;
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* row = image.ptr<uint8_t>(y);
        for (int x = 0; x < image.cols; ++x)
            for (int c = 0; c < 3; ++c)  // OpenCV's order is blue, green, red
                sum += std::abs(int(row[3 * x + 2 - c]) - int(patternAt(uint32_t(x), uint32_t(y), uint32_t(c))));
    }
    *meanDifference = sum / (double(image.total()) * 3);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "child") == 0)
        return child(argv[2], argv[3], uint32_t(std::atoi(argv[4])), argv[5]);
    std::printf("document-memory: the page conversion, %u-pixel RGB rows at %u dpi, peak resident memory\n", kWidth,
                kDpi);
    bench::WorkFolder work;
    double worst = 0;
    bool ok = !work.path.empty();
    // The children's raw caches go to a temporary folder of this run; no
    // button presses reach their scanner objects.
    ::mkdir((work.path + "/home").c_str(), 0700);
    ::mkdir((work.path + "/tmp").c_str(), 0700);
    ::setenv("TMPDIR", (work.path + "/tmp").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kt6581-bench-bus", 1);
    struct Format {
        const char* type;
        const char* extension;
        double limit;  // the largest mean difference from the pattern
    };
    for (const Format& f : {Format{"public.tiff", "tiff", 0}, Format{"public.png", "png", 0},
                            Format{"public.jpeg", "jpg", 4}}) {
        uint64_t peak[2] = {};
        const uint32_t inches[2] = {1, 16};
        for (int i = 0; i < 2; ++i) {
            std::string out;
            peak[i] = bench::peakRssOfSelf({"child", f.type, f.extension, std::to_string(inches[i]), work.path}, &out);
            // The document's path is the child's last line.
            while (!out.empty() && out.back() == '\n')
                out.pop_back();
            if (const auto nl = out.rfind('\n'); nl != std::string::npos)
                out.erase(0, nl + 1);
            double difference = 0;
            const bool holds = peak[i] && documentHoldsThePage(out, inches[i] * kDpi, &difference) &&
                               difference <= f.limit;
            if (!holds)
                std::printf("%s, %u inches: the document %s does not hold the page (mean difference %.2f)\n", f.type,
                            inches[i], out.c_str(), difference);
            ok = ok && holds;
            std::remove(out.c_str());
        }
        const double ratio = peak[0] ? double(peak[1]) / double(peak[0]) : 0;
        worst = std::max(worst, ratio);
        std::printf("%-12s 1 inch %.1f MB, 16 inches %.1f MB (%.0f MB of rows), ratio %.3f\n", f.type,
                    bench::megabytes(peak[0]), bench::megabytes(peak[1]),
                    bench::megabytes(uint64_t(kWidth) * 3 * 16 * kDpi), ratio);
    }
    bench::printRatio("document-memory", worst, "<=", 1.2);
    return ok ? 0 : 1;
}
