/*
 * Converts rows of pixels between gray, RGB and CMYK layouts with 8- or 16-bit samples, optional
 * alpha before or after the colour, and 1-bit gray sources. convertRow first rewrites awkward
 * sources into a per-thread scratch buffer: 1-bit rows become 8-bit gray, and big-endian 16-bit
 * samples are put in the order the typed routines read. It then either copies bytes when both
 * layouts match, or runs a per-pixel routine chosen by the chain of pick functions. Each routine
 * is a template instance with the source and destination model, depth and alpha placement fixed at
 * compile time, so its inner loop has no format branches. A big-endian 16-bit destination is
 * byte-swapped in place at the end.
 */
#include "pixel_format.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace ktimageio {

// Monochrome maps to Gray and CMYK to CMYK; every other model falls back to RGB.
Model modelOf(CGColorSpaceModel m)
{
    return m == kCGColorSpaceModelMonochrome ? Model::Gray
           : m == kCGColorSpaceModelCMYK     ? Model::CMYK
                                             : Model::RGB;
}

size_t minimumRowBytes(size_t width, int bitsPerPixel)
{
    const size_t bpp = size_t(bitsPerPixel);
    // The test keeps width * bpp + 7 inside size_t, so an oversized row gives 0 instead of a
    // wrapped small size; bpp 0 also gives 0.
    if (bpp == 0 || width > (std::numeric_limits<size_t>::max() - 7) / bpp)
        return 0;
    // Rounds up to whole bytes: 10 pixels of 3 bits are 30 bits, and (30 + 7) / 8 = 4 bytes.
    return (width * bpp + 7) / 8;
}

