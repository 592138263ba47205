// A hostile simulated KT6581. The fuzz input decides how the device
// misbehaves (random status bits, short, failed and stalled transfers,
// refused or corrupted replies and reply markers, a device that leaves the
// bus, data that never comes) while the engine runs a short streamed scan or
// a short scan to file on it. Then, unless the device never misbehaved, a
// well-behaved device takes its place and a scan to file must succeed.
//
// What must hold, checked here (a failure aborts, which the fuzzer reports):
//   - every interface entry returns, within a bounded simulated time;
//   - the engine is left usable: the next scan on a good device succeeds and
//     its file holds the whole window (when the device never misbehaved, the
//     scan on it must itself deliver the whole window);
//   - no crash, no sanitizer finding, no leak (the sanitizers check those).
//
// The scans are tiny (a window of 0.1 x 0.06 inch), the driving thread takes
// part in the virtual clock's timing with the worker, so that an input runs
// the same way every time, and the simulator is built without
// instrumentation in the fuzz build (nor do the calibration's pixel averages
// carry coverage: coverage_ignorelist.txt): most of an input's cost is the
// engine's own calibration, which every scan runs in full.
//
// The one test seam: the engine's hardware waits (the motor's idle, the
// image data), whose limit is a minute, are capped at kHardwareWaitCapMs for
// the whole run (setHardwareWaitCapMs, set once in LLVMFuzzerInitialize).
// A device that never answers is a common input here, and a minute of
// polling every 1 ms costs tens of thousands of transfers per wait where the
// cap costs hundreds; the engine's handling of a wait that times out is the
// same at any limit. The cap stays well above the longest wait of a device
// that behaves (under 0.9 s: the carriage's run from home to the window), so
// such a device still scans; the pause between polls is left as it is.
//
// Input layout (missing bytes read as 0, so the empty input is a good device):
//   byte 0   knobs: bit 0 home sensor stuck, 1 data never ready, 2 dead lamp,
//            3 unreachable offset, 4 leave the bus after N scan lines,
//            5 cancel the streamed scan, 6 random status bits, 7 no swap
//   byte 1   chance that an image bulk read times out, /510
//   byte 2-3 N, the scan lines after which the device leaves the bus
//   byte 4   chance per status read that one of its bits flips, /1275
//   byte 5   bits 0-5: blocks of the streamed scan read before the cancel;
//            bit 6: gray instead of colour; bit 7: scan to file instead of the
//            streamed scan
//   byte 6   bits 0-6: extra latency of every control transfer, in 250 us
//            steps above a floor of 1 ms (a slow device); bit 7: the physical
//            sensor (AFE, exposure, lamp, noise: the offset and exposure
//            searches settle as on a real unit, and a dead lamp or an
//            unreachable offset show) instead of the ideal one, whose lines
//            cost least but which no search can settle
//   then records of 5 bytes, at most 32 (see applyRecord).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <csetjmp>

#include <jpeglib.h>

#include "engine_clock.h"
#include "fuzz_run_folder.h"
#include "kt6581.h"
#include "kt6581_sim.h"
#include "protocol.h"
#include "usb_sim_bus.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    bool more() const { return at < size; }
};

// The cap of every hardware wait for this run.
constexpr uint64_t kHardwareWaitCapMs = 1500;

// Longest simulated time any one entry may take. The engine's own limits
// (a capped time per hardware wait, a bounded number of retries per block)
// keep every entry far below it.
constexpr uint64_t kEntryLimitUs = 3600ull * 1000000;

bool verbose()
{
    static const bool on = std::getenv("KT_FUZZ_VERBOSE") != nullptr;
    return on;
}

// With KT_FUZZ_VERBOSE set, a digest (FNV-1a) of everything the scans
// delivered is printed per input: two builds of the engine that answer an
// input with the same digest, transfer count and simulated times did the
// same work.
uint64_t gDigest = 0;
void digest(const void* data, size_t n)
{
    if (!verbose())
        return;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i)
        gDigest = (gDigest ^ p[i]) * 0x100000001b3ull;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "hostile-device check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Runs one entry and checks its simulated duration.
