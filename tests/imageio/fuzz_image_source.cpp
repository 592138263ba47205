// Fuzz target: any bytes as an image file. The source opens it, reads its
// header and decodes it; a decoded image is drawn scaled into a small
// bitmap and written back as a document. Nothing may crash, hang, leak or
// end the process; a decode is limited to 64 MB of pixels.
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "CoreGraphics.h"
#include "codec_common.h"
#include "fuzz_run_folder.h"
#include "image_io_core.h"

namespace {
std::string gFolder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gFolder = fuzzsupport::runFolder("kt-fuzz-imageio");
    ktimageio::setMaxDecodedBytes(64u << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input = gFolder + "/input", output = gFolder + "/output";
    FILE* f = std::fopen(input.c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    auto source = ktimageio::Source::open(input);
    if (source) {
        source->header();
        const CGImageRef image = source->image();
        if (image) {
            uint8_t pixels[16 * 12 * 4];
            const CGContextRef ctx = CGBitmapContextCreate(pixels, 16, 12, 8, 64, CGColorSpaceCreateDeviceRGB(),
                                                           kCGImageAlphaPremultipliedLast, sizeof pixels);
            CGContextDrawImage(ctx, CGRectMake(0, 0, 16, 12), image);
            if (auto dest = ktimageio::Destination::create(output, "public.png", 1)) {
                dest->add(image, {});
                dest->finalize();
            }
        }
    }
    unlink(input.c_str());
    unlink(output.c_str());
    return 0;
}
