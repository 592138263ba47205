// imageio-bands: a 1200 dpi RGB page drawn band by band, as band delivery
// draws it (a bitmap of R rows with premultiplied alpha after the colour, R
// = 512 KiB / row length, the coordinate system moved by y + r - H, the
// page rectangle cleared and the page drawn into it), against one draw of
// the whole page into a page-sized bitmap. Drawing is clipped to the
// bitmap, so the bands together cost about one page. Ratio: all bands /
// whole page; every band must equal the whole page's rows.
#include <cstdio>
#include <cstring>
#include <vector>

#include "CoreGraphics.h"
#include "bench_support.h"
#include "cg_internal.h"

namespace {

CGImageRef imageOf(const cv::Mat& rgb)
{
    const size_t bytes = rgb.total() * 3;
    std::shared_ptr<uint8_t> pixels(new uint8_t[bytes], std::default_delete<uint8_t[]>());
    std::memcpy(pixels.get(), rgb.data, bytes);
    return ktimageio::makeImage(size_t(rgb.cols), size_t(rgb.rows),
                                ktimageio::PixelFormat{ktimageio::Model::RGB, 8, ktimageio::Alpha::None, false},
                                std::move(pixels), size_t(rgb.cols) * 3);
}

struct Result {
    double seconds;
    bool same;
};

// Draws image (scaled to W x H) into the whole page and band by band.
void run(const CGImageRef& image, size_t W, size_t H, Result* whole, Result* bands, int runs)
{
    const CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    const size_t m = W * 4;
    const CGRect pageRect = CGRectMake(0, 0, double(W), double(H));
    std::vector<uint8_t> page(m * H);
    const CGContextRef pageCtx =
        CGBitmapContextCreate(page.data(), W, H, 8, m, rgb, kCGImageAlphaPremultipliedLast, page.size());
    whole->seconds = bench::bestOf(runs, [&] {
        CGContextClearRect(pageCtx, pageRect);
        CGContextDrawImage(pageCtx, pageRect, image);
    });
    whole->same = true;

    const size_t B = 512 << 10;
    const size_t R = B > m ? size_t(double(B) / double(m)) : 1;
    std::vector<uint8_t> band(m * R);
    // One pass of the bands; with check, each band is compared with the
    // whole page's rows (outside the timed runs).
    auto drawBands = [&](bool check) {
        bool same = true;
        CGContextRef ctx = CGBitmapContextCreate(band.data(), W, R, 8, m, rgb, kCGImageAlphaPremultipliedLast,
                                                 band.size());
        for (size_t y = 0; y < H; y += R) {
            const size_t r = std::min(R, H - y);
            if (r < R)
                ctx = CGBitmapContextCreate(band.data(), W, r, 8, m, rgb, kCGImageAlphaPremultipliedLast,
                                            band.size());
            CGContextSaveGState(ctx);
            CGContextTranslateCTM(ctx, 0, double(y + r) - double(H));
            CGContextClearRect(ctx, pageRect);
            CGContextDrawImage(ctx, pageRect, image);
            if (check)
                same = same && std::memcmp(band.data(), page.data() + y * m, r * m) == 0;
            CGContextRestoreGState(ctx);
        }
        return same;
    };
    bands->seconds = bench::bestOf(runs, [&] { drawBands(false); });
    const bool same = drawBands(true);
    bands->same = same;
    std::printf("  %zu x %zu from %zu x %zu: %zu bands of %zu rows; whole page %.3f s, bands %.3f s, same "
                "pixels: %s\n",
                W, H, CGImageGetWidth(image), CGImageGetHeight(image), (H + R - 1) / R, R, whole->seconds,
                bands->seconds, same ? "yes" : "NO");
}

} // namespace

int main()
{
    const int dpi = 1200;
    cv::Mat rgb;
    cv::cvtColor(bench::pageAtA4(dpi, "astronaut.png"), rgb, cv::COLOR_BGR2RGB);
    const CGImageRef image = imageOf(rgb);
    rgb.release();
    const size_t W = CGImageGetWidth(image), H = CGImageGetHeight(image);
    std::printf("imageio-bands: A4 at %d dpi, RGB, 512 KiB bands\n", dpi);
    Result whole{}, bands{};
    std::printf("at the image's size (the file road's usual case):\n");
    run(image, W, H, &whole, &bands, 3);
    // A window a little smaller than the finished image: every pixel
    // resampled.
    Result wholeScaled{}, bandsScaled{};
    std::printf("scaled by 0.99:\n");
    run(image, size_t(W * 0.99), size_t(H * 0.99), &wholeScaled, &bandsScaled, 1);
    bench::printRatio("imageio-bands-scaled", bandsScaled.seconds / wholeScaled.seconds, "<=", 1.3);
    bench::printRatio("imageio-bands", bands.seconds / whole.seconds, "<=", 1.3);
    return bands.same && bandsScaled.same ? 0 : 1;
}