template <class F>
auto entry(VirtualClock& clock, const char* name, F&& f)
{
    const uint64_t t0 = clock.nowUs();
    const auto real0 = std::chrono::steady_clock::now();
    auto r = f();
    const uint64_t took = clock.nowUs() - t0;
    if (verbose())
        std::fprintf(stderr, "  %s: %.3f s simulated, %.1f ms real\n", name, double(took) / 1e6,
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - real0).count());
    if (took > kEntryLimitUs)
        fail(std::string(name) + " took " + std::to_string(took / 1000000) + " s simulated");
    return r;
}

constexpr ktsim::FaultKind kKinds[] = {
    ktsim::FaultKind::RefuseAck, ktsim::FaultKind::FailControl, ktsim::FaultKind::ShortBulk,
    ktsim::FaultKind::Stall,     ktsim::FaultKind::DeviceGone,  ktsim::FaultKind::Timeout,
};
constexpr ktsim::FaultMatch kMatches[] = {
    ktsim::FaultMatch::Any,    ktsim::FaultMatch::ControlOut, ktsim::FaultMatch::ControlIn,
    ktsim::FaultMatch::BulkOut, ktsim::FaultMatch::BulkIn,    ktsim::FaultMatch::Ack,
};

// Corruptions of control IN replies: at reply number `index`, byte `at` of
// the reply (modulo its length) is XORed with `mask`.
struct Tamper {
    uint32_t index;
    uint8_t at;
    uint8_t mask;
};

struct Hostility {
    ktsim::Kt6581Options options;
    std::vector<ktsim::FaultRule> rules;
    std::vector<std::pair<uint64_t, ktsim::FaultKind>> indexed;
    std::vector<Tamper> tampers;
    bool cancel = false;
    uint32_t cancelAfterBlocks = 0;
    bool swap = true;
    bool gray = false;
    bool fileRoad = false;
    uint32_t statusFlipRate = 0;  // in 1/65536
    uint32_t seed = 1;
    uint64_t controlLatencyUs = 1000;
};

// The device with extra latency on every control transfer.
class SlowDevice final : public usbsim::SimDevice {
public:
    SlowDevice(std::shared_ptr<ktsim::Kt6581Device> d, VirtualClock& c, uint64_t us)
        : d_(std::move(d)), c_(c), us_(us) {}
    // The latency is time the calling thread spends, like the transfer's own.
    usbsim::DeviceDescriptor descriptor() const override { return d_->descriptor(); }
    usbsim::OpenResult open() override { return d_->open(); }
    bool setConfiguration(uint8_t v) override { return d_->setConfiguration(v); }
    usbsim::TransferStatus control(const usbsim::ControlSetup& s, uint8_t* data, uint32_t& n) override
    {
        c_.spendUs(us_);
        return d_->control(s, data, n);
    }
    usbsim::TransferStatus bulkIn(uint8_t ep, uint8_t* data, uint32_t len, uint32_t& n) override
    {
        return d_->bulkIn(ep, data, len, n);
    }
    usbsim::TransferStatus bulkOut(uint8_t ep, const uint8_t* data, uint32_t len, uint32_t& n) override
    {
        return d_->bulkOut(ep, data, len, n);
    }
    void reset() override { d_->reset(); }
    void close() override { d_->close(); }

private:
    std::shared_ptr<ktsim::Kt6581Device> d_;
    VirtualClock& c_;
    uint64_t us_;
};

