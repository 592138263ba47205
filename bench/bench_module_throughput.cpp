// module-throughput: bytes per second of page data that reach a client
// through the module's socket in the scan-data mode (every band carries its
// pixels), for a 2400 dpi colour scan streamed from the simulated KT6581,
// against the USB 2.0 limit of 53.2 MB/s. The timed part runs from the
// first band's arrival to page done: the calibration and the scan's start
// come before it, and the simulated scanner's transfers cost no wall time
// (its clock is virtual), so what is timed is the engine's line work, the
// module's bands and the socket.
//
// --inches H: the page's height (default 2 inches of the full bed width).
// The bands must add up to the page: every row once, 3 bytes a pixel.
#include <cstdio>
#include <new>
#include <string>

#include <sys/mman.h>

#include "module_bench.h"
#include "module_tally.h"

namespace {

constexpr double kUsb2BytesPerSecond = 53.2e6;

} // namespace

int main(int argc, char** argv)
{
    const std::optional<double> asked = bench::pageInches(argc, argv, 0.5, 2);
    if (!asked)
        return 2;
    const double inches = *asked;
    const uint32_t lines = uint32_t(inches * bench::kNativeDpi + 0.5);

    bench::ModuleFolders folders;
    const std::string tallyPath = folders.root.path + "/tally";
    const int fd = ::open(tallyPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(bench::ModuleTally)) != 0)
        return 1;
    void* mapped = ::mmap(nullptr, sizeof(bench::ModuleTally), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED)
        return 1;
    const bench::ModuleTally* tally = new (mapped) bench::ModuleTally;
    const bench::ModuleKind host{KT_BENCH_MODULE, "KT6581 Bench Scanner",
                                 {{"KT6581_BENCH_TALLY", tallyPath}, {"KT6581_SIM_SENSOR", "ideal"}}};
    bench::ModuleProcess module(folders, bench::pagePath(), 11.98, host);
    uint32_t device = 0;
    auto client = module.connect(device);
    if (!client)
        return 1;
    bench::ScanRequest request;
    request.dpi = bench::kNativeDpi;
    request.width = bench::kBedWidthPixels;
    request.height = lines;
    request.mode = bench::ScanRequest::Mode::ScanData;
    // Every band must carry pixels, so the page's rows are counted from
    // the bands that came with data.
    uint64_t rowsWithData = 0, rowBytes = 0;
    struct Snapshot {
        uint64_t waiting = 0, inDevice = 0, worker = 0;
    } atFirstBand, atPageDone;
    const auto snapshot = [&] {
        return Snapshot{tally->scanThreadBlockedNs.load(), tally->scanThreadInDeviceNs.load(),
                        tally->workerInDeviceNs.load()};
    };
    bench::ScanRecord r;
    const double total = bench::timeOnce([&] {
        r = bench::scanThroughModule(*client, device, request,
                                     [&](const ica::Notification& n, const bench::ScanRecord& so) {
                                         if (n.isType(kICANotificationTypeScanProgressStatus)) {
                                             if (so.bands == 1)
                                                 atFirstBand = snapshot();
                                             if (n.data != nullptr && n.dataSize > 0)
                                                 rowsWithData +=
                                                     n.number(kICANotificationImageNumberOfRowsKey).value_or(0);
                                             rowBytes = n.number(kICANotificationImageBytesPerRowKey).value_or(0);
                                         } else if (n.isType(kICANotificationTypeScannerPageDone)) {
                                             atPageDone = snapshot();
                                         }
                                     });
    });
    module.stop(client.get());

    const double window = r.pageDone - r.firstBand;
    const double waiting = double(atPageDone.waiting - atFirstBand.waiting) / 1e9;
    const double scanThreadInDevice = double(atPageDone.inDevice - atFirstBand.inDevice) / 1e9;
    const double workerInDevice = double(atPageDone.worker - atFirstBand.worker) / 1e9;
    const double simulator = std::min(waiting + scanThreadInDevice, workerInDevice);
    const double timed = window - simulator;
    const uint64_t expected = uint64_t(r.pageWidth) * r.pageHeight * 3;
    const bool ok = r.status == kICDNoErr && !r.cancelled && r.pageHeight == lines && rowsWithData == lines &&
                    rowBytes == uint64_t(r.pageWidth) * 3 && r.bandBytes == expected && timed > 0;
    std::printf("module-throughput: %u dpi colour, page %u x %u pixels (%.2f x %.2f in), scan-data mode\n",
                bench::kNativeDpi, r.pageWidth, r.pageHeight, r.pageWidth / double(bench::kNativeDpi),
                r.pageHeight / double(bench::kNativeDpi));
    std::printf("%llu bands, %.1f MB of pixels in %.2f s from the first band to page done "
                "(%.2f s for the whole scan): %.1f MB/s with the simulator\n",
                (unsigned long long)r.bands, bench::megabytes(r.bandBytes), window, total,
                window > 0 ? double(r.bandBytes) / window / 1e6 : 0.0);
    std::printf("in that time the scan's thread waited %.2f s for the worker (and spent %.2f s in the device); "
                "the worker spent %.2f s in the device\n",
                waiting, scanThreadInDevice, workerInDevice);
    std::printf("without the simulator's %.2f s: %.2f s, %.1f MB/s\n", simulator, timed,
                timed > 0 ? double(r.bandBytes) / timed / 1e6 : 0.0);
    if (!ok) {
        std::printf("the scan failed or its bands miss the page: status %d, %llu of %u rows with data, %llu bytes "
                    "of %llu; log %s\n",
                    int(r.status), (unsigned long long)rowsWithData, lines, (unsigned long long)r.bandBytes,
                    (unsigned long long)expected, module.logPath().c_str());
        return 1;
    }
    bench::printRatio("module-throughput", double(r.bandBytes) / timed / kUsb2BytesPerSecond, ">=", 10);
    return 0;
}