namespace {

// A sample of type From brought to the range of type To, rounded.
template <class From, class To>
inline uint32_t rescale(uint32_t v)
{
    // Equal widths pass through. 8 to 16 bits multiplies by 257, so 255 becomes 65535. 16 to 8
    // divides by 257 with rounding, so 65535 gives (65535 + 128) / 257 = 255 and 32896 gives 128.
    if constexpr (sizeof(From) == sizeof(To))
        return v;
    else if constexpr (sizeof(From) == 1)
        return v * 257u;
    else
        return (v + 128u) / 257u;
}

template <Model M>
constexpr int componentsOf()
{
    return M == Model::Gray ? 1 : M == Model::RGB ? 3 : 4;
}

// One pixel's colour in the destination's range, in the destination model.
template <Model From, Model To, uint32_t Max>
inline void convertPixel(const uint32_t* in, uint32_t* out)
{
    // Samples arrive already rescaled to the destination depth, so Max is the destination's full
    // scale and nothing here changes depth.
    if constexpr (From == To) {
        for (int i = 0; i < componentsOf<To>(); ++i)
            out[i] = in[i];
    } else {
        // Through RGB.
        uint32_t r, g, b;
        if constexpr (From == Model::Gray) {
            r = g = b = in[0];
        } else if constexpr (From == Model::RGB) {
            r = in[0];
            g = in[1];
            b = in[2];
        } else {
            // CMYK to RGB: each channel is (Max - ink) * (Max - k) / Max, rounded. At 8 bits, c =
            // 0 and k = 128 give r = (255 * 127 + 127) / 255 = 127.
            const uint32_t k = Max - in[3];
            r = ((Max - in[0]) * k + Max / 2) / Max;
            g = ((Max - in[1]) * k + Max / 2) / Max;
            b = ((Max - in[2]) * k + Max / 2) / Max;
        }
        if constexpr (To == Model::RGB) {
            out[0] = r;
            out[1] = g;
            out[2] = b;
        } else if constexpr (To == Model::Gray) {
            // Rec. 601 luma, weights summing to 65536.
            out[0] = uint32_t((uint64_t(r) * 19595u + uint64_t(g) * 38470u + uint64_t(b) * 7471u +
                               32768u) >> 16);
        } else {
            // RGB to CMYK with full black generation: k is what the brightest channel lacks, and
            // c, m, y are each channel's shortfall from that channel scaled to Max. At 8 bits,
            // (255, 128, 0) gives k = 0, c = 0, m = 127, y = 255.
            const uint32_t top = std::max(r, std::max(g, b));
            const uint32_t k = Max - top;
            // Pure black has no brightest channel to divide by, so it becomes c = m = y = 0 with k
            // = Max.
            if (top == 0) {
                out[0] = out[1] = out[2] = 0;
            } else {
                out[0] = uint32_t((uint64_t(top - r) * Max + top / 2) / top);
                out[1] = uint32_t((uint64_t(top - g) * Max + top / 2) / top);
                out[2] = uint32_t((uint64_t(top - b) * Max + top / 2) / top);
            }
            out[3] = k;
        }
    }
}

// sn and dn are the channels per pixel and serve as strides; so and doff skip a leading alpha.
// Source alpha is stepped over and never copied, and destination alpha is written as Max, which is
// opaque.
template <Model SM, class ST, Alpha SA, Model DM, class DT, Alpha DA>
void convertTyped(const uint8_t* srcBytes, uint8_t* dstBytes, size_t count)
{
    constexpr int sc = componentsOf<SM>(), dc = componentsOf<DM>();
    constexpr int sn = sc + (SA == Alpha::None ? 0 : 1);
    constexpr int dn = dc + (DA == Alpha::None ? 0 : 1);
    constexpr int so = SA == Alpha::First ? 1 : 0;
    constexpr int doff = DA == Alpha::First ? 1 : 0;
    // Max comes from the destination type because every source sample is rescaled to that range
    // before convertPixel.
    constexpr uint32_t Max = std::numeric_limits<DT>::max();
    const ST* s = reinterpret_cast<const ST*>(srcBytes);
    DT* d = reinterpret_cast<DT*>(dstBytes);
    for (size_t i = 0; i < count; ++i, s += sn, d += dn) {
        uint32_t in[4], out[4];
        for (int c = 0; c < sc; ++c)
            in[c] = rescale<ST, DT>(s[so + c]);
        convertPixel<SM, DM, Max>(in, out);
        for (int c = 0; c < dc; ++c)
            d[doff + c] = DT(out[c]);
        if constexpr (DA == Alpha::Last)
            d[dc] = DT(Max);
        else if constexpr (DA == Alpha::First)
            d[0] = DT(Max);
    }
}

using RowFn = void (*)(const uint8_t*, uint8_t*, size_t);

// Each pick function fixes one template argument in turn, giving 3 * 2 * 3 * 3 * 2 * 3 = 324 row
// routines. An enum value outside the listed cases returns nullptr.
template <Model SM, class ST, Alpha SA, Model DM, class DT>
RowFn pickDestinationAlpha(Alpha da)
{
    switch (da) {
    case Alpha::None: return convertTyped<SM, ST, SA, DM, DT, Alpha::None>;
    case Alpha::Last: return convertTyped<SM, ST, SA, DM, DT, Alpha::Last>;
    case Alpha::First: return convertTyped<SM, ST, SA, DM, DT, Alpha::First>;
    }
    return nullptr;
}

template <Model SM, class ST, Alpha SA, Model DM>
RowFn pickDestinationDepth(const PixelFormat& to)
{
    // Any depth other than 16 selects 8-bit samples; convertRow expands or rejects 1-bit formats
    // before this point.
    return to.bitsPerComponent == 16 ? pickDestinationAlpha<SM, ST, SA, DM, uint16_t>(to.alpha)
                                     : pickDestinationAlpha<SM, ST, SA, DM, uint8_t>(to.alpha);
}

template <Model SM, class ST, Alpha SA>
RowFn pickDestinationModel(const PixelFormat& to)
{
    switch (to.model) {
    case Model::Gray: return pickDestinationDepth<SM, ST, SA, Model::Gray>(to);
    case Model::RGB: return pickDestinationDepth<SM, ST, SA, Model::RGB>(to);
    case Model::CMYK: return pickDestinationDepth<SM, ST, SA, Model::CMYK>(to);
    }
    return nullptr;
}

template <Model SM, class ST>
RowFn pickSourceAlpha(Alpha sa, const PixelFormat& to)
{
    switch (sa) {
    case Alpha::None: return pickDestinationModel<SM, ST, Alpha::None>(to);
    case Alpha::Last: return pickDestinationModel<SM, ST, Alpha::Last>(to);
    case Alpha::First: return pickDestinationModel<SM, ST, Alpha::First>(to);
    }
    return nullptr;
}

template <Model SM>
RowFn pickSourceDepth(const PixelFormat& from, const PixelFormat& to)
{
    return from.bitsPerComponent == 16 ? pickSourceAlpha<SM, uint16_t>(from.alpha, to)
                                       : pickSourceAlpha<SM, uint8_t>(from.alpha, to);
}

RowFn pick(const PixelFormat& from, const PixelFormat& to)
{
    switch (from.model) {
    case Model::Gray: return pickSourceDepth<Model::Gray>(from, to);
    case Model::RGB: return pickSourceDepth<Model::RGB>(from, to);
    case Model::CMYK: return pickSourceDepth<Model::CMYK>(from, to);
    }
    return nullptr;
}

// Both bytes are read before either is written, so src and dst may be the same buffer, as the
// final swap in convertRow uses.
void swap16(const uint8_t* src, uint8_t* dst, size_t samples)
{
    for (size_t i = 0; i < samples; ++i) {
        const uint8_t a = src[2 * i], b = src[2 * i + 1];
        dst[2 * i] = b;
        dst[2 * i + 1] = a;
    }
}

} // namespace

void convertRow(const uint8_t* src, const PixelFormat& from, uint8_t* dst, const PixelFormat& to,
                size_t count)
{
    if (count == 0 || to.bitsPerComponent == 1)
        return;
    // One buffer per thread, grown and kept across calls, so concurrent conversions never share
    // it.
    thread_local std::vector<uint8_t> scratch;
    PixelFormat f = from;
    if (from.bitsPerComponent == 1) {
        // Expand to 8-bit gray first.
        scratch.resize(count);
        for (size_t i = 0; i < count; ++i)
            scratch[i] = (src[i >> 3] >> (7 - (i & 7))) & 1 ? 255 : 0;
        src = scratch.data();
        f = PixelFormat{Model::Gray, 8, Alpha::None, false};
    } else if (from.bitsPerComponent == 16 && from.bigEndian) {
        const size_t samples = count * size_t(from.channels());
        scratch.resize(samples * 2);
        swap16(src, scratch.data(), samples);
        src = scratch.data();
        f.bigEndian = false;
    }
    PixelFormat t = to;
    // Byte order is cleared on both sides so the comparison looks only at layout; a big-endian
    // destination is swapped after conversion.
    t.bigEndian = false;
    if (f == t) {
        // Matching layouts copy bytes directly, and memmove tolerates overlapping buffers.
        std::memmove(dst, src, count * size_t(f.bitsPerPixel() / 8));
    } else {
        pick(f, t)(src, dst, count);
    }
    if (to.bitsPerComponent == 16 && to.bigEndian)
        swap16(dst, dst, count * size_t(to.channels()));
}

} // namespace ktimageio