// A record: r0 bits 0-2 choose what it does.
//   0-5  a fault rule: kind r1, transfers matched r2, skip (r3 | r4 << 8)
//        << (r0 bits 3-5), count r0 bits 6-7 (0: every matching transfer)
//   6    a fault on transfer number r1 | r2 << 8 | r3 << 16, kind r4
//   7    a corrupted reply: reply number r1 | r2 << 8 | (r3 & 15) << 16,
//        byte r3 >> 4, mask r4 (0 meaning 0xFF)
void applyRecord(Hostility& h, const uint8_t r[5])
{
    const int what = r[0] & 7;
    if (what <= 5) {
        ktsim::FaultRule rule;
        rule.kind = kKinds[r[1] % 6];
        rule.match = kMatches[r[2] % 6];
        rule.skip = uint64_t(r[3] | (r[4] << 8)) << ((r[0] >> 3) & 7);
        rule.count = r[0] >> 6;
        h.rules.push_back(rule);
    } else if (what == 6) {
        h.indexed.push_back({uint64_t(r[1] | (r[2] << 8) | (r[3] << 16)), kKinds[r[4] % 6]});
    } else {
        h.tampers.push_back({uint32_t(r[1] | (r[2] << 8) | ((r[3] & 15) << 16)), uint8_t(r[3] >> 4),
                             uint8_t(r[4] ? r[4] : 0xFF)});
    }
}

Hostility parse(Input in)
{
    Hostility h;
    h.options.keepTrace = false;
    const uint8_t knobs = in.byte();
    h.options.homeSensorStuck = knobs & 1;
    h.options.dataNeverReady = knobs & 2;
    h.options.deadLamp = knobs & 4;
    h.options.unreachableOffset = knobs & 8;
    h.options.bulkReadFailRate = in.byte() / 510.0;
    const uint16_t goneAfter = uint16_t(in.byte() | (in.byte() << 8));
    if (knobs & 16)
        h.options.goneAfterScanLines = goneAfter;
    const uint8_t flip = in.byte();
    if (knobs & 64)
        h.statusFlipRate = uint32_t(flip) * 65536 / 1275;
    h.cancel = knobs & 32;
    const uint8_t road = in.byte();
    h.cancelAfterBlocks = road & 63;
    h.gray = road & 64;
    h.fileRoad = road & 128;
    h.swap = !(knobs & 128);
    const uint8_t device = in.byte();
    h.controlLatencyUs = 1000 + 250 * uint64_t(device & 127);
    h.options.sensor = (device & 128) ? ktsim::SensorModel::Physical : ktsim::SensorModel::Ideal;
    for (int n = 0; n < 32 && in.more(); ++n) {
        uint8_t r[5];
        for (uint8_t& b : r)
            b = in.byte();
        applyRecord(h, r);
    }
    h.seed = uint32_t(in.size * 2654435761u);
    for (size_t i = 0; i < in.size; ++i)
        h.seed = h.seed * 31 + in.data[i];
    return h;
}

// The reply tamperer: random status bits and the listed corruptions; it
// counts the replies it changed in *changed.
struct ReplyTamperer {
    ReplyTamperer(const Hostility& h, std::shared_ptr<uint64_t> changedCount)
        : tampers(h.tampers), rate(h.statusFlipRate), rng(h.seed), changed(std::move(changedCount)) {}
    void operator()(const usbsim::ControlSetup& s, uint8_t* data, uint32_t n)
    {
        const uint32_t index = replies++;
        if (n == 0)
            return;
        const bool statusRead = s.wValue == 0x8E && (s.wIndex == 0x21 || s.wIndex == 0x00 ||
                                                     (s.wIndex & 0xFF) == 0x22);
        if (statusRead && rate && (rng() & 0xFFFF) < rate) {
            data[rng() % n] ^= uint8_t(1u << (rng() % 8));
            ++*changed;
        }
        for (const Tamper& t : tampers)
            if (t.index == index) {
                data[t.at % n] ^= t.mask;
                ++*changed;
            }
    }
    std::vector<Tamper> tampers;
    uint32_t rate;
    std::mt19937 rng;
    uint32_t replies = 0;
    std::shared_ptr<uint64_t> changed;
};

