// imageio-streaming: peak resident memory of a process that encodes one
// page from a sequential provider into a document, for a page 1 inch tall
// and one 16 inches tall, 8.5 inches wide at 600 dpi in RGB (the provider
// makes its rows as they are asked for, as the raw file reads them). Rows
// stream from the provider to the encoder, so the peak does not grow with
// the page. Each encode runs in a fresh child process; its peak comes from
// wait4. Ratio: the worst of tall / short over TIFF, PNG and JPEG.
#include <cstdio>
#include <cstring>
#include <string>

#include "CoreGraphics.h"
#include "bench_support.h"
#include "ImageIO.h"

namespace {

constexpr size_t kDpi = 600;
constexpr size_t kWidth = 85 * kDpi / 10;  // 8.5 inches

// Rows of a gradient pattern, made on request.
struct PatternFeed {
    size_t rowBytes;
    size_t rows;
    uint64_t position = 0;

    static size_t getBytes(void* info, void* buffer, size_t count)
    {
        PatternFeed* f = static_cast<PatternFeed*>(info);
        const uint64_t end = uint64_t(f->rowBytes) * f->rows;
        const size_t n = size_t(std::min<uint64_t>(count, end - f->position));
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (size_t i = 0; i < n; ++i) {
            const uint64_t at = f->position + i;
            const uint64_t y = at / f->rowBytes, x = at % f->rowBytes;
            out[i] = uint8_t((x / 3) * 255 / kWidth + (y & 63) * (x % 3));
        }
        f->position += n;
        return n;
    }
    static void rewind(void* info) { static_cast<PatternFeed*>(info)->position = 0; }
};

int child(const char* type, size_t inches)
{
    PatternFeed feed{kWidth * 3, inches * kDpi};
    CGDataProviderSequentialCallbacks callbacks{0, PatternFeed::getBytes, nullptr, PatternFeed::rewind, nullptr};
    const CGImageRef image = CGImageCreate(kWidth, feed.rows, 8, 24, feed.rowBytes, CGColorSpaceCreateDeviceRGB(),
                                           kCGImageAlphaNone, CGDataProviderCreateSequential(&feed, &callbacks),
                                           nullptr, false, kCGRenderingIntentDefault);
    const std::string path = "/tmp/kt-bench-imageio-stream-" + std::to_string(getpid());
    const CGImageDestinationRef dest = CGImageDestinationCreateWithURL(
        CFURLCreateWithFileSystemPath(path, kCFURLPOSIXPathStyle, false), CFStringCreate(type), 1, nullptr);
    if (dest)
        CGImageDestinationAddImage(dest, image, nullptr);
    if (!image || !dest || !CGImageDestinationFinalize(dest)) {
        std::printf("encode failed\n");
        return 1;
    }
    std::remove(path.c_str());
    std::printf("%llu\n", (unsigned long long)feed.position);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "child") == 0)
        return child(argv[2], size_t(std::atoi(argv[3])));
    std::printf("imageio-streaming: %zu-pixel RGB rows at %zu dpi, peak resident memory per encode\n", kWidth, kDpi);
    double worst = 0;
    bool ok = true;
    for (const char* type : {"public.tiff", "public.png", "public.jpeg"}) {
        std::string out1, out16;
        const uint64_t short1 = bench::peakRssOfSelf({"child", type, "1"}, &out1);
        const uint64_t tall16 = bench::peakRssOfSelf({"child", type, "16"}, &out16);
        const uint64_t expect16 = uint64_t(kWidth) * 3 * 16 * kDpi;
        ok = ok && short1 && tall16 && std::stoull(out16) == expect16;
        const double ratio = short1 ? double(tall16) / double(short1) : 0;
        worst = std::max(worst, ratio);
        std::printf("%-12s 1 inch %.1f MB, 16 inches %.1f MB (%.0f MB of rows), ratio %.3f\n", type,
                    bench::megabytes(short1), bench::megabytes(tall16), bench::megabytes(expect16), ratio);
    }
    bench::printRatio("imageio-streaming", worst, "<=", 1.2);
    return ok ? 0 : 1;
}
