// Bitmap contexts, drawing, images and data providers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CoreGraphics.h"
#include "imageio_fixtures.h"

using namespace imageio_test;
using ktimageio::Alpha;
using ktimageio::Model;
using ktimageio::PixelFormat;

namespace {

// 8 bits per component with no alpha. These are the two source pixel formats that memoryImage
// builds test images in.
const PixelFormat kRgb8{Model::RGB, 8, Alpha::None, false};
const PixelFormat kGray8{Model::Gray, 8, Alpha::None, false};

// ---- bitmap formats ---------------------------------------------------------

struct FormatCase {
    const char* name;
    CGColorSpaceModel model;
    size_t bitsPerComponent;
    CGBitmapInfo info;
    // Whether CGBitmapContextCreate should return a context for this format. The loop compares
    // this value with a non-null result.
    bool accepted;
};

// Per the table, the only formats accepted are: 8- and 16-bit gray and CMYK without alpha, RGB
// with premultiplied alpha last at 8 or 16 bits, and premultiplied alpha first only at 8 bits.
// Every other depth, alpha placement, float component or 32-bit byte order must be refused.
TEST(BitmapContext, AcceptsTheDrawableFormatsAndRefusesTheRest)
{
    const FormatCase cases[] = {
        {"gray 8", kCGColorSpaceModelMonochrome, 8, kCGImageAlphaNone, true},
        {"gray 16", kCGColorSpaceModelMonochrome, 16, kCGImageAlphaNone, true},
        {"gray 16 big-endian", kCGColorSpaceModelMonochrome, 16, kCGBitmapByteOrder16Big, true},
        {"rgb 8 premultiplied last", kCGColorSpaceModelRGB, 8, kCGImageAlphaPremultipliedLast, true},
        {"rgb 16 premultiplied last", kCGColorSpaceModelRGB, 16, kCGImageAlphaPremultipliedLast, true},
        {"rgb 8 premultiplied first", kCGColorSpaceModelRGB, 8, kCGImageAlphaPremultipliedFirst, true},
        {"cmyk 8", kCGColorSpaceModelCMYK, 8, kCGImageAlphaNone, true},
        {"cmyk 16", kCGColorSpaceModelCMYK, 16, kCGImageAlphaNone, true},
        {"gray 1", kCGColorSpaceModelMonochrome, 1, kCGImageAlphaNone, false},
        {"gray 4", kCGColorSpaceModelMonochrome, 4, kCGImageAlphaNone, false},
        {"gray 32", kCGColorSpaceModelMonochrome, 32, kCGImageAlphaNone, false},
        {"gray 8 with alpha", kCGColorSpaceModelMonochrome, 8, kCGImageAlphaPremultipliedLast, false},
        {"rgb 8 without alpha", kCGColorSpaceModelRGB, 8, kCGImageAlphaNone, false},
        {"rgb 8 skip last", kCGColorSpaceModelRGB, 8, kCGImageAlphaNoneSkipLast, false},
        {"rgb 8 straight alpha", kCGColorSpaceModelRGB, 8, kCGImageAlphaLast, false},
        {"rgb 16 premultiplied first", kCGColorSpaceModelRGB, 16, kCGImageAlphaPremultipliedFirst, false},
        {"rgb 5", kCGColorSpaceModelRGB, 5, kCGImageAlphaPremultipliedLast, false},
        {"rgb float", kCGColorSpaceModelRGB, 16, kCGImageAlphaPremultipliedLast | kCGBitmapFloatComponents, false},
        {"rgb 8 32-bit little", kCGColorSpaceModelRGB, 8, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little, false},
        {"cmyk 8 with alpha", kCGColorSpaceModelCMYK, 8, kCGImageAlphaPremultipliedLast, false},
    };
    for (const FormatCase& c : cases) {
        // A model that is neither Monochrome nor RGB falls through to the CMYK device space. The
        // table only uses these three models.
        const CGColorSpaceRef space = c.model == kCGColorSpaceModelMonochrome ? CGColorSpaceCreateDeviceGray()
                                      : c.model == kCGColorSpaceModelRGB      ? CGColorSpaceCreateDeviceRGB()
                                                                              : CGColorSpaceCreateDeviceCMYK();
        // 1024 bytes is more than any 4x4 case needs. The largest is 4 rows x 4 pixels x 4
        // channels x 2 bytes = 128. So a refusal here comes from the format, never from the buffer
        // size check.
        std::vector<uint8_t> buffer(4 * 8 * 8 * 4);
        // A bytesPerRow of 0 lets the context pick the shortest row. The final argument is the
        // buffer's size in bytes, which the context checks against height x row length.
        const CGContextRef ctx = CGBitmapContextCreate(buffer.data(), 4, 4, c.bitsPerComponent, 0, space,
                                                       c.info, buffer.size());
        EXPECT_EQ(ctx != nullptr, c.accepted) << c.name;
    }
    std::vector<uint8_t> buffer(64);
    // A format that is otherwise drawable (8-bit, no alpha) is still refused without a colour
    // space.
    EXPECT_EQ(CGBitmapContextCreate(buffer.data(), 4, 4, 8, 0, nullptr, 0, buffer.size()), nullptr)
        << "no colour space";
}

TEST(BitmapContext, ChecksTheBufferSizeAgainstHeightTimesBytesPerRow)
{
    const CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    // Every case draws over the same 480-byte buffer. Acceptance depends only on the declared
    // bufferSize, so the oversized cases never touch memory past 480 bytes.
    std::vector<uint8_t> buffer(10 * 48);
    struct {
        size_t width, height, bytesPerRow, bufferSize;
        bool accepted;
    } cases[] = {
        {10, 10, 48, 480, true},
        {10, 10, 48, 479, false},  // one byte short
        {10, 10, 40, 480, true},   // the smallest row
        {10, 10, 39, 480, false},  // a row shorter than its pixels
        {10, 10, 0, 400, true},    // the smallest row, chosen
        {10, 10, 0, 399, false},
        // 4 x 32768 x 32768 is 2^32: computed in 32 bits the size is 0.
        {32768, 32768, 4 * 32768, uint32_t(uint64_t(4) * 32768 * 32768), false},
        // height x bytes per row past the range of size_t.
        {16, SIZE_MAX / 32, 64, 480, false},
    };
    // The format is RGBA at 8 bits, which is 4 bytes per pixel. A 10-wide row therefore needs at
    // least 40 bytes, and 10 rows of 48 bytes need 480. A declared 479 fails. With bytesPerRow 0
    // the row is 40 bytes, so 400 passes and 399 fails.
    for (const auto& c : cases) {
        const CGContextRef ctx = CGBitmapContextCreate(buffer.data(), c.width, c.height, 8, c.bytesPerRow,
                                                       rgb, kCGImageAlphaPremultipliedLast, c.bufferSize);
        EXPECT_EQ(ctx != nullptr, c.accepted)
            << c.width << "x" << c.height << " row " << c.bytesPerRow << " buffer " << c.bufferSize;
    }
}

TEST(BitmapContext, ClearRectZeroesThePixelsInsideItOnly)
{
    const size_t w = 6, h = 5;
    // The buffer is filled with 0xAA so that a cleared pixel (0) stands out from an untouched one.
    std::vector<uint8_t> buffer(w * h, 0xAA);
    const CGContextRef ctx = CGBitmapContextCreate(buffer.data(), w, h, 8, w, CGColorSpaceCreateDeviceGray(),
                                                   kCGImageAlphaNone, buffer.size());
    ASSERT_TRUE(ctx);
    // Columns 1-2, rows 1-3 counted from the bottom: rows 1-3 from the top.
    CGContextClearRect(ctx, CGRectMake(1, 1, 2, 3));
    // Partly outside the bitmap: clipped to its bottom-right corner.
    CGContextClearRect(ctx, CGRectMake(5, -2, 4, 3));
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            // The rectangle (1, 1, 2, 3) is in bottom-up coordinates. It covers x 1..2 and rows
            // 1..3 from the bottom, which are rows 5-1-3 = 1 to 5-1-1 = 3 from the top.
            const bool inFirst = x >= 1 && x <= 2 && y >= 1 && y <= 3;
            // The rectangle (5, -2, 4, 3) spans x 5..8 and y -2..0 from the bottom. Clipped to the
            // 6x5 bitmap, that leaves only x 5 and the bottom row, which is buffer row 4.
            const bool inSecond = x == 5 && y == 4;
            EXPECT_EQ(buffer[y * w + x], inFirst || inSecond ? 0 : 0xAA) << x << "," << y;
        }
}

