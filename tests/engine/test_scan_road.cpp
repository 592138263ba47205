// The streaming road against the simulated KT6581: a whole page through
// checkHomePosition, calibrateAndStartScan, readScanLines and finishScan;
// the reader's fused line pipeline against the step-by-step definition;
// cancels and injected faults, after each of which the next scan succeeds.
#include "scan_road_fixture.h"

#include "driver.h"
#include "line_read.h"
#include "scan_control.h"

#include <random>

namespace {

using road::RoadFixture;

struct PageCase {
    uint64_t type;
    uint64_t dpi;
    uint8_t colourMatch;
    uint64_t gamma;
};

class StreamedPage : public RoadFixture, public ::testing::WithParamInterface<PageCase> {};

// A window of about 1.5 x 1 inch from the middle of the page, streamed one
// block per call, matches the page within the tolerance calibration leaves.
TEST_P(StreamedPage, DeliveredLinesMatchThePage)
{
    const PageCase c = GetParam();
    attach();
    ASSERT_TRUE(lockScanSession());
    ScanImageInfo info{};
    const uint64_t x = c.dpi, y = c.dpi * 3 / 2, w = c.dpi * 3 / 2, h = c.dpi;
    ASSERT_TRUE(startStream(c.type, c.dpi, x, y, w, h, c.gamma, c.colourMatch, &info)) << printed_;
    EXPECT_EQ(info.totalLines, h);
    EXPECT_EQ(info.pixelsPerLine, w);
    std::vector<uint8_t> page;
    ASSERT_TRUE(readPage(info, &page));
    // Past the page no block will come: false at once, no wait.
    std::vector<uint8_t> extra(info.bytesPerLine);
    int64_t got = -1;
    EXPECT_FALSE(readScanLines(extra.data(), 1, &got, 1));
    EXPECT_EQ(got, 1);
    ASSERT_TRUE(finishScan());
    endScanSession();
    unlockScanSession();
    EXPECT_FALSE(isSessionBusy());
    road::expectEngineIdle(spoolPath());

    double psnr = 0;
    const double mad = meanAbsoluteDifference(page, info, 1, &psnr);
    RecordProperty("mad", std::to_string(mad));
    std::printf("mean absolute difference %.3f, PSNR %.2f dB\n", mad, psnr);
    EXPECT_GE(mad, 0.0);
    EXPECT_LT(mad, kTolerance);
    EXPECT_GT(psnr, 28.0);
    EXPECT_EQ(dev_->protocolViolations(), 0u) << testing::PrintToString(dev_->violationNotes());
}

INSTANTIATE_TEST_SUITE_P(
    Road, StreamedPage,
    ::testing::Values(PageCase{0, 300, 1, 16}, PageCase{1, 300, 0, 10}, PageCase{0, 600, 0, 22},
                      PageCase{1, 600, 1, 16}),
    [](const ::testing::TestParamInfo<PageCase>& i) {
        return std::string(i.param.type == 0 ? "Colour" : "Gray") + std::to_string(i.param.dpi) +
               (i.param.colourMatch ? "Matched" : "Gamma" + std::to_string(i.param.gamma));
    });

// ---- the fused pipeline -------------------------------------------------

// The step-by-step definition of one delivered line: segment reorder, the
// rotation by one segment with its k-byte shift, the window cut, the swap,
// and the colour correction of 8-bit colour.
std::vector<uint8_t> referenceLine(const uint8_t* raw, const SessionParameterBlock& b, bool swap,
                                   bool colourMatch)
{
    const uint32_t L = uint32_t(b.rawLineBytes);
    const bool colour = b.colourMode == 0, eight = b.bitsPerSample == 8;
    std::vector<uint8_t> reordered(L), rotated(L);
    EXPECT_TRUE(colour ? reorderColourLineTo(raw, reordered.data(), L, 3, eight)
                       : reorderGrayLineTo(raw, reordered.data(), L, 1, eight));
    const uint32_t T = L / 3, k = colour ? 6 : 2;
    for (uint32_t j = 0; j < L; ++j)
        rotated[j] = j < 2 * T ? reordered[T + j] : reordered[j - 2 * T + k];
    const uint64_t pb = (colour ? 3 : 1) * (eight ? 1 : 2), sample = pb / (colour ? 3 : 1);
    std::vector<uint8_t> out(b.pixelsPerLine * pb);
    for (uint64_t p = 0; p < b.pixelsPerLine; ++p)
        for (uint64_t c = 0; c < pb / sample; ++c) {
            const uint64_t from = colour && swap ? 2 - c : c;
            std::memcpy(&out[p * pb + c * sample], &rotated[(b.readOffset + p) * pb + from * sample],
                        sample);
        }
    if (colour && eight && colourMatch)
        correctColourLine(out.data(), b.pixelsPerLine);
    return out;
}

struct FusedCase {
    friend void PrintTo(const FusedCase& c, std::ostream* os)
    {
        *os << "type " << c.type << " at " << c.dpi << " from " << c.x << " swap " << int(c.swap);
    }
    uint64_t type;
    uint64_t dpi;
    uint64_t x;      // window origin
    int64_t width;   // negative: up to that many pixels before the line's end
    uint8_t swap;
};

class FusedPipeline : public RoadFixture, public ::testing::WithParamInterface<FusedCase> {};

// Random raw lines through the spool and the reader, taken in request sizes
// that split blocks, equal the definition line by line and byte for byte:
// no line lost or repeated.
TEST_P(FusedPipeline, EqualsTheStepByStepDefinition)
{
    const FusedCase c = GetParam();
    ASSERT_TRUE(createWorkingFolder());
    // The window's width from the sensor line's length.
    ASSERT_TRUE(setScanParameters(c.type, c.dpi, c.dpi, 0, 0, 1, 1, 16, 1));
    const uint64_t room = gSession.sensorPixels - gSession.dummyPixels - c.x;
    const uint64_t width = c.width > 0 ? uint64_t(c.width) : room - uint64_t(-c.width);
    const uint64_t L0 = gSession.rawLineBytes, lpb = kScanBlockBytes / L0, lines = 2 * lpb + 7;
    ASSERT_TRUE(setScanParameters(c.type, c.dpi, c.dpi, c.x, 0, width, lines, 16, 1));
    const SessionParameterBlock b = gSession;
    const uint64_t L = b.rawLineBytes;

    auto raw = std::make_shared<std::vector<uint8_t>>(lines * L);
    std::mt19937 rng(uint32_t(c.type * 7919 + c.dpi + c.x));
    for (uint8_t& v : *raw)
        v = uint8_t(rng());
    auto next = std::make_shared<uint64_t>(0);
    gWorkerLineSource = [raw, next](void* buffer, size_t capacity, int32_t n, uint32_t lineBytes) {
        const size_t bytes = size_t(n) * lineBytes;
        if (bytes > capacity || *next + bytes > raw->size())
            return kLinesFailed;
        std::memcpy(buffer, raw->data() + *next, bytes);
        *next += bytes;
        return kLinesOk;
    };
    gStartPending = true;

    const uint64_t bpl = b.bytesPerLine;
    std::vector<uint8_t> got(lines * bpl, 0xA5);
    std::mt19937 sizes(7);
    for (uint64_t done = 0; done < lines;) {
        const uint64_t n = std::min<uint64_t>(1 + sizes() % (lpb + 13), lines - done);
        int64_t delivered = -1;
        ASSERT_TRUE(readScanLines(got.data() + done * bpl, n, &delivered, c.swap));
        ASSERT_EQ(delivered, int64_t(n));
        done += n;
    }
    int64_t delivered = -1;
    EXPECT_FALSE(readScanLines(got.data(), 1, &delivered, c.swap)) << "the page is over";
    EXPECT_EQ(delivered, 1);
    finishScan();  // no scanner here: only the worker and the spool matter
    road::expectEngineIdle(spoolPath());

    std::vector<uint8_t> copyLine(L), stepOut(bpl), rawLine(L);
    for (uint64_t line = 0; line < lines; ++line) {
        const std::vector<uint8_t> want =
            referenceLine(raw->data() + line * L, b, c.swap != 0, true);
        ASSERT_EQ(0, std::memcmp(want.data(), got.data() + line * bpl, bpl)) << "line " << line;
        // The engine's own definition, which its map is derived from, agrees.
        std::memcpy(rawLine.data(), raw->data() + line * L, L);
        ASSERT_TRUE(deliverLineStepByStep(rawLine.data(), copyLine.data(), stepOut.data(), b,
                                          c.swap != 0));
        if (b.colourMode == 0 && b.bitsPerSample == 8)
            correctColourLine(stepOut.data(), b.pixelsPerLine);
        ASSERT_EQ(want, stepOut) << "line " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, FusedPipeline,
    ::testing::Values(FusedCase{0, 300, 0, -0, 1}, FusedCase{0, 600, 37, 101, 0},
                      FusedCase{1, 200, 0, -0, 0}, FusedCase{1, 300, 11, -3, 1},
                      FusedCase{3, 300, 5, 250, 1}, FusedCase{3, 200, 0, -1, 0},
                      FusedCase{4, 600, 1000, 77, 1}, FusedCase{4, 300, 0, -0, 0}),
    [](const ::testing::TestParamInfo<FusedCase>& i) {
        return "Type" + std::to_string(i.param.type) + "At" + std::to_string(i.param.dpi) + "From" +
               std::to_string(i.param.x) + "Swap" + std::to_string(i.param.swap);
    });

// Progress of one call that spans blocks: 0 first, then after each block.
std::vector<uint16_t> gReports;
bool recordProgress(uint16_t done, uint16_t total)
{
    EXPECT_EQ(total, 100);
    gReports.push_back(done);
    return true;
}

TEST_F(RoadFixture, ReaderEdgeCases)
{
    ASSERT_TRUE(createWorkingFolder());
    // 600 dpi colour: 44 lines per block.
    ASSERT_TRUE(setScanParameters(0, 600, 600, 0, 0, 10, 100, 16, 0));
    gSession.progressCallback = recordProgress;
    gWorkerLineSource = [](void* buffer, size_t, int32_t n, uint32_t lineBytes) {
        std::memset(buffer, 0x40, size_t(n) * lineBytes);
        return kLinesOk;
    };
    std::vector<uint8_t> buf(100 * gSession.bytesPerLine, 0);
    int64_t done = -1;
    // No scan started: false at once, no hang.
    EXPECT_FALSE(readScanLines(buf.data(), 10, &done, 1));
    resetLineReader();

    gStartPending = true;
    gReports.clear();
    ASSERT_TRUE(readScanLines(buf.data(), 0, &done, 1));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(gReports, std::vector<uint16_t>{0});
    gReports.clear();
    ASSERT_TRUE(readScanLines(buf.data(), 100, &done, 1));
    EXPECT_EQ(done, 100);
    EXPECT_EQ(gReports, (std::vector<uint16_t>{0, 44, 88, 100}));
    // A cancel before a later call: true at once, the buffer untouched.
    cancelScan();
    std::fill(buf.begin(), buf.end(), 0x11);
    ASSERT_TRUE(readScanLines(buf.data(), 5, &done, 1));
    EXPECT_EQ(done, 5);
    EXPECT_EQ(buf[0], 0x11);
    finishScan();
    road::expectEngineIdle(spoolPath());
    // A null buffer is refused, with linesDone untouched.
    done = -7;
    EXPECT_FALSE(readScanLines(nullptr, 3, &done, 1));
    EXPECT_EQ(done, -7);
}

// ---- cancels ------------------------------------------------------------

class CancelAt : public RoadFixture, public ::testing::WithParamInterface<int> {};

// Cancelled before the first read (0), after the first block (1), half-way
// (-1) and before the last block (-2).
TEST_P(CancelAt, LeavesTheEngineReady)
{
    attach();
    ASSERT_TRUE(lockScanSession());
    ScanImageInfo info{};
    ASSERT_TRUE(startStream(0, 300, 300, 450, 450, 600, 16, 1, &info)) << printed_;
    const uint64_t blocks = (info.totalLines + info.linesPerBlock - 1) / info.linesPerBlock;
    ASSERT_EQ(blocks, 7u);
    const uint64_t at = GetParam() >= 0 ? uint64_t(GetParam()) : GetParam() == -1 ? blocks / 2 : blocks - 1;
    std::vector<uint8_t> buf(info.bytesPerLine * info.linesPerBlock, 0);
    int64_t done = -1;
    for (uint64_t k = 0; k < at; ++k)
        ASSERT_TRUE(readScanLines(buf.data(), info.linesPerBlock, &done, 1));
    EXPECT_TRUE(cancelScan());
    if (at > 0) {
        std::fill(buf.begin(), buf.end(), 0x5A);
        EXPECT_TRUE(readScanLines(buf.data(), info.linesPerBlock, &done, 1));
        EXPECT_EQ(done, int64_t(info.linesPerBlock));
        EXPECT_EQ(buf[0], 0x5A) << "nothing delivered after the cancel";
    }
    const size_t movesBefore = dev_->chip().moves().size();
    EXPECT_TRUE(finishScan());
    endScanSession();
    EXPECT_TRUE(unlockScanSession());
    EXPECT_FALSE(isSessionBusy());
    road::expectEngineIdle(spoolPath());
    // No stale start: a read now starts no worker and delivers nothing.
    std::fill(buf.begin(), buf.end(), 0x3C);
    readScanLines(buf.data(), 1, &done, 1);
    EXPECT_FALSE(isWorkerRunning(gWorker));
    EXPECT_FALSE(gWorker.thread.joinable());
    EXPECT_FALSE(gSpool.open);
    EXPECT_EQ(buf[0], 0x3C);

    // The carriage goes home.
    ASSERT_GT(dev_->chip().moves().size(), movesBefore);
    EXPECT_TRUE(dev_->chip().moves().back().towardHome);
    EXPECT_EQ(dev_->chip().moves().back().stepType, 4);
    clock_.advanceUs(30'000'000);
    EXPECT_DOUBLE_EQ(dev_->carriageSteps(), 0.0);

    ASSERT_TRUE(lockScanSession());
    expectNextScanSucceeds();
    EXPECT_EQ(dev_->protocolViolations(), 0u) << testing::PrintToString(dev_->violationNotes());
}

INSTANTIATE_TEST_SUITE_P(Blocks, CancelAt, ::testing::Values(0, 1, -1, -2));

// ---- faults -------------------------------------------------------------

struct FaultCase {
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    void (*inject)(ktsim::Kt6581Device& dev);  // after the scan started
    void (*mend)(ktsim::Kt6581Device& dev);    // before the next scan
    bool readsSucceed;
    bool finishSucceeds;
};

void noMend(ktsim::Kt6581Device&) {}

const FaultCase kFaults[] = {
    {"BulkReadStallsNowAndThen",
     [](ktsim::Kt6581Device& d) {
         for (uint64_t skip : {0u, 1u, 3u})
             d.addFault({ktsim::FaultKind::Stall, ktsim::FaultMatch::BulkIn, -1, skip, 1});
     },
     noMend, true, true},
    {"BulkReadLosesHalfItsData",
     [](ktsim::Kt6581Device& d) {
         d.addFault({ktsim::FaultKind::Timeout, ktsim::FaultMatch::BulkIn, -1, 2, 1});
     },
     noMend, false, true},
    {"DeviceGoneMidScan", [](ktsim::Kt6581Device& d) { d.chip().options().goneAfterScanLines = 250; },
     [](ktsim::Kt6581Device& d) {
         d.chip().options().goneAfterScanLines = -1;
         d.setGone(false);
     },
     false, false},
    {"DataNeverReady", [](ktsim::Kt6581Device& d) { d.chip().options().dataNeverReady = true; },
     [](ktsim::Kt6581Device& d) { d.chip().options().dataNeverReady = false; }, false, true},
};

class Fault : public RoadFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, EndsInBoundedTimeAndTheNextScanSucceeds)
{
    const FaultCase f = GetParam();
    attach();
    ASSERT_TRUE(lockScanSession());
    ScanImageInfo info{};
    ASSERT_TRUE(startStream(0, 300, 300, 450, 450, 600, 16, 1, &info)) << printed_;
    f.inject(*dev_);
    const uint64_t t0 = clock_.nowUs();
    std::vector<uint8_t> page;
    const bool read = readPage(info, &page);
    EXPECT_EQ(read, f.readsSucceed);
    EXPECT_EQ(finishScan(), f.finishSucceeds);
    EXPECT_LT(clock_.nowUs() - t0, 900'000'000u) << "simulated time to the answer";
    endScanSession();
    EXPECT_TRUE(unlockScanSession());
    EXPECT_FALSE(isSessionBusy());
    road::expectEngineIdle(spoolPath());
    if (read) {
        EXPECT_LT(meanAbsoluteDifference(page, info, 1), kTolerance) << "no line lost or shifted";
    }

