// "KT6581 Bench Scanner": the simulated module (the module's own main, a
// simulated KT6581 on the USB host) with a tally of where the module's
// threads spend real time, kept in a file that the benchmark maps too.
//
// The simulated scanner's clock is virtual, so its transfers cost no wall
// time; what it does cost is the processor time of making each line (the
// page sampled, the sensor modelled), spent by the engine's worker inside
// the device. The tally separates that from the module's own work: the
// real time that the other threads (the scan's thread) spend blocked in the
// engine's clock (waiting for the worker's lines) or inside the device, and
// the real time the worker spends inside the device.
//
// Environment: as the simulated module (KT6581_SIM_PAGE, _PAGE_WIDTH, _HOME),
// and
//   KT6581_BENCH_TALLY   a file of at least sizeof(bench::ModuleTally) bytes
//                        to keep the tally in (none: no tally)
//   KT6581_SIM_SENSOR    "ideal" for the ideal sensor (a raw sample is the
//                        page's value), else the physical one
#include "module_entry.h"

#include <engine_clock.h>
#include <kt6581_sim.h>
#include <usb_sim_bus.h>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "module_tally.h"

namespace {

thread_local bool tWorker = false;

uint64_t nowNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Adds the real time of its life to the tally of the calling thread's kind.
struct Spent {
    Spent(std::atomic<uint64_t>* scanThread, std::atomic<uint64_t>* worker)
        : into(tWorker ? worker : scanThread), start(nowNs())
    {
    }
    ~Spent()
    {
        if (into)
            into->fetch_add(nowNs() - start, std::memory_order_relaxed);
    }
    std::atomic<uint64_t>* into;
    uint64_t start;
};

class TallyClock final : public EngineClock {
public:
    TallyClock(VirtualClock& v, bench::ModuleTally* t) : v_(v), t_(t) {}
    uint64_t nowMs() override { return v_.nowMs(); }
    void sleepMs(uint32_t ms) override
    {
        Spent s(blocked(), nullptr);
        v_.sleepMs(ms);
    }
    void pauseMs(uint32_t ms) override
    {
        Spent s(blocked(), nullptr);
        v_.pauseMs(ms);
    }
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override
    {
        Spent s(blocked(), nullptr);
        return v_.waitFor(cv, lock, ms, ready);
    }
    void notifyAll(std::condition_variable& cv) override { v_.notifyAll(cv); }
    std::thread startThread(std::function<void()> body) override
    {
        return v_.startThread([body = std::move(body)] {
            tWorker = true;
            body();
        });
    }

private:
    std::atomic<uint64_t>* blocked() { return t_ ? &t_->scanThreadBlockedNs : nullptr; }
    VirtualClock& v_;
    bench::ModuleTally* t_;
};

class TallyDevice final : public usbsim::SimDevice {
public:
    TallyDevice(std::shared_ptr<ktsim::Kt6581Device> d, bench::ModuleTally* t) : d_(std::move(d)), t_(t) {}
    usbsim::DeviceDescriptor descriptor() const override { return d_->descriptor(); }
    usbsim::OpenResult open() override
    {
        Spent s = in();
        return d_->open();
    }
    bool setConfiguration(uint8_t v) override
    {
        Spent s = in();
        return d_->setConfiguration(v);
    }
    usbsim::TransferStatus control(const usbsim::ControlSetup& setup, uint8_t* data, uint32_t& n) override
    {
        Spent s = in();
        return d_->control(setup, data, n);
    }
    usbsim::TransferStatus bulkIn(uint8_t ep, uint8_t* data, uint32_t length, uint32_t& n) override
    {
        Spent s = in();
        return d_->bulkIn(ep, data, length, n);
    }
    usbsim::TransferStatus bulkOut(uint8_t ep, const uint8_t* data, uint32_t length, uint32_t& n) override
    {
        Spent s = in();
        return d_->bulkOut(ep, data, length, n);
    }
    void reset() override
    {
        Spent s = in();
        d_->reset();
    }
    void close() override
    {
        Spent s = in();
        d_->close();
    }

private:
    Spent in()
    {
        return t_ ? Spent(&t_->scanThreadInDeviceNs, &t_->workerInDeviceNs) : Spent(nullptr, nullptr);
    }
    std::shared_ptr<ktsim::Kt6581Device> d_;
    bench::ModuleTally* t_;
};

std::string environment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string page = environment("KT6581_SIM_PAGE", KT_PAGES_DIR "/page.png");
    const double width = std::atof(environment("KT6581_SIM_PAGE_WIDTH", "11.98").c_str());
    const std::string home = environment("KT6581_SIM_HOME", "");
    const std::string tallyPath = environment("KT6581_BENCH_TALLY", "");
    const cv::Mat image = cv::imread(page, cv::IMREAD_COLOR);
    if (image.empty() || !(width > 0 && width <= 11.98)) {
        std::fprintf(stderr, "cannot read the page %s, or its width is not 0 to 11.98 inches\n", page.c_str());
        return 2;
    }
    ktsim::Kt6581Options options;
    options.pagePath = page;
    options.pageWidthInches = width;
    options.pageHeightInches = std::min(16.5, width * image.rows / image.cols);
    options.keepTrace = false;
    if (environment("KT6581_SIM_SENSOR", "") == "ideal")
        options.sensor = ktsim::SensorModel::Ideal;

    bench::ModuleTally* tally = nullptr;
    if (!tallyPath.empty()) {
        const int fd = ::open(tallyPath.c_str(), O_RDWR | O_CLOEXEC);
        void* at = fd >= 0 ? ::mmap(nullptr, sizeof(bench::ModuleTally), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                           : MAP_FAILED;
        if (fd >= 0)
            ::close(fd);
        if (at == MAP_FAILED) {
            std::fprintf(stderr, "cannot map the tally %s\n", tallyPath.c_str());
            return 2;
        }
        tally = static_cast<bench::ModuleTally*>(at);
    }
    if (!home.empty()) {
        VirtualScannerServices services;
        services.homeFolder = [home]() -> std::optional<std::string> { return home; };
        VirtualScannerSetServices(services);
    }

    VirtualClock clock;
    TallyClock tallyClock(clock, tally);
    ScopedEngineClock scopedClock(tallyClock);
    usbsim::ScopedSimDevice attached(std::make_shared<TallyDevice>(ktsim::makeKt6581(clock, options), tally));
    std::fflush(stdout);
    return KTModuleMain(argc, argv);
}