// ---- drawing at the image's size --------------------------------------------

TEST(Drawing, IdentityDrawCopiesEveryPixelExactly)
{
    const size_t w = 37, h = 23;
    const std::vector<uint8_t> rgb = randomBytes(w * h * 3, 1);
    // The image must draw the same way whether its pixels sit in memory or come through a
    // ByteFeed-backed provider.
    for (bool fromProvider : {false, true}) {
        ByteFeed feed{rgb};
        const CGImageRef image = fromProvider ? providerImage(feed, w, h, 8, 24, w * 3, CGColorSpaceCreateDeviceRGB())
                                              : memoryImage(w, h, kRgb8, rgb, w * 3);
        ASSERT_TRUE(image);
        // The opaque source gives alpha 255, and premultiplying by 255 leaves each colour
        // unchanged. That is why the channels can be compared for exact equality under both alpha
        // placements.
        for (CGBitmapInfo info : {CGBitmapInfo(kCGImageAlphaPremultipliedLast), CGBitmapInfo(kCGImageAlphaPremultipliedFirst)}) {
            // The output is prefilled with 0x55, so a pixel the draw skipped fails the alpha
            // check.
            std::vector<uint8_t> out(w * h * 4, 0x55);
            const CGContextRef ctx = CGBitmapContextCreate(out.data(), w, h, 8, w * 4, CGColorSpaceCreateDeviceRGB(),
                                                           info, out.size());
            ASSERT_TRUE(ctx);
            CGContextDrawImage(ctx, CGRectMake(0, 0, double(w), double(h)), image);
            // With alpha first, byte 0 is alpha and bytes 1..3 are R, G, B. With alpha last, bytes
            // 0..2 are colour and byte 3 is alpha.
            const bool first = info == kCGImageAlphaPremultipliedFirst;
            for (size_t i = 0; i < w * h; ++i) {
                const uint8_t* px = &out[4 * i];
                ASSERT_EQ(px[first ? 0 : 3], 255) << "alpha is opaque";
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(px[(first ? 1 : 0) + c], rgb[3 * i + c]) << "pixel " << i << " provider " << fromProvider;
            }
        }
    }
}

