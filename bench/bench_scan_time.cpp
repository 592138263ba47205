// scan-time: the simulated duration of an A4 colour scan to file at 300 and
// 600 dpi, against the hardware's own busy time in the same run: the motor
// moves (with a scan's travel to its first line), the lines at the
// programmed line period, every transfer at the simulated bus rate, and the
// pauses the hardware needs (settling, the lamp's flash), as the simulated
// scanner and the virtual clock record them; where these overlap, the time
// counts once. What is left is time in which the engine kept the scanner
// waiting. The simulated seconds are what a user of the scanner would wait.
#include <cstdio>
#include <string>
#include <vector>

#include "busy_log.h"
#include "sim_scanner.h"

namespace {

struct Figures {
    bool ok = false;
    double simulated = 0;                   // the scan, seconds
    double busy = 0;                        // the union of the below, seconds
    double bus = 0, motor = 0, lines = 0, pauses = 0;
    uint64_t transfers = 0;
};

double seconds(uint64_t us) { return double(us) / 1e6; }

Figures scanA4(uint32_t dpi)
{
    bench::WorkFolder work;
    bench::SimScanner sim(bench::pagePath(), bench::kA4Width, bench::kA4Height);
    // This thread drives the scan, as an application's thread would.
    VirtualClock::Participant driver(sim.virtualClock);
    setWorkingFolder(work.path.c_str());
    const std::string path = work.path + "/SDKImage.jpg";

    Figures f;
    if (!lockScanSession())
        return f;
    const uint64_t t0 = sim.virtualClock.nowUs(), transfers0 = sim.device->transferCount();
    f.ok = scanToFile(0, dpi, dpi, 16, 1, path.c_str(), 0, 0, float(bench::kA4Width),
                      float(bench::kA4Height), nullptr);
    const uint64_t t1 = sim.virtualClock.nowUs();
    unlockScanSession();

    const ktsim::Kt6581Device::Busy busy = sim.device->busy();
    std::vector<ktsim::BusyInterval> pauses;
    for (const auto& [start, end] : sim.virtualClock.pauses())
        pauses.push_back({start, end});
    f.simulated = seconds(t1 - t0);
    f.busy = seconds(ktsim::coveredUs({busy.bus, busy.motor, busy.lines, pauses}, t0, t1));
    f.bus = seconds(ktsim::coveredUs({busy.bus}, t0, t1));
    f.motor = seconds(ktsim::coveredUs({busy.motor}, t0, t1));
    f.lines = seconds(ktsim::coveredUs({busy.lines}, t0, t1));
    f.pauses = seconds(ktsim::coveredUs({pauses}, t0, t1));
    f.transfers = sim.device->transferCount() - transfers0;
    return f;
}

} // namespace

int main()
{
    std::printf("scan-time: A4 colour scan to file, simulated time against the hardware's busy time\n");
    double worst = 0;
    bool ok = true;
    for (uint32_t dpi : {300u, 600u}) {
        const Figures f = scanA4(dpi);
        if (!f.ok) {
            std::printf("%4u dpi: scan FAILED\n", dpi);
            ok = false;
            continue;
        }
        const double ratio = f.simulated / f.busy;
        std::printf("%4u dpi: %.2f s simulated, hardware busy %.2f s = %.3fx (motor %.2f s, lines "
                    "%.2f s, bus %.2f s in %llu transfers, pauses %.2f s); scanner waiting for "
                    "the engine %.3f s\n",
                    dpi, f.simulated, f.busy, ratio, f.motor, f.lines, f.bus,
                    (unsigned long long)f.transfers, f.pauses, f.simulated - f.busy);
        worst = std::max(worst, ratio);
    }
    if (!ok)
        return 1;
    bench::printRatio("scan-time", worst, "<=", 1.05);
    return 0;
}
