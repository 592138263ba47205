// line-pipeline: the line reader's per-line work (segment reorder, rotation,
// window cut, red/blue swap and colour correction) on one thread, in raw
// bytes per second, against the USB 2.0 high-speed limit (53.2 MB/s) and
// against memcpy of the same raw bytes (the physical floor).
//
// The reader runs the byte selection of a line as one gather through the
// delivery map it builds at the first read of a scan (line_reader.h), then
// corrects the delivered line; this loop is the same work on blocks of raw
// lines as the spool hands them over. The step-by-step definition is timed
// too, for reference, and both must deliver the same bytes.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "colour_correction.h"
#include "kt6581.h"
#include "line_reader.h"
#include "session.h"

namespace {

constexpr double kUsbBytesPerSecond = 53.2e6;

struct Case {
    uint64_t dpi;
    uint64_t width;  // window in pixels: the whole scan width
};

} // namespace

int main()
{
    loadColourMatrix();
    std::mt19937 rng(3);
    double worstUsb = 1e300;
    bool same = true;
    std::printf("line-pipeline: 8-bit colour, swap on, colour matching on, full scan width\n");
    for (const Case c : {Case{300, 3594}, Case{600, 7188}, Case{1200, 14376}, Case{2400, 28752}}) {
        if (!setScanParameters(0, c.dpi, c.dpi, 0, 0, c.width, 100, 16, 1)) {
            std::printf("%llu dpi: refused\n", (unsigned long long)c.dpi);
            return 1;
        }
        const SessionParameterBlock b = gSession;
        const uint64_t L = b.rawLineBytes, out = b.bytesPerLine;
        const uint64_t perBlock = kReaderBlockBytes / L;
        const uint64_t blocks = std::max<uint64_t>(4, 400 / perBlock);
        std::vector<uint8_t> raw(blocks * perBlock * L);
        for (auto& v : raw)
            v = uint8_t(rng());
        std::vector<uint32_t> map;
        if (!buildDeliveryMap(b, true, &map))
            return 1;
        std::vector<uint8_t> block(kReaderBlockBytes), delivered(perBlock * out), copy(L);
        const double bytes = double(raw.size());

        // As the reader: pop a block, gather and correct each line.
        const double tReader = bench::bestOf(3, [&] {
            for (uint64_t k = 0; k < blocks; ++k) {
                std::memcpy(block.data(), raw.data() + k * perBlock * L, perBlock * L);
                for (uint64_t i = 0; i < perBlock; ++i) {
                    const uint8_t* line = block.data() + i * L;
                    uint8_t* o = delivered.data() + i * out;
                    for (size_t j = 0; j < map.size(); ++j)
                        o[j] = line[map[j]];
                    correctColourLine(o, b.pixelsPerLine);
                }
            }
        });
        std::vector<uint8_t> viaMap(delivered.begin(), delivered.begin() + out);

        // The step-by-step definition, for reference.
        const double tSteps = bench::bestOf(1, [&] {
            for (uint64_t k = 0; k < blocks; ++k) {
                std::memcpy(block.data(), raw.data() + k * perBlock * L, perBlock * L);
                for (uint64_t i = 0; i < perBlock; ++i) {
                    uint8_t* o = delivered.data() + i * out;
                    deliverLineStepByStep(block.data() + i * L, copy.data(), o, b, true);
                    correctColourLine(o, b.pixelsPerLine);
                }
            }
        });
        same = same && std::equal(viaMap.begin(), viaMap.end(), delivered.begin());

        std::vector<uint8_t> dst(raw.size());
        const double tCopy = bench::bestOf(3, [&] { std::memcpy(dst.data(), raw.data(), raw.size()); });

        const double rate = bytes / tReader;
        std::printf("%4llu dpi  raw line %6llu B  reader %7.1f MB/s = %5.1fx USB 2.0, %.3fx memcpy "
                    "(%.0f MB/s); step by step %.1f MB/s\n",
                    (unsigned long long)c.dpi, (unsigned long long)L, rate / 1e6,
                    rate / kUsbBytesPerSecond, rate / (bytes / tCopy), bytes / tCopy / 1e6,
                    bytes / tSteps / 1e6);
        worstUsb = std::min(worstUsb, rate / kUsbBytesPerSecond);
    }
    std::printf("map and step-by-step deliver the same bytes: %s\n", same ? "yes" : "NO");
    if (!same)
        return 1;
    bench::printRatio("line-pipeline", worstUsb, ">=", 10);
    return 0;
}