// Single pixels of RGB 8 drawn into each kind of bitmap, against the
// standard definitions: Rec. 601 luma; CMYK with full black generation;
// 16-bit as v x 257.
TEST(Drawing, ConvertsRgbIntoEveryBitmapFormat)
{
    struct Pixel {
        uint8_t r, g, b;
    };
    // The pixels are white, black, the three primaries, mid-grey and two mixed colours. Together
    // they cover the clamped ends and the divisions in the CMYK formula.
    const Pixel pixels[] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                            {128, 128, 128}, {200, 100, 50}, {18, 52, 86}};
    const size_t n = std::size(pixels);
    std::vector<uint8_t> rgb;
    for (const Pixel& p : pixels)
        rgb.insert(rgb.end(), {p.r, p.g, p.b});
    const CGImageRef image = memoryImage(n, 1, kRgb8, rgb, n * 3);
    const CGRect all = CGRectMake(0, 0, double(n), 1);

    // The lambda draws the whole one-row image at its own size into a fresh bitmap and returns the
    // bytes. The buffer is n x channels x bytes per component. A bytesPerRow of 0 lets the context
    // choose that same row length.
    auto draw = [&](const CGColorSpaceRef& space, size_t bpc, CGBitmapInfo info, size_t channels) {
        std::vector<uint8_t> out(n * channels * (bpc / 8));
        const CGContextRef ctx = CGBitmapContextCreate(out.data(), n, 1, bpc, 0, space, info, out.size());
        EXPECT_TRUE(ctx);
        CGContextDrawImage(ctx, all, image);
        return out;
    };
    const auto gray8 = draw(CGColorSpaceCreateDeviceGray(), 8, kCGImageAlphaNone, 1);
    const auto gray16 = draw(CGColorSpaceCreateDeviceGray(), 16, kCGImageAlphaNone, 1);
    const auto rgba16 = draw(CGColorSpaceCreateDeviceRGB(), 16, kCGImageAlphaPremultipliedLast, 4);
    const auto cmyk8 = draw(CGColorSpaceCreateDeviceCMYK(), 8, kCGImageAlphaNone, 4);
    const auto rgba16big = draw(CGColorSpaceCreateDeviceRGB(), 16, kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder16Big, 4);
    for (size_t i = 0; i < n; ++i) {
        const Pixel& p = pixels[i];
        // Rec. 601 luma. For (200, 100, 50) it is 59.8 + 58.7 + 5.7 = 124.2, so gray8 must be 124,
        // within 0.51.
        const double luma = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
        EXPECT_NEAR(gray8[i], luma, 0.51) << i;
        uint16_t g16;
        // memcpy reads the sample in host order, which is what the default 16-bit byte order is
        // expected to give.
        std::memcpy(&g16, &gray16[2 * i], 2);
        // The 16-bit value is luma x 257, and the tolerance is scaled by the same 257.
        EXPECT_NEAR(g16, luma * 257, 0.51 * 257) << i;
        const uint8_t rgbv[3] = {p.r, p.g, p.b};
        for (int c = 0; c < 3; ++c) {
            uint16_t v;
            std::memcpy(&v, &rgba16[8 * i + 2 * c], 2);
            // v x 257 puts v in both bytes. For example, 200 x 257 = 51400 = 0xC8C8. So in
            // big-endian order the first byte of each component equals v.
            EXPECT_EQ(v, rgbv[c] * 257) << i;
            EXPECT_EQ(rgba16big[8 * i + 2 * c], rgbv[c]) << "most significant byte first";
        }
        uint16_t a;
        std::memcpy(&a, &rgba16[8 * i + 6], 2);
        // The source is opaque, so the 16-bit alpha is full scale.
        EXPECT_EQ(a, 65535);
        // Full black generation: K = 1 - max(R, G, B), and C, M, Y = (max - channel) / max. For
        // (200, 100, 50), K = 55, C = 0, M = 127.5 and Y = 191.25 out of 255. For black, max is 0,
        // so C, M and Y are taken as 0 and K is 255.
        const double mx = std::max({p.r, p.g, p.b}) / 255.0;
        const double k = 1 - mx;
        const double cyan = mx == 0 ? 0 : (mx - p.r / 255.0) / mx, magenta = mx == 0 ? 0 : (mx - p.g / 255.0) / mx,
                     yellow = mx == 0 ? 0 : (mx - p.b / 255.0) / mx;
        EXPECT_NEAR(cmyk8[4 * i], cyan * 255, 0.51) << i;
        EXPECT_NEAR(cmyk8[4 * i + 1], magenta * 255, 0.51) << i;
        EXPECT_NEAR(cmyk8[4 * i + 2], yellow * 255, 0.51) << i;
        EXPECT_NEAR(cmyk8[4 * i + 3], k * 255, 0.51) << i;
    }
}

