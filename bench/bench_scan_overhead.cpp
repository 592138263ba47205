// scan-overhead: a whole scanToFile and a whole streamed scan of an A4 page
// at 300 dpi against the simulated scanner, whose transfers, moves and line
// periods cost no wall time. Reports the share of the wall time that the
// scan's thread spent blocked in the engine's sleeps and waits (the engine
// idle, sleeping or polling while nothing else stood in its way), and the
// share of the simulated time spent in the engine's simulated sleeps.
#include <cstdio>
#include <vector>

#include "sim_scanner.h"
#include "spool.h"

namespace {

struct Figures {
    bool ok = false;
    double wall = 0;
    double callerBlocked = 0, workerBlocked = 0;
    uint64_t callerSleeps = 0, callerWaits = 0;
    double virtualTotal = 0, virtualIdle = 0;
    // Samples of the scan every 100 us: all, the scanner at work (a thread
    // of the engine inside the device, the scan's thread waiting for it or
    // calling it), the engine idle (the scan's thread blocked in a sleep or
    // wait while the worker is not running, or blocked too, and neither is in
    // the device).
    uint64_t samples = 0, scanner = 0, idle = 0;
    double idleShare() const { return double(idle) / double(samples - scanner); }
};

// Samples who is doing what until stopped.
struct Sampler {
    explicit Sampler(bench::SimScanner& sim, Figures& f)
        : thread([this, &sim, &f] {
              while (!stop.load()) {
                  const bool callerBlocked = sim.clock.callerBlocked.load() > 0;
                  const bool callerInside = sim.timed->callerInside.load() > 0;
                  const bool workerInside = sim.timed->othersInside.load() > 0;
                  const bool workerBusy =
                      isWorkerRunning(gWorker) && sim.clock.othersBlocked.load() == 0;
                  ++f.samples;
                  if (callerInside || (callerBlocked && workerInside))
                      ++f.scanner;
                  else if (callerBlocked && !workerBusy)
                      ++f.idle;
                  std::this_thread::sleep_for(std::chrono::microseconds(100));
              }
          })
    {
    }
    ~Sampler()
    {
        stop = true;
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

template <class Scan>
Figures measure(const Scan& scan)
{
    bench::WorkFolder work;
    bench::SimScanner sim(bench::pagePath(), bench::kA4Width, bench::kA4Height);
    setWorkingFolder(work.path.c_str());
    const uint64_t v0 = sim.virtualClock.nowUs(), idle0 = sim.virtualClock.idleUs();
    Figures f;
    if (!lockScanSession())
        return f;
    {
        Sampler sampler(sim, f);
        f.wall = bench::timeOnce([&] { f.ok = scan(work.path); });
    }
    unlockScanSession();
    f.callerBlocked = double(sim.clock.caller.blockedNs) / 1e9;
    f.workerBlocked = double(sim.clock.others.blockedNs) / 1e9;
    f.callerSleeps = sim.clock.caller.sleeps;
    f.callerWaits = sim.clock.caller.waits;
    f.virtualTotal = double(sim.virtualClock.nowUs() - v0) / 1e6;
    f.virtualIdle = double(sim.virtualClock.idleUs() - idle0) / 1e6;
    return f;
}

constexpr uint32_t kDpi = 300;

bool fileScan(const std::string& folder)
{
    const std::string path = folder + "/SDKImage.jpg";
    return scanToFile(0, kDpi, kDpi, 16, 1, path.c_str(), 0, 0, float(bench::kA4Width),
                      float(bench::kA4Height), nullptr);
}

bool streamedScan(const std::string&)
{
    const uint64_t width = uint64_t(bench::kA4Width * kDpi);
    const uint64_t height = uint64_t(bench::kA4Height * kDpi);
    resetSessionDefaults();
    if (!checkHomePosition() || !setScanParameters(0, kDpi, kDpi, 0, 0, width, height, 16, 1))
        return false;
    ScanImageInfo info{};
    if (!getScanImageInfo(&info.xDpi, &info.yDpi, &info.pixelsPerLine, &info.bytesPerLine,
                          &info.totalLines, &info.linesPerBlock))
        return false;
    std::vector<uint8_t> block(info.bytesPerLine * info.linesPerBlock);
    bool ok = calibrateAndStartScan(nullptr);
    for (uint64_t left = info.totalLines; ok && left > 0;) {
        const uint64_t n = std::min(info.linesPerBlock, left);
        int64_t done = 0;
        ok = readScanLines(block.data(), n, &done, 1) && done == int64_t(n);
        left -= n;
    }
    ok = finishScan() && ok;
    endScanSession();
    return ok;
}

void report(const char* road, const Figures& f)
{
    const double scannerShare = double(f.scanner) / double(f.samples);
    std::printf("%-10s %s wall %.2f s, of it the simulated scanner computing %.0f%%; the engine's "
                "own time %.2f s, idle %.2f%% of it\n"
                "           scan thread blocked %.3f s in %llu sleeps and %llu waits; worker "
                "blocked %.3f s; simulated time %.1f s, engine sleeps/timed-out waits %.1f s\n",
                road, f.ok ? "ok" : "FAILED", f.wall, 100 * scannerShare,
                f.wall * (1 - scannerShare), 100 * f.idleShare(), f.callerBlocked,
                (unsigned long long)f.callerSleeps, (unsigned long long)f.callerWaits,
                f.workerBlocked, f.virtualTotal, f.virtualIdle);
}

} // namespace

int main()
{
    std::printf("scan-overhead: A4 page, 300 dpi colour, colour matching on\n");
    const Figures file = measure(fileScan);
    report("scanToFile", file);
    const Figures stream = measure(streamedScan);
    report("streamed", stream);
    if (!file.ok || !stream.ok)
        return 1;
    const double share = std::max(file.idleShare(), stream.idleShare());
    std::printf("percent of the engine's wall time spent idle, the larger of the two roads:\n");
    bench::printRatio("scan-overhead", 100 * share, "<", 5);
    return 0;
}