// The process's own working folder, removed when the process ends.
const std::string& workFolder()
{
    static const std::string folder = fuzzsupport::runFolder("kt-fuzz");
    return folder;
}

constexpr uint32_t kDpi = 300;
// A tiny window: 0.1 x 0.06 inch (30 x 18 pixels) from (1, 1).
constexpr float kLeft = 1.0f, kTop = 1.0f, kRight = 1.1f, kBottom = 1.06f;
const int kWindowColumns = int((kRight - kLeft) * kDpi), kWindowRows = int((kBottom - kTop) * kDpi);

// The streamed scan; answers whether it delivered the whole window.
bool streamedScan(VirtualClock& clock, const Hostility& h)
{
    if (!entry(clock, "lockScanSession", [] { return lockScanSession(); }))
        fail("the session lock is still held");
    entry(clock, "resetSessionDefaults", [] { return resetSessionDefaults(); });
    entry(clock, "checkHomePosition", [] { return checkHomePosition(); });
    const uint64_t x = uint64_t(kLeft * kDpi), y = uint64_t(kTop * kDpi);
    const uint64_t w = uint64_t((kRight - kLeft) * kDpi), hgt = uint64_t((kBottom - kTop) * kDpi);
    const uint64_t type = h.gray ? 1 : 0;
    if (!entry(clock, "setScanParameters",
               [&] { return setScanParameters(type, kDpi, kDpi, x, y, w, hgt, 16, 1); }))
        fail("setScanParameters refused a good window");
    ScanImageInfo info{};
    if (!entry(clock, "getScanImageInfo", [&] {
            return getScanImageInfo(&info.xDpi, &info.yDpi, &info.pixelsPerLine, &info.bytesPerLine,
                                    &info.totalLines, &info.linesPerBlock);
        }))
        fail("getScanImageInfo failed");
    if (info.pixelsPerLine != uint64_t(kWindowColumns) || info.totalLines != uint64_t(kWindowRows))
        fail("getScanImageInfo does not describe the window");
    bool whole = false;
    if (entry(clock, "calibrateAndStartScan", [] { return calibrateAndStartScan(nullptr); })) {
        // Only the window's lines: a block is at most 1 MiB of raw lines.
        std::vector<uint8_t> block(info.bytesPerLine * std::min(info.linesPerBlock, info.totalLines));
        uint32_t blocks = 0;
        uint64_t left = info.totalLines;
        while (left > 0) {
            if (h.cancel && blocks == h.cancelAfterBlocks)
                cancelScan();
            const uint64_t n = std::min(info.linesPerBlock, left);
            int64_t done = -1;
            const bool ok = entry(clock, "readScanLines",
                                  [&] { return readScanLines(block.data(), n, &done, h.swap ? 1 : 0); });
            digest(&ok, 1);
            if (!ok)
                break;
            digest(block.data(), n * info.bytesPerLine);
            if (done != int64_t(n))
                fail("readScanLines answered true with " + std::to_string(done) + " of " +
                     std::to_string(n) + " lines");
            left -= n;
            ++blocks;
        }
        whole = left == 0;
    }
    const bool finished = entry(clock, "finishScan", [] { return finishScan(); });
    entry(clock, "endScanSession", [] { return endScanSession(); });
    entry(clock, "unlockScanSession", [] { return unlockScanSession(); });
    return whole && finished;
}

// The scan's file decoded (by libjpeg, to BGR samples); false when it is not
// a JPEG that decodes to its end.
struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

bool decodeJpeg(const std::string& path, Decoded& out)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    jpeg_decompress_struct cinfo;
    JpegError error;
    cinfo.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
    error.mgr.output_message = [](j_common_ptr) {};
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&cinfo);
    out.width = int(cinfo.output_width);
    out.height = int(cinfo.output_height);
    out.pixels.resize(size_t(out.width) * size_t(out.height) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + size_t(cinfo.output_scanline) * size_t(out.width) * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return true;
}