// ---- scaled drawing ---------------------------------------------------------

TEST(Drawing, HalfSizeAveragesEachTwoByTwoBlock)
{
    // The 40x30 image is drawn into 20x15. Each output pixel must be the mean of a 2x2 source
    // block, within 1.
    const size_t w = 40, h = 30;
    const std::vector<uint8_t> gray = randomBytes(w * h, 2);
    const CGImageRef image = memoryImage(w, h, kGray8, gray, w);
    std::vector<uint8_t> out((w / 2) * (h / 2));
    const CGContextRef ctx = CGBitmapContextCreate(out.data(), w / 2, h / 2, 8, w / 2,
                                                   CGColorSpaceCreateDeviceGray(), kCGImageAlphaNone, out.size());
    CGContextDrawImage(ctx, CGRectMake(0, 0, double(w / 2), double(h / 2)), image);
    for (size_t y = 0; y < h / 2; ++y)
        for (size_t x = 0; x < w / 2; ++x) {
            // Both buffers are indexed from their top rows. Output (x, y) therefore covers source
            // columns 2x and 2x+1 and rows 2y and 2y+1 in the same orientation.
            const double mean = (gray[2 * y * w + 2 * x] + gray[2 * y * w + 2 * x + 1] +
                                 gray[(2 * y + 1) * w + 2 * x] + gray[(2 * y + 1) * w + 2 * x + 1]) / 4.0;
            ASSERT_NEAR(out[y * (w / 2) + x], mean, 1.0) << x << "," << y;
        }
}

TEST(Drawing, ScalesImagesTallerThanTheResamplersReach)
{
    // 40000 rows, past the 16-bit coordinates of the resampler's source.
    const size_t w = 4, h = 40000;
    // The same 2x2 averaging must hold on each of the 20000 output rows, including those whose
    // source rows lie far down the image.
    const std::vector<uint8_t> gray = randomBytes(w * h, 4);
    const CGImageRef image = memoryImage(w, h, kGray8, gray, w);
    std::vector<uint8_t> out((w / 2) * (h / 2));
    const CGContextRef ctx = CGBitmapContextCreate(out.data(), w / 2, h / 2, 8, w / 2,
                                                   CGColorSpaceCreateDeviceGray(), kCGImageAlphaNone, out.size());
    CGContextDrawImage(ctx, CGRectMake(0, 0, double(w / 2), double(h / 2)), image);
    for (size_t y = 0; y < h / 2; ++y)
        for (size_t x = 0; x < w / 2; ++x) {
            const double mean = (gray[2 * y * w + 2 * x] + gray[2 * y * w + 2 * x + 1] +
                                 gray[(2 * y + 1) * w + 2 * x] + gray[(2 * y + 1) * w + 2 * x + 1]) / 4.0;
            ASSERT_NEAR(out[y * (w / 2) + x], mean, 1.0) << x << "," << y;
        }
}

