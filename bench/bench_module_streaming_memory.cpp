// module-streaming-memory: peak resident memory of the device module's
// process for a 2400 dpi colour scan of the whole bed (28752 x 39600
// pixels, about 3.4 GB) streamed through the module into a TIFF document in
// the progress mode without data (the module writes the raw file and the
// document; the client gets no pixels), against the same scan of a window
// 1 inch high. Each scan runs in a fresh module process (the simulated
// module, a simulated KT6581 in it); its peak is the process's VmHWM, read
// from /proc when the scan is done.
//
// --inches H scans a page H inches high in place of the whole bed (16.5).
// The document is checked against the page's size (its TIFF tags) and
// removed afterwards, as is the raw cache, which must be gone by then.
#include <cstdio>
#include <filesystem>
#include <string>

#include <tiffio.h>

#include "module_bench.h"

namespace {

struct Figures {
    bool ok = false;
    uint64_t peak = 0, startPeak = 0;
    double seconds = 0;
    uint64_t bands = 0, documentBytes = 0;
};

bool tiffSize(const std::string& path, uint32_t& width, uint32_t& height, uint16_t& samples)
{
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return false;
    const bool ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 1 &&
                    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 1 &&
                    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) == 1;
    TIFFClose(tif);
    return ok;
}

// Files (not folders) anywhere under folder.
size_t filesUnder(const std::string& folder)
{
    size_t n = 0;
    std::error_code e;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, e))
        if (!entry.is_directory(e))
            ++n;
    return n;
}

Figures scan(uint32_t lines)
{
    Figures f;
    bench::ModuleFolders folders;
    bench::ModuleProcess module(folders, bench::pagePath(), 11.98);
    uint32_t device = 0;
    auto client = module.connect(device);
    if (!client)
        return f;
    f.startPeak = module.peakResident();
    bench::ScanRequest request;
    request.dpi = bench::kNativeDpi;
    request.width = bench::kBedWidthPixels;
    request.height = lines;
    request.folder = folders.out;
    request.name = "bed";
    bench::ScanRecord r;
    f.seconds = bench::timeOnce([&] { r = bench::scanThroughModule(*client, device, request); });
    f.peak = module.peakResident();
    f.bands = r.bands;
    f.documentBytes = uint64_t(bench::fileBytes(r.document));

    uint32_t w = 0, h = 0;
    uint16_t samples = 0;
    const bool document = !r.document.empty() && tiffSize(r.document, w, h, samples);
    // The module takes the window's width cut at the bed's edge in single
    // precision (a pixel fewer), its height whole.
    f.ok = r.status == kICDNoErr && !r.cancelled && document && samples == 3 && h == lines &&
           w + 1 >= bench::kBedWidthPixels && w <= bench::kBedWidthPixels && r.bandRows == h &&
           f.documentBytes >= uint64_t(w) * h * 3;
    if (!f.ok)
        std::printf("scan failed: status %d, document \"%s\" %ux%u (%u samples), %llu rows in %llu bands; log %s\n",
                    int(r.status), r.document.c_str(), w, h, unsigned(samples), (unsigned long long)r.bandRows,
                    (unsigned long long)r.bands, module.logPath().c_str());
    if (filesUnder(folders.tmp) != 0) {
        std::printf("the raw cache was left in the temporary folder\n");
        f.ok = false;
    }
    if (!r.document.empty())
        std::remove(r.document.c_str());
    module.stop(client.get());
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<double> asked = bench::pageInches(argc, argv, 1, 16.5);
    if (!asked)
        return 2;
    const double inches = *asked;
    const uint32_t lines = uint32_t(inches * bench::kNativeDpi + 0.5);
    const uint32_t small = bench::kNativeDpi;
    const double bytes = double(bench::kBedWidthPixels) * lines * 3;
    std::printf("module-streaming-memory: %u dpi colour, %u pixels wide, streamed to TIFF without data\n",
                bench::kNativeDpi, bench::kBedWidthPixels);
    std::printf("page: %u x %u pixels (%.2f x %.2f in), %.2f GB of pixels; against %u lines (1 in)\n",
                bench::kBedWidthPixels, lines, 11.98, lines / double(bench::kNativeDpi), bytes / 1e9, small);

    const Figures one = scan(small);
    std::printf("1 inch     (%5u lines): module peak %7.1f MB (%.1f MB before the scan), %llu bands, %.1f s\n", small,
                bench::megabytes(one.peak), bench::megabytes(one.startPeak), (unsigned long long)one.bands,
                one.seconds);
    const Figures page = scan(lines);
    std::printf("page       (%5u lines): module peak %7.1f MB (%.1f MB before the scan), %llu bands, %.1f s, "
                "document %.2f GB\n",
                lines, bench::megabytes(page.peak), bench::megabytes(page.startPeak), (unsigned long long)page.bands,
                page.seconds, double(page.documentBytes) / 1e9);
    if (!one.ok || !page.ok || !one.peak || !page.peak)
        return 1;
    bench::printRatio("module-streaming-memory", double(page.peak) / double(one.peak), "<=", 1.2);
    return 0;
}