    dev_->clearFaults();
    f.mend(*dev_);
    ASSERT_TRUE(lockScanSession());
    expectNextScanSucceeds();
}

INSTANTIATE_TEST_SUITE_P(Table, Fault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

// A home sensor that never reads home: every home check moves the carriage
// back (it stops at the home stop), and the scan still runs.
TEST_F(RoadFixture, HomeSensorStuck)
{
    ktsim::Kt6581Options o = road::pageOptions();
    o.homeSensorStuck = true;
    attach(o);
    const uint64_t t0 = clock_.nowUs();
    ASSERT_TRUE(lockScanSession());
    ScanImageInfo info{};
    const bool started = startStream(0, 300, 300, 450, 300, 200, 16, 1, &info);
    std::vector<uint8_t> page;
    const bool read = started && readPage(info, &page);
    const bool finished = finishScan();
    EXPECT_LT(clock_.nowUs() - t0, 900'000'000u);
    unlockScanSession();
    road::expectEngineIdle(spoolPath());
    std::printf("home sensor stuck: started %d read %d finished %d\n", started, read, finished);
    EXPECT_TRUE(started && read && finished);
    EXPECT_TRUE(dev_->chip().moves().back().towardHome);
}

// ---- the finish ---------------------------------------------------------

// finishScan starts the park move and does not wait for it: the motor runs
// across the close, reopen and close that reset the device.
TEST_F(RoadFixture, ParkMoveRunsAcrossTheReset)
{
    attach();
    ScanImageInfo info{};
    ASSERT_TRUE(startStream(1, 300, 300, 600, 300, 300, 16, 0, &info)) << printed_;
    std::vector<uint8_t> page;
    ASSERT_TRUE(readPage(info, &page));
    const double away = dev_->carriageSteps();
    EXPECT_GT(away, 600.0);
    dev_->clearTrace();
    const uint32_t resets = dev_->resets();
    ASSERT_TRUE(finishScan());
    EXPECT_GE(dev_->resets(), resets + 2) << "two closes reset the device";
    EXPECT_TRUE(dev_->chip().motorBusy()) << "the park move still runs";
    const ktsim::MoveRecord park = dev_->chip().moves().back();
    EXPECT_TRUE(park.towardHome);
    EXPECT_EQ(park.microsteps, 48000u);
    uint64_t lastReset = 0;
    for (const ktsim::TraceEntry& t : dev_->trace())
        if (t.kind == ktsim::TraceKind::Reset)
            lastReset = t.timeUs;
    EXPECT_GT(lastReset, park.startUs);
    EXPECT_EQ(gUsbDevice.isOpen, 0);
    // Scan bits reset on the reopened device.
    EXPECT_EQ(dev_->reg(0x3A) & 0x04, 0);
    EXPECT_EQ(dev_->reg(0x35) & 0x02, 0x02);
    EXPECT_EQ(dev_->reg(0x32) & 0x02, 0);
    clock_.advanceUs(30'000'000);
    EXPECT_FALSE(dev_->chip().motorBusy());
    EXPECT_DOUBLE_EQ(dev_->carriageSteps(), 0.0);
}

// finishScan after a failed start: no worker, no spool; the scanner ends
// closed.
TEST_F(RoadFixture, FinishAfterAFailedStart)
{
    attach();
    ASSERT_TRUE(createWorkingFolder());
    ASSERT_TRUE(setScanParameters(0, 300, 300, 0, 0, 10, 10, 16, 0));
    dev_->setGone(true);
    EXPECT_FALSE(calibrateAndStartScan(nullptr));
    EXPECT_FALSE(gStartPending.load());
    finishScan();
    road::expectEngineIdle(spoolPath());
    dev_->setGone(false);
    expectNextScanSucceeds();
}

// ---- the other entries --------------------------------------------------

TEST_F(RoadFixture, StatusByteHoldsTheLock)
{
    attach();
    uint8_t status = 0xFF;
    ASSERT_TRUE(lockScanSession());
    EXPECT_FALSE(readStatusByte(&status)) << "a session runs";
    unlockScanSession();
    EXPECT_TRUE(readStatusByte(&status));
    EXPECT_EQ(status, dev_->chip().statusByte());
    EXPECT_EQ(gUsbDevice.isOpen, 0);
    EXPECT_FALSE(isSessionBusy());
    dev_->setGone(true);
    EXPECT_FALSE(readStatusByte(&status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(isSessionBusy());
}

TEST_F(RoadFixture, FeedCycle)
{
    attach();
    EXPECT_TRUE(runFeedCycle(0));
    EXPECT_TRUE(dev_->chip().moves().empty());
    const uint64_t t0 = clock_.nowUs();
    EXPECT_TRUE(runFeedCycle(1));
    const auto& moves = dev_->chip().moves();
    ASSERT_GE(moves.size(), 2u);
    EXPECT_FALSE(moves[moves.size() - 2].towardHome);
    EXPECT_TRUE(moves.back().towardHome);
    EXPECT_DOUBLE_EQ(dev_->carriageSteps(), 0.0);
    EXPECT_GE(clock_.nowUs() - t0, 150'000u);
    EXPECT_EQ(gUsbDevice.isOpen, 0);
    EXPECT_EQ(gBaseDpi, 1200u);
}

// The record and the resolution-class bits of the final scan set-up.
TEST_F(RoadFixture, ScanRegistersByResolutionClass)
{
    attach();
    struct Bit {
        uint8_t reg, shift, width;
        int v2400, v1200, v600, other;
    };
    const Bit bits[] = {
        {0x35, 0, 1, 1, 1, 1, 1},          {0x36, 4, 1, 1, 1, 1, 1},
        {0x33, 4, 1, 0, 0, 0, 0},          {0x4F, 3, 1, 1, 0, 0, 1},
        {0x36, 1, 1, -1, 1, 1, -1},        {0x33, 1, 1, -1, 1, 0, -1},
        {0x68, 0, 8, 0x00, -1, -1, 0x00},  {0x69, 0, 8, 0x6D, -1, -1, 0x6D},
        {0x13, 5, 3, 1, -1, -1, 1},        {0x12, 5, 3, 7, -1, -1, 7},
        {0x1E, 3, 1, 0, -1, -1, 1},        {0x32, 0, 1, -1, 1, 0, -1},
        {0x19, 7, 1, -1, -1, -1, 1},
    };
    ASSERT_TRUE(openScanner(kScannerVendorID, kScannerProductID));
    for (uint64_t dpi : {200u, 300u, 600u, 1200u, 2400u}) {
        SCOPED_TRACE(dpi);
        ASSERT_TRUE(setScanParameters(0, dpi, dpi, 0, 600, 64, 3, 16, 0));
        gBaseDpi = dpi <= 300 ? 1200 : 2400;
        ASSERT_TRUE(initScannerForDpiXY(uint32_t(dpi), uint32_t(dpi)));
        ASSERT_TRUE(setupScanRegisters(0, 0, 1, gSession));
        for (const Bit& b : bits) {
            const int want = dpi == 2400 ? b.v2400 : dpi == 1200 ? b.v1200 : dpi == 600 ? b.v600 : b.other;
            if (want < 0)
                continue;
            const int mask = (1 << b.width) - 1;
            EXPECT_EQ((dev_->reg(b.reg) >> b.shift) & mask, want) << std::hex << int(b.reg) << " bit " << int(b.shift);
        }
        ScanParameterRecord r{};
        ASSERT_TRUE(fillScanRecord(0, 0, 1, gSession, &r));
        EXPECT_EQ(r.pixelDivisor, dpi == 2400 ? 1 : dpi == 1200 ? 2 : 4);
    }
    // The start: the resolution's offset and the window's top, in 1/1200
    // inch up to 300 dpi and 1/2400 inch above: all of the top's lines, also
    // where single precision falls short of them (126 / 600 x 2400 is
    // 503.99997 there, 63 / 300 x 1200 is 251.99998).
    struct Top {
        uint64_t dpi, yOrigin;
        uint32_t yStart;
    } tops[] = {{300, 0, 470},    {300, 63, 470 + 252},   {200, 100, 470 + 600}, {600, 600, 3260},
                {600, 126, 1364}, {1200, 126, 820 + 252}, {2400, 49, 580 + 49}};
    ScanParameterRecord r{};
    for (const Top& t : tops) {
        ASSERT_TRUE(setScanParameters(0, t.dpi, t.dpi, 0, t.yOrigin, 64, 3, 16, 0));
        ASSERT_TRUE(fillScanRecord(0, 0, 1, gSession, &r));
        EXPECT_EQ(r.yStart, t.yStart) << t.dpi << " dpi, " << t.yOrigin << " lines down";
    }
    // A resolution the programming is not defined for is refused.
    ASSERT_TRUE(setScanParameters(0, 400, 400, 0, 0, 64, 3, 16, 0));
    EXPECT_FALSE(fillScanRecord(0, 0, 1, gSession, &r));
    EXPECT_FALSE(calibrateAndStartScan(nullptr));
    EXPECT_EQ(dev_->protocolViolations(), 0u);
}

} // namespace