TEST(Drawing, DoubleSizeInterpolatesBetweenPixels)
{
    // A ramp of 10 per pixel across, constant down: doubled, the pixel at
    // x sits at (x + 0.5) / 2 - 0.5 in the image, so its value is on the
    // ramp; at the edges it holds the edge pixel's value.
    const size_t w = 20, h = 6;
    std::vector<uint8_t> gray(w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            gray[y * w + x] = uint8_t(10 * x + 5);
    const CGImageRef image = memoryImage(w, h, kGray8, gray, w);
    std::vector<uint8_t> out(4 * w * h);
    const CGContextRef ctx = CGBitmapContextCreate(out.data(), 2 * w, 2 * h, 8, 2 * w,
                                                   CGColorSpaceCreateDeviceGray(), kCGImageAlphaNone, out.size());
    CGContextDrawImage(ctx, CGRectMake(0, 0, double(2 * w), double(2 * h)), image);
    for (size_t y = 0; y < 2 * h; ++y)
        for (size_t x = 0; x < 2 * w; ++x) {
            // For example, x = 3 maps to 1.75 - 0.5 = 1.25, so 10 x 1.25 + 5 = 17.5. x = 0 maps to
            // -0.25 and clamps to 0, giving 5. x = 39 maps to 19.25 and clamps to 19, giving 195.
            const double at = std::clamp((x + 0.5) / 2 - 0.5, 0.0, double(w - 1));
            ASSERT_NEAR(out[y * 2 * w + x], 10 * at + 5, 1.0) << x << "," << y;
        }
}

// ---- bands --------------------------------------------------------------------

// The page drawn band by band as the device module delivers bands: a
// bitmap of R rows over one band buffer (its own for a shorter last band),
// the coordinate system moved by y + r - H, the page rectangle cleared and
// the image drawn into it. Every band holds the page's rows y .. y + r - 1,
// exactly as a single draw of the whole page has them.
TEST(Drawing, BandByBandEqualsTheWholePage)
{
    const size_t W = 301, H = 517;
    struct {
        const char* name;
        size_t imageWidth, imageHeight, bandRows;
    } cases[] = {
        {"same size, remainder", W, H, 7},
        {"same size, one row per band", W, H, 1},
        {"scaled up, remainder", 250, 400, 9},
        {"scaled down, whole bands", 603, 1100, 11},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> rgb = randomBytes(c.imageWidth * c.imageHeight * 3, 3);
        const CGImageRef image = memoryImage(c.imageWidth, c.imageHeight, kRgb8, rgb, c.imageWidth * 3);
        const CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
        // The page and the bands share this row length, so a band's rows can be compared byte for
        // byte with the page's rows.
        const size_t m = W * 4;
        std::vector<uint8_t> page(m * H);
        const CGContextRef whole = CGBitmapContextCreate(page.data(), W, H, 8, m, space,
                                                         kCGImageAlphaPremultipliedLast, page.size());
        CGContextDrawImage(whole, CGRectMake(0, 0, double(W), double(H)), image);

        const size_t R = c.bandRows;
        // The band is prefilled with 0xCD, so a byte that the clear and draw fail to write shows
        // up in the comparison.
        std::vector<uint8_t> band(m * R, 0xCD);
        CGContextRef ctx = CGBitmapContextCreate(band.data(), W, R, 8, m, space, kCGImageAlphaPremultipliedLast,
                                                 band.size());
        // With H = 517 and R = 7, 73 full bands cover 511 rows. The last band starts at y = 511
        // with r = 6 and gets its own 6-row context over the same buffer.
        for (size_t y = 0; y < H; y += R) {
            const size_t r = std::min(R, H - y);
            if (r < R)
                ctx = CGBitmapContextCreate(band.data(), W, r, 8, m, space, kCGImageAlphaPremultipliedLast,
                                            band.size());
            ASSERT_TRUE(ctx);
            CGContextSaveGState(ctx);
            // Page row y from the top has y + r - 1 rows above the band's bottom row, from the
            // page's bottom at H - y - r. Shifting down by that amount lines the page up with the
            // band. For y = 0 and r = 7, the shift is -510, which puts page rows 510..516 from the
            // bottom (the top 7 rows) into the band.
            CGContextTranslateCTM(ctx, 0, double(y + r) - double(H));
            // The clear covers the page rectangle, which is clipped to the band. It zeroes
            // whatever the previous band left before the image is drawn.
            CGContextClearRect(ctx, CGRectMake(0, 0, double(W), double(H)));
            CGContextDrawImage(ctx, CGRectMake(0, 0, double(W), double(H)), image);
            // Only the band's r rows are compared, since the last band may be shorter than the
            // buffer.
            ASSERT_EQ(std::memcmp(band.data(), page.data() + y * m, r * m), 0) << c.name << ": band at row " << y;
            // Restoring drops this band's translation, so the next band's shift starts from the
            // untranslated system instead of adding to this one.
            CGContextRestoreGState(ctx);
        }
    }
}

TEST(Drawing, TranslateSaveAndRestoreMoveTheOrigin)
{
    const size_t w = 8, h = 8;
    const std::vector<uint8_t> one{200};
    const CGImageRef dot = memoryImage(1, 1, kGray8, one, 1);
    std::vector<uint8_t> out(w * h, 0);
    const CGContextRef ctx = CGBitmapContextCreate(out.data(), w, h, 8, w, CGColorSpaceCreateDeviceGray(),
                                                   kCGImageAlphaNone, out.size());
    // Converts a position counted from the bottom into a buffer index. Buffer row 0 is the top.
    auto at = [&](size_t x, size_t yFromBottom) { return out[(h - 1 - yFromBottom) * w + x]; };
    // Restoring with nothing saved must leave the state alone. The dot positions checked below
    // would move if it did not.
    CGContextRestoreGState(ctx);  // nothing saved: no effect
    CGContextSaveGState(ctx);
    CGContextTranslateCTM(ctx, 2, 3);
    CGContextSaveGState(ctx);
    CGContextTranslateCTM(ctx, 1, 1);
    CGContextDrawImage(ctx, CGRectMake(0, 0, 1, 1), dot);  // at (3, 4)
    CGContextRestoreGState(ctx);
    CGContextDrawImage(ctx, CGRectMake(0, 0, 1, 1), dot);  // at (2, 3)
    CGContextRestoreGState(ctx);
    CGContextDrawImage(ctx, CGRectMake(5, 0, 1, 1), dot);  // at (5, 0)
    // Exactly three non-zero pixels means each draw lands once and nothing strays.
    size_t drawn = 0;
    for (uint8_t v : out)
        drawn += v != 0;
    EXPECT_EQ(drawn, 3u);
    EXPECT_EQ(at(3, 4), 200);
    EXPECT_EQ(at(2, 3), 200);
    EXPECT_EQ(at(5, 0), 200);
}

TEST(Drawing, ImageMostlyOutsideTheBitmapIsClipped)
{
    const size_t w = 16, h = 16;
    std::vector<uint8_t> gray(w * h);
    for (size_t i = 0; i < gray.size(); ++i)
        gray[i] = uint8_t(i);
    const CGImageRef image = memoryImage(w, h, kGray8, gray, w);
    std::vector<uint8_t> out(4 * 4, 0);
    const CGContextRef ctx = CGBitmapContextCreate(out.data(), 4, 4, 8, 4, CGColorSpaceCreateDeviceGray(),
                                                   kCGImageAlphaNone, out.size());
    // The image's pixel (10, 2) (from its top) lands at the bitmap's
    // top-left corner.
    CGContextDrawImage(ctx, CGRectMake(-10, -10, double(w), double(h)), image);
    // The image rectangle starts at (-10, -10). The bitmap's top row (y = 3 from the bottom) meets
    // image row 13 from the bottom, which is row 16 - 1 - 13 = 2 from the top. Column 0 meets
    // image column 10. So out(x, y) is gray[(y + 2) * w + x + 10].
    for (size_t y = 0; y < 4; ++y)
        for (size_t x = 0; x < 4; ++x)
            EXPECT_EQ(out[y * 4 + x], gray[(y + 2) * w + x + 10]) << x << "," << y;
}

// ---- images ---------------------------------------------------------------------

TEST(Image, SubImageRectIsMadeIntegralAndClipped)
{
    const size_t w = 10, h = 8;
    std::vector<uint8_t> gray(w * h);
    for (size_t i = 0; i < gray.size(); ++i)
        gray[i] = uint8_t(i);
    const CGImageRef image = memoryImage(w, h, kGray8, gray, w);
    // Example: x 1.5..4.6 becomes 1..5, which is width 4. y 2.25..3.75 becomes 2..4, which is
    // height 2. The rectangle (-3, -2, 6, 5) spans -3..3 and -2..3, which clip to 0..3, giving
    // 3x3.
    struct {
        CGRect rect;
        size_t x, y, width, height;  // expected; width 0: no image
    } cases[] = {
        {CGRectMake(2, 3, 4, 2), 2, 3, 4, 2},
        {CGRectMake(1.5, 2.25, 3.1, 1.5), 1, 2, 4, 2},  // floor the origin, ceiling the far edge
        {CGRectMake(-3, -2, 6, 5), 0, 0, 3, 3},         // clipped at the top-left
        {CGRectMake(8, 6, 10, 10), 8, 6, 2, 2},         // clipped at the bottom-right
        {CGRectMake(0, 0, 10, 8), 0, 0, 10, 8},
        {CGRectMake(3, 3, 0, 2), 0, 0, 0, 0},           // no width
        {CGRectMake(10, 0, 5, 5), 0, 0, 0, 0},          // entirely outside
        {CGRectMake(-5, -5, 4.9, 4.9), 0, 0, 0, 0},     // ends before the image starts
        {CGRectMake(NAN, 0, 5, 5), 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const CGImageRef cut = CGImageCreateWithImageInRect(image, c.rect);
        // An expected width of 0 means the call must return null.
        if (c.width == 0) {
            EXPECT_EQ(cut, nullptr) << c.rect.origin.x << "," << c.rect.origin.y;
            continue;
        }
        ASSERT_TRUE(cut);
        ASSERT_EQ(CGImageGetWidth(cut), c.width);
        ASSERT_EQ(CGImageGetHeight(cut), c.height);
        // Its pixels, drawn out, are the image's pixels inside the rectangle.
        std::vector<uint8_t> out(c.width * c.height);
        const CGContextRef ctx = CGBitmapContextCreate(out.data(), c.width, c.height, 8, c.width,
                                                       CGColorSpaceCreateDeviceGray(), kCGImageAlphaNone, out.size());
        CGContextDrawImage(ctx, CGRectMake(0, 0, double(c.width), double(c.height)), cut);
        // The sub-image's row 0 is parent row c.y. In this call y counts from the image's top,
        // unlike drawing rectangles.
        for (size_t y = 0; y < c.height; ++y)
            for (size_t x = 0; x < c.width; ++x)
                ASSERT_EQ(out[y * c.width + x], gray[(c.y + y) * w + c.x + x]);
    }
    // A sub-image shares its parent's pixels and keeps them alive.
    CGImageRef parent = memoryImage(w, h, kGray8, gray, w);
    // The sub-image reports the parent's bytes per row (10), not 2. Its rows are the parent's
    // rows, starting at the cut.
    const CGImageRef cut = CGImageCreateWithImageInRect(parent, CGRectMake(1, 1, 2, 2));
    EXPECT_EQ(CGImageGetBytesPerRow(cut), w);
    // This drops the test's reference to the parent. The draw below still yields the parent's
    // pixels, which shows the sub-image holds the parent's data.
    parent.reset();
    std::vector<uint8_t> out(4);
    const CGContextRef ctx = CGBitmapContextCreate(out.data(), 2, 2, 8, 2, CGColorSpaceCreateDeviceGray(),
                                                   kCGImageAlphaNone, out.size());
    CGContextDrawImage(ctx, CGRectMake(0, 0, 2, 2), cut);
    EXPECT_EQ(out, (std::vector<uint8_t>{gray[w + 1], gray[w + 2], gray[2 * w + 1], gray[2 * w + 2]}));
}

TEST(Image, OverAProviderChecksItsGeometry)
{
    // The feed's 1000 bytes are never read during creation. Only the declared geometry decides
    // acceptance.
    ByteFeed feed{std::vector<uint8_t>(1000)};
    const CGColorSpaceRef gray = CGColorSpaceCreateDeviceGray(), rgb = CGColorSpaceCreateDeviceRGB(),
                          cmyk = CGColorSpaceCreateDeviceCMYK();
    struct {
        const char* name;
        size_t width, height, bpc, bpp, bytesPerRow;
        CGColorSpaceRef space;
        CGBitmapInfo info;
        bool accepted;
    } cases[] = {
        {"rgb 8", 10, 5, 8, 24, 30, rgb, 0, true},
        {"rgb 8 padded rows", 10, 5, 8, 24, 32, rgb, 0, true},
        {"rgb 8 short rows", 10, 5, 8, 24, 29, rgb, 0, false},
        {"rgb 16", 10, 5, 16, 48, 60, rgb, 0, true},
        {"rgb 16 odd rows", 10, 5, 16, 48, 61, rgb, 0, false},
        {"rgb bits per pixel off", 10, 5, 8, 32, 40, rgb, 0, false},
        {"rgb with alpha", 10, 5, 8, 32, 40, rgb, kCGImageAlphaPremultipliedLast, false},
        {"gray 1, 9 wide", 9, 5, 1, 1, 2, gray, 0, true},
        {"gray 1, 9 wide, 1-byte rows", 9, 5, 1, 1, 1, gray, 0, false},
        {"gray 16", 10, 5, 16, 16, 20, gray, 0, true},
        {"cmyk 8", 10, 5, 8, 32, 40, cmyk, 0, true},
        {"cmyk 16 big-endian", 10, 5, 16, 64, 80, cmyk, kCGBitmapByteOrder16Big, true},
        {"rgb 1", 10, 5, 1, 3, 4, rgb, 0, false},
        {"gray 4", 10, 5, 4, 4, 5, gray, 0, false},
        {"no width", 0, 5, 8, 8, 10, gray, 0, false},
        {"no colour space", 10, 5, 8, 8, 10, nullptr, 0, false},
        {"rows past size_t", 10, SIZE_MAX / 8, 8, 8, 10, gray, 0, false},
    };
    // Per the table: bits per pixel must equal bits per component x channels, and rows must hold
    // at least width x bits per pixel rounded up to bytes (9 one-bit pixels need 2 bytes). 16-bit
    // rows must have an even length, and alpha is refused. Of the depths below 8, only 1-bit gray
    // is accepted. Zero width, a null space and a height whose rows overflow size_t are refused.
    for (const auto& c : cases) {
        const CGImageRef image = CGImageCreate(c.width, c.height, c.bpc, c.bpp, c.bytesPerRow, c.space, c.info,
                                               feed.provider(), nullptr, false, kCGRenderingIntentDefault);
        EXPECT_EQ(image != nullptr, c.accepted) << c.name;
    }
    // A null provider is refused.
    EXPECT_EQ(CGImageCreate(10, 5, 8, 8, 10, gray, 0, nullptr, nullptr, false, kCGRenderingIntentDefault), nullptr);
    const CGFloat decode[2] = {1, 0};
    // An image with a decode array is refused.
    EXPECT_EQ(CGImageCreate(10, 5, 8, 8, 10, gray, 0, feed.provider(), decode, false, kCGRenderingIntentDefault),
              nullptr);
}

TEST(DataProvider, ReleasesItsInfoExactlyOnceWhenTheLastHolderLetsGo)
{
    ByteFeed feed{std::vector<uint8_t>(300)};
    {
        // The test's own reference to a provider over the feed.
        CGDataProviderRef provider = feed.provider();
        CGImageRef image = CGImageCreate(10, 10, 8, 24, 30, CGColorSpaceCreateDeviceRGB(), 0, provider, nullptr,
                                         false, kCGRenderingIntentDefault);
        ASSERT_TRUE(image);
        provider.reset();  // the image still holds it
        EXPECT_EQ(feed.releases, 0);
        // Copying the reference shares ownership. Dropping the first copy must not release the
        // provider, since the second still reaches it.
        CGImageRef second = image;
        image.reset();
        EXPECT_EQ(feed.releases, 0);
        EXPECT_EQ(CGImageGetDataProvider(second) != nullptr, true);
    }
    // Leaving the scope drops the last reference. The feed's releaseInfo runs exactly once.
    EXPECT_EQ(feed.releases, 1);

    // Refused providers never call back.
    ByteFeed refused;
    // Version 0 without getBytes is refused.
    CGDataProviderSequentialCallbacks noGet{0, nullptr, ByteFeed::skipForward, ByteFeed::rewind, ByteFeed::releaseInfo};
    EXPECT_EQ(CGDataProviderCreateSequential(&refused, &noGet), nullptr);
    // Any version other than 0 is refused, as are null callbacks below.
    CGDataProviderSequentialCallbacks badVersion{1, ByteFeed::getBytes, nullptr, nullptr, ByteFeed::releaseInfo};
    EXPECT_EQ(CGDataProviderCreateSequential(&refused, &badVersion), nullptr);
    EXPECT_EQ(CGDataProviderCreateSequential(&refused, nullptr), nullptr);
    // None of the refused creations calls releaseInfo on their info.
    EXPECT_EQ(refused.releases, 0);
}

TEST(ColourSpace, AnswersItsModel)
{
    EXPECT_EQ(CGColorSpaceGetModel(CGColorSpaceCreateDeviceGray()), kCGColorSpaceModelMonochrome);
    EXPECT_EQ(CGColorSpaceGetModel(CGColorSpaceCreateDeviceRGB()), kCGColorSpaceModelRGB);
    EXPECT_EQ(CGColorSpaceGetModel(CGColorSpaceCreateDeviceCMYK()), kCGColorSpaceModelCMYK);
    // A null space answers Unknown instead of a model.
    EXPECT_EQ(CGColorSpaceGetModel(nullptr), kCGColorSpaceModelUnknown);
    // The numbers a raw image header records.
    EXPECT_EQ((std::vector<int>{kCGColorSpaceModelMonochrome, kCGColorSpaceModelRGB, kCGColorSpaceModelCMYK}),
              (std::vector<int>{0, 1, 2}));
}

} // namespace