// The scan to file; answers whether its file holds the whole window.
bool fileScan(VirtualClock& clock, const std::string& path, bool gray)
{
    if (!entry(clock, "lockScanSession", [] { return lockScanSession(); }))
        fail("the session lock is still held");
    const bool ok = entry(clock, "scanToFile", [&] {
        return scanToFile(gray ? 1 : 0, kDpi, kDpi, 16, 1, path.c_str(), kLeft, kTop, kRight,
                          kBottom, nullptr);
    });
    entry(clock, "unlockScanSession", [] { return unlockScanSession(); });
    digest(&ok, 1);
    if (!ok)
        return false;
    Decoded page;
    const bool decoded = decodeJpeg(path, page);
    std::remove(path.c_str());
    digest(page.pixels.data(), page.pixels.size());
    return decoded && page.width == kWindowColumns && page.height == kWindowRows;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setHardwareWaitCapMs(kHardwareWaitCapMs);
    // The engine prints its calibration results on every scan (shown with
    // KT_FUZZ_VERBOSE).
    if (!verbose() && !std::freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Hostility h = parse(Input{data, size});
    VirtualClock clock;
    ScopedEngineClock installed(clock);
    VirtualClock::Participant driver(clock);
    const std::string folder = workFolder();
    setWorkingFolder(folder.c_str());
    const std::string path = folder + "/SDKImage.jpg";

    bool misbehaved = true;
    {
        Hostility hostile = h;
        auto changedReplies = std::make_shared<uint64_t>(0);
        hostile.options.tamperReply = ReplyTamperer(h, changedReplies);
        auto device = ktsim::makeKt6581(clock, hostile.options);
        for (const auto& rule : hostile.rules)
            device->addFault(rule);
        for (const auto& [n, kind] : hostile.indexed)
            device->failTransfer(n, kind);
        usbsim::ScopedSimDevice attached(
            std::make_shared<SlowDevice>(device, clock, hostile.controlLatencyUs));
        const bool whole = hostile.fileRoad ? fileScan(clock, path, hostile.gray)
                                            : streamedScan(clock, hostile);
        const ktsim::Kt6581Options& o = hostile.options;
        misbehaved = device->faultsInjected() > 0 || *changedReplies > 0 || o.homeSensorStuck ||
                     o.dataNeverReady || o.deadLamp || o.unreachableOffset ||
                     device->chip().goneRequested() || device->gone() || hostile.cancel;
        if (!misbehaved && !whole)
            fail("a scan on a device that never misbehaved did not deliver the window");
        if (verbose())
            std::fprintf(stderr, "hostile device: %s, %llu transfers, %llu faults, %.1f s simulated\n",
                         misbehaved ? "misbehaved" : "behaved",
                         (unsigned long long)device->transferCount(),
                         (unsigned long long)device->faultsInjected(), double(clock.nowUs()) / 1e6);
    }

    // A well-behaved device: the engine must scan again. (After a device
    // that never misbehaved, the scan above was that scan.)
    if (misbehaved) {
        ktsim::Kt6581Options good;
        good.sensor = ktsim::SensorModel::Ideal;
        good.keepTrace = false;
        auto device = ktsim::makeKt6581(clock, good);
        usbsim::ScopedSimDevice attached(device);
        if (!fileScan(clock, path, true))
            fail("a scan on a well-behaved device failed, or its file does not hold the window, "
                 "after the hostile one");
    }
    if (verbose()) {
        std::fprintf(stderr, "digest %016llx, %.3f s simulated in all\n",
                     (unsigned long long)gDigest, double(clock.nowUs()) / 1e6);
        gDigest = 0;
    }
    usbsim::SimBus::instance().clear();
    return 0;
}
