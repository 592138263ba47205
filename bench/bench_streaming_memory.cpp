// streaming-memory: peak resident memory of a streamed 2400 dpi scan of the
// whole bed (11.98 x 16.5 inches, about 3.4 GB delivered, each block
// discarded by the caller) against a 1-inch-tall scan of the same width.
// Each scan runs in a fresh child process; its peak comes from wait4.
//
// Every byte count on this road is held in 64 bits: the static_asserts below
// check the types, and the child checks at run time that the count of bytes
// delivered equals the page's size computed in 64 bits.
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "line_reader.h"
#include "session.h"
#include "sim_scanner.h"
#include "spool.h"

namespace {

template <class T>
constexpr bool is64 = sizeof(T) == 8 && std::is_integral_v<T>;

// The page's geometry as the interface answers it.
static_assert(is64<decltype(ScanImageInfo::pixelsPerLine)> &&
              is64<decltype(ScanImageInfo::bytesPerLine)> &&
              is64<decltype(ScanImageInfo::totalLines)> &&
              is64<decltype(ScanImageInfo::linesPerBlock)>);
// The session block the reader and the worker work from.
static_assert(is64<decltype(SessionParameterBlock::rawLineBytes)> &&
              is64<decltype(SessionParameterBlock::bytesPerLine)> &&
              is64<decltype(SessionParameterBlock::totalLines)> &&
              is64<decltype(SessionParameterBlock::pixelsPerLine)> &&
              is64<decltype(SessionParameterBlock::readOffset)>);
// The spool's file offsets and the scan-wide line count.
static_assert(is64<decltype(SpoolFile::writeOffset)> && is64<decltype(SpoolRecord::fileOffset)> &&
              is64<decltype(gLinesTaken)>);
// readScanLines: lines asked for and lines done.
static_assert(std::is_same_v<decltype(&readScanLines),
                             bool (*)(ScanLineBuffer, uint64_t, int64_t*, uint8_t)>);

constexpr uint64_t kDpi = 2400;
constexpr uint64_t kWidth = 28752;   // 11.98 inches
constexpr uint64_t kFullLines = 39600;  // 16.5 inches

// The child: one streamed scan of `lines` lines; prints the bytes delivered.
int scanChild(uint64_t lines)
{
    bench::WorkFolder work;
    bench::SimScanner sim(bench::pagePath(), 11.98, 16.5, ktsim::SensorModel::Ideal);
    setWorkingFolder(work.path.c_str());
    if (!lockScanSession())
        return 1;
    resetSessionDefaults();
    if (!checkHomePosition() || !setScanParameters(0, kDpi, kDpi, 0, 0, kWidth, lines, 16, 1))
        return 1;
    ScanImageInfo info{};
    if (!getScanImageInfo(&info.xDpi, &info.yDpi, &info.pixelsPerLine, &info.bytesPerLine,
                          &info.totalLines, &info.linesPerBlock))
        return 1;
    std::vector<uint8_t> block(info.bytesPerLine * info.linesPerBlock);
    uint64_t delivered = 0;
    bool ok = calibrateAndStartScan(nullptr);
    for (uint64_t left = info.totalLines; ok && left > 0;) {
        const uint64_t n = std::min(info.linesPerBlock, left);
        int64_t done = 0;
        ok = readScanLines(block.data(), n, &done, 1) && done == int64_t(n);
        delivered += uint64_t(done) * info.bytesPerLine;
        left -= n;
    }
    ok = finishScan() && ok;
    endScanSession();
    unlockScanSession();
    const uint64_t expected = info.totalLines * info.bytesPerLine;
    std::printf("delivered %llu expected %llu\n", (unsigned long long)delivered,
                (unsigned long long)expected);
    return ok && delivered == expected ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--scan") == 0) {
        std::fclose(stderr);
        return scanChild(std::stoull(argv[2]));
    }
    const uint64_t oneInch = kDpi;
    std::printf("streaming-memory: streamed %llu dpi colour scans %llu pixels wide\n",
                (unsigned long long)kDpi, (unsigned long long)kWidth);
    std::string outSmall, outFull;
    double tSmall = 0, tFull = 0;
    uint64_t small = 0, full = 0;
    tSmall = bench::timeOnce([&] { small = bench::peakRssOfSelf({"--scan", std::to_string(oneInch)}, &outSmall); });
    tFull = bench::timeOnce([&] { full = bench::peakRssOfSelf({"--scan", std::to_string(kFullLines)}, &outFull); });
    auto last = [](const std::string& s) {
        const size_t p = s.rfind("delivered");
        return p == std::string::npos ? std::string("?") : s.substr(p, s.find('\n', p) - p);
    };
    std::printf("1 inch     (%5llu lines): peak %7.1f MB in %.1f s; %s\n",
                (unsigned long long)oneInch, bench::megabytes(small), tSmall, last(outSmall).c_str());
    std::printf("full bed   (%5llu lines): peak %7.1f MB in %.1f s; %s\n",
                (unsigned long long)kFullLines, bench::megabytes(full), tFull, last(outFull).c_str());
    std::printf("every byte count on the road is 64-bit: checked at compile time\n");
    if (!small || !full)
        return 1;
    bench::printRatio("streaming-memory", double(full) / double(small), "<=", 1.2);
    return 0;
}
