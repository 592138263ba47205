/*
 * Models the scanner chip against a virtual clock. Register writes set up state, and a trigger
 * turns that state into either a carriage move or a scan. Queries call update first, so that a
 * move whose time has passed ends and any scan lines now due are produced. Memory writes land in a
 * sparse paged store; a move or scan reads its motor tables, shading areas and gamma SRAM from
 * that store when it starts. A scan latches its settings at the start and fills a bounded buffer
 * as time passes; readImage drains that buffer and builds each line's bytes from the glass model
 * only when the line is first read. Busy logs record when the motor and the sensor are occupied.
 */
#include "chip_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine_clock.h"
#include "geometry.h"

namespace ktsim {

using namespace geometry;

namespace {

constexpr uint32_t kChipMemoryBase = 0x10000000;
// There are three scan-table areas and two feed-table areas of kTableSize bytes each; startMove
// and startScan use only the first of each, while regionTable lists all of them.
constexpr uint32_t kScanTable[3] = {0x10000000, 0x10004000, 0x10008000};
constexpr uint32_t kFeedTable[2] = {0x1000C000, 0x10010000};
constexpr uint32_t kTableSize = 0x4000;
constexpr uint32_t kSramBase = 0x01000000;
constexpr uint32_t kSramSize = 0x1000;

// startMove caps each move's simulated duration at this value.
constexpr uint64_t kMaxMoveUs = 120'000'000;
// readImage waits at most this long in total for lines before it returns a partial read.
constexpr uint64_t kImageReadWaitUs = 10'000'000;
// The motor stays busy for this long after a motorised scan is stopped.
constexpr uint64_t kMotorStopUs = 1000;

constexpr float kLampPerMs[3] = {33000.f, 30000.f, 26000.f};  // red, green, blue
// This is the dark level of each AFE channel; the unreachableOffset option replaces it with
// kUnreachablePedestal.
constexpr float kPedestal[3] = {2000.f, 6000.f, 10000.f};
constexpr float kUnreachablePedestal = 40000.f;
// This is the signal added per unit of the signed offset code (see offsetValue), before the gain
// is applied.
constexpr float kOffsetStep = 48.f;
// kFixedDarkSigma sets each pixel's fixed dark offset in buildSensor; kNoiseSigma scales the fresh
// noise of every sample in generateLine.
constexpr float kFixedDarkSigma = 60.f;
constexpr float kNoiseSigma = 40.f;

inline uint64_t nowUs(VirtualClock& c) { return c.nowUs(); }

// The random numbers of a scan's read noise (SplitMix64, seeded per scan).
struct NoiseSource {
    uint64_t state = 0;
    void seed(uint64_t s) { state = s; }
    // Each call advances the state by a fixed increment and mixes the result, so one seed always
    // gives the same sequence.
    uint64_t operator()()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// The normal distribution's quantiles at the middles of 65536 equal steps of
// probability: a sample of read noise is the quantile at 16 random bits (so
// the noise reaches 4.3 sigma at most). Built once, by Newton's method on
// the distribution function from the last quantile.
const std::vector<float>& normalQuantiles()
{
    // The table is built on first use. Only the lower half is solved; the upper half is its
    // mirror.
    static const std::vector<float> table = [] {
        constexpr int kSteps = 65536;
        std::vector<float> q(kSteps);
        // x carries over from one k to the next, so each Newton solve starts at the neighbouring
        // quantile. k descends from the middle, where the starting value x = 0 is already close.
        double x = 0;
        for (int k = kSteps / 2 - 1; k >= 0; --k) {
            // For example, k = 32767 gives p = 32767.5/65536, just under one half, so its quantile
            // lies just below zero.
            const double p = (k + 0.5) / kSteps;  // below one half
            for (int i = 0; i < 50; ++i) {
                const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
                const double pdf = std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi);
                // This is a Newton step: the error of the distribution function divided by its
                // density at x.
                const double step = (cdf - p) / pdf;
                x -= step;
                // Iteration stops after 50 steps or once a step is smaller than 1e-12.
                if (std::fabs(step) < 1e-12)
                    break;
            }
            // The negative quantile goes at k and its negation at the mirrored index, so the table
            // ascends from the most negative value at index 0 to the most positive at 65535.
            q[size_t(k)] = float(x);
            q[size_t(kSteps - 1 - k)] = float(-x);
        }
        return q;
    }();
    return table;
}

// The sensor's read noise: four samples from each 64-bit draw.
class ReadNoise {
public:
    // The table is a function-local static, so the reference held here stays valid for the life of
    // the program.
    explicit ReadNoise(float sigma) : sigma_(sigma), quantiles_(normalQuantiles()) {}
    float operator()(NoiseSource& g)
    {
        // A new 64-bit draw is taken only after all four 16-bit pieces of the last one are used;
        // the lowest piece is used first.
        if (left_ == 0) {
            bits_ = g();
            left_ = 4;
        }
        --left_;
        const float z = quantiles_[size_t(bits_ & 0xFFFF)];
        bits_ >>= 16;
        return sigma_ * z;
    }

private:
    float sigma_;
    const std::vector<float>& quantiles_;
    uint64_t bits_ = 0;
    int left_ = 0;
};

} // namespace

// ---- memory ---------------------------------------------------------------

void ChipMemory::write(uint32_t address, const uint8_t* data, uint32_t length)
{
    // The copy is split at 4 KiB page boundaries. Indexing pages_ creates the page entry on its
    // first write. For example, writing 0x20 bytes at 0xFF0 puts 16 bytes at the end of page 0 and
    // 16 at the start of page 1.
    for (uint32_t i = 0; i < length;) {
        uint32_t a = address + i;
        auto& page = pages_[a >> 12];
        uint32_t off = a & 0xFFF;
        uint32_t n = std::min(length - i, 4096 - off);
        std::memcpy(page.data() + off, data + i, n);
        i += n;
    }
}

void ChipMemory::read(uint32_t address, uint8_t* data, uint32_t length) const
{
    // Reads split at pages the same way, but never create a page: bytes of a page never written
    // read as zero.
    for (uint32_t i = 0; i < length;) {
        uint32_t a = address + i;
        uint32_t off = a & 0xFFF;
        uint32_t n = std::min(length - i, 4096 - off);
        auto it = pages_.find(a >> 12);
        if (it == pages_.end())
            std::memset(data + i, 0, n);
        else
            std::memcpy(data + i, it->second.data() + off, n);
        i += n;
    }
}

std::vector<uint8_t> ChipMemory::read(uint32_t address, uint32_t length) const
{
    std::vector<uint8_t> v(length);
    read(address, v.data(), length);
    return v;
}

// This is a little-endian 16-bit word; unwritten bytes count as zero.
uint16_t ChipMemory::word(uint32_t address) const
{
    uint8_t b[2];
    read(address, b, 2);
    return uint16_t(b[0] | (b[1] << 8));
}

// ---- the model --------------------------------------------------------------

struct ChipModel::Move {
    MoveRecord rec;
};

// A Scan is created by startScan and discarded by stopScan, so every per-scan field starts fresh
// with each scan.
struct ChipModel::Scan {
    ScanGeometry geo;
    // firstLineUs is the moment the pre-scan travel ends; the first line completes one period
    // after it.
    uint64_t firstLineUs = 0;
    double periodUs = 0;
    uint64_t nextLineUs = 0;  // when the next line is complete
    // stalled is set when a line came due while the buffer had no room for it; readImage clears
    // the flag and delays the next line.
    bool stalled = false;
    int64_t startPos = 0;
    // preSixteenths is the carriage travel before the first line, and perLineSixteenths the travel
    // during each line period; both are zero without the motor.
    double preSixteenths = 0;
    double perLineSixteenths = 0;
    int direction = 1;  // +1 away from home
    // produced counts the lines completed. produced times rawLineBytes, minus consumed, is the
    // number of bytes buffered.
    uint32_t produced = 0;
    uint64_t consumed = 0;  // bytes the host has read
    // lineY holds the glass y, in inches, at which each produced line was sampled; stopScan keeps
    // a copy in lastLineY_.
    std::vector<double> lineY;
    // Latched at the start.
    bool lamp = false;
    double exposureMs[3] = {0, 0, 0};  // red, green, blue (gray: the parts)
    uint16_t gain[3] = {0, 0, 0}, offset[3] = {0, 0, 0};
    std::vector<uint16_t> shading[3];  // words of each area
    std::vector<uint16_t> gammaTable[3];
    // gapRule selects the 126-entry block layout of shading words; it is false when bits 5-7 of
    // register 0x06 equal 2.
    bool gapRule = true;
    // unity is the shading gain word that means a factor of 1.
    uint32_t unity = 16384;
    // The line being read (in the chip's line scratch).
    int64_t bufLine = -1;
    // The noise is seeded at the start of each scan, so the same seed and the same start time
    // repeat the same noise.
    NoiseSource noise;
};

ChipModel::ChipModel(VirtualClock& clock, const Kt6581Options& options)
    : clock_(clock), options_(options),
      glass_(options.pagePath, options.pageWidthInches, options.pageHeightInches, options.seed,
             options.sensor == SensorModel::Physical),
      rng_(options.seed)
{
}

ChipModel::~ChipModel() = default;

bool ChipModel::pageLoaded() const { return glass_.pageLoaded(); }

// update runs first, so that side effects act on state as of the current time. Bank 1 writes are
// only stored; statusRegister's default case returns them. Bank 0 writes also call onRegisterWrite
// with the previous value.
void ChipModel::writeRegisters(int bank, const uint8_t* pairs, int count)
{
    update();
    for (int i = 0; i < count; ++i) {
        uint8_t r = pairs[2 * i], v = pairs[2 * i + 1];
        if (bank == 1) {
            bank1Written_[r] = v;
            continue;
        }
        uint8_t old = bank0_[r];
        bank0_[r] = v;
        onRegisterWrite(r, v, old);
    }
}

void ChipModel::onRegisterWrite(uint16_t r, uint8_t v, uint8_t old)
{
    switch (r) {
    // Writing 0x5E commits a 16-bit AFE word to the slot that 0x51 selects: its high byte comes
    // from 0x5D and its low byte is the value written. A selector of 8 or more discards the word.
    case 0x5E: {
        uint8_t sel = bank0_[0x51];
        if (sel < 8)
            afe_[sel] = uint16_t((bank0_[0x5D] << 8) | v);
        break;
    }
    // Writing 0xFF to 0x0F is the trigger; any other value is only stored.
    case 0x0F:
        if (v == 0xFF)
            trigger();
        break;
    // Clearing bit 0 of 0x01 while a scan runs stops the scan. Setting the bit does nothing until
    // a trigger.
    case 0x01:
        if ((old & 1) && !(v & 1) && scan_)
            stopScan();
        break;
    default:
        break;
    }
}

uint8_t ChipModel::statusRegister(uint16_t r)
{
    update();
    switch (r) {
    case 0x100:
        return 0;
    // The bits are: 0x01 motor busy, 0x04 lamp on (never with deadLamp), 0x08 carriage within its
    // first 16 sixteenths (unless homeSensorStuck), 0x10 at least one whole line buffered, and
    // 0x40 scan started but no line produced yet.
    case 0x101: {
        uint8_t s = 0;
        if (motorBusy())
            s |= 0x01;
        if (lampOn() && !options_.deadLamp)
            s |= 0x04;
        if (position_ < 16 && !options_.homeSensorStuck)
            s |= 0x08;
        if (scan_) {
            uint64_t buffered = uint64_t(scan_->produced) * scan_->geo.rawLineBytes - scan_->consumed;
            if (buffered >= scan_->geo.rawLineBytes)
                s |= 0x10;
            if (buffered == 0 && scan_->produced == 0)
                s |= 0x40;
        }
        return s;
    }
    // Registers 0x102 to 0x105 give the buffered byte count, most significant byte first: 0x102
    // shifts it by 24 bits and 0x105 by 0.
    case 0x102: case 0x103: case 0x104: case 0x105: {
        uint32_t buffered = 0;
        if (scan_)
            buffered = uint32_t(uint64_t(scan_->produced) * scan_->geo.rawLineBytes - scan_->consumed);
        return uint8_t(buffered >> (8 * (0x105 - r)));
    }
    // These read back the AFE slot selected by bits 0-2 of 0x50 (writes use 0x51), high byte at
    // 0x106 and low byte at 0x107.
    case 0x106:
        return uint8_t(afe_[bank0_[0x50] & 7] >> 8);
    case 0x107:
        return uint8_t(afe_[bank0_[0x50] & 7]);
    default:
        return bank1Written_[r & 0xFF];
    }
}

bool ChipModel::readRegisters(int bank, uint8_t reg, int n, uint8_t* out)
{
    // A run that would pass register 0xFF is refused before out is touched; for example, reg 0xFE
    // with n = 3.
    if (int(reg) + n - 1 > 0xFF)
        return false;
    update();
    for (int i = 0; i < n; ++i) {
        uint8_t r = uint8_t(reg + i);
        // Every bank other than 0 is read through statusRegister, so status reads reflect the
        // current time.
        out[i] = bank == 0 ? bank0_[r] : statusRegister(uint16_t(0x100 | r));
    }
    return true;
}

void ChipModel::writeClockCode(uint16_t index, uint8_t code)
{
    // clockCodes_ keeps the latest code for each index; clockHistory_ keeps every write, repeats
    // included.
    clockCodes_[index] = code;
    clockHistory_.push_back({index, code});
}

void ChipModel::latchScanCounter(uint32_t)
{
    update();
    // The latched value is the number of completed sub-lines: produced lines times subLines. The
    // argument is not used.
    latchedScanCounter_ = scan_ ? scan_->produced * scan_->geo.subLines : 0;
}

void ChipModel::counterCommand(uint16_t index, uint32_t word)
{
    // Index 3 sets counter3_, and any other index sets counter5_.
    if (index == 3)
        counter3_ = word;
    else
        counter5_ = word;
}

uint8_t ChipModel::statusByte()
{
    uint8_t s = 0;
    if (motorBusy())
        s |= 0x01;
    if (scan_)
        s |= 0x02;
    // Bit 0x10 is the same "one whole line buffered" test as status register 0x101.
    if (statusRegister(0x101) & 0x10)
        s |= 0x10;
    return s;
}

uint8_t ChipModel::statusFlagByte()
{
    return (motorBusy() || scan_) ? 0x08 : 0x00;
}

// ---- memory regions ---------------------------------------------------------

size_t ChipModel::regionTable(std::array<MemoryRegion, kMaxRegions>& out) const
{
    // The fixed tables come first; the whole list has at most nine entries, so kMaxRegions must be
    // at least nine.
    size_t n = 0;
    for (int i = 0; i < 3; ++i)
        out[n++] = {RegionKind::ScanTable, i, kScanTable[i], kTableSize};
    for (int i = 0; i < 2; ++i)
        out[n++] = {RegionKind::FeedTable, i, kFeedTable[i], kTableSize};
    uint32_t d0 = bank0_[0xD0], d1 = bank0_[0xD1], d2 = bank0_[0xD2];
    // Shading areas exist only when 0xD0, 0xD1 and 0xD2 ascend starting from at least 10. Each
    // register counts 8 KiB blocks from kChipMemoryBase, and the third area takes the second's
    // size. For example, 10, 12 and 14 give areas at 80, 96 and 112 KiB, each 16 KiB long.
    if (d0 >= 10 && d1 > d0 && d2 > d1) {
        uint32_t sizes[3] = {d1 - d0, d2 - d1, d2 - d1};
        uint32_t starts[3] = {d0, d1, d2};
        for (int k = 0; k < 3; ++k)
            out[n++] = {RegionKind::Shading, k, kChipMemoryBase + 8192 * starts[k], 8192 * sizes[k]};
    }
    out[n++] = {RegionKind::GammaSram, 0, kSramBase, kSramSize};
    return n;
}

std::vector<MemoryRegion> ChipModel::regions() const
{
    std::array<MemoryRegion, kMaxRegions> table;
    const size_t n = regionTable(table);
    return std::vector<MemoryRegion>(table.begin(), table.begin() + n);
}

bool ChipModel::acceptMemoryHeader(uint32_t address, uint32_t length, bool write, MemoryRegion& region)
{
    update();
    // A zero-length access is always refused.
    if (length == 0)
        return false;
    // kChipMemoryBase is also where the first scan table starts. A read there is taken as the
    // image stream and refused when no scan runs; it is never matched to the table. The stream
    // accepts a read only while consumed plus length fits within the scan's total bytes.
    if (!write && address == kChipMemoryBase) {
        if (!scan_)
            return false;
        uint64_t total = uint64_t(scan_->geo.lines) * scan_->geo.rawLineBytes;
        if (scan_->consumed + length > total)
            return false;
        region = {RegionKind::ImageStream, 0, kChipMemoryBase, uint32_t(total)};
        return true;
    }
    std::array<MemoryRegion, kMaxRegions> table;
    const size_t count = regionTable(table);
    for (size_t i = 0; i < count; ++i) {
        const MemoryRegion& r = table[i];
        // The access must lie wholly inside one region. The 64-bit sums keep accesses near the top
        // of the address space from wrapping.
        if (address >= r.base && uint64_t(address) + length <= uint64_t(r.base) + r.size) {
            region = r;
            return true;
        }
    }
    return false;
}

void ChipModel::writeMemory(uint32_t address, const uint8_t* data, uint32_t length)
{
    MemoryRegion region;
    // The write is logged and stored even when no region accepts it.
    acceptMemoryHeader(address, length, true, region);
    memoryWrites_.push_back({address, length, region});
    memory_.write(address, data, length);
}

void ChipModel::readMemory(uint32_t address, uint8_t* data, uint32_t length)
{
    // This is a plain read of the store; the image stream is served only by readImage.
    memory_.read(address, data, length);
}

// ---- clocks and motor -------------------------------------------------------

double ChipModel::tickUs() const
{
    // The clock comes from bits 5-7 of 0x0B. The divider is 16 when bit 0 of 0x14 is set, else 8
    // when bits 5-7 of 0x06 equal 2, else 12. For example, 48 MHz with divider 12 gives 0.25 µs
    // per tick.
    static const int kMHz[8] = {24, 30, 40, 48, 60, 80, 48, 48};
    int mhz = kMHz[bank0_[0x0B] >> 5];
    int divider = 12;
    if (bank0_[0x14] & 1)
        divider = 16;
    else if (((bank0_[0x06] >> 5) & 7) == 2)
        divider = 8;
    return double(divider) / mhz;
}

int ChipModel::stepTypeOf(int code) const
{
    // startMove divides 16 sixteenths per microstep by this type, so a larger type means less
    // travel per microstep. Codes 4 to 7 fall back to 2.
    switch (code & 7) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return (bank0_[0x37] & 0x20) ? 16 : 8;
    default: return 2;
    }
}

int ChipModel::scanStepType() const { return stepTypeOf(bank0_[0xA0] & 7); }
int ChipModel::feedStepType() const { return stepTypeOf((bank0_[0xA0] >> 3) & 7); }

int ChipModel::multiplier() const
{
    int code = bank0_[0x1C] & 7;
    // Codes 0 to 5 give 1, 2, 4, 8, 16 and 32; codes 6 and 7 give 1.
    return code <= 5 ? (1 << code) : 1;
}

double ChipModel::tableTimeUs(uint32_t address, uint32_t entries) const
{
    // The result is the sum of the first entries' 16-bit counts, at most 8192 words, times the
    // multiplier and the tick. For example, 100 entries of 1000 at multiplier 1 and 0.25 µs give
    // 25000 µs.
    entries = std::min(entries, kTableSize / 2);
    std::vector<uint8_t> bytes = memory_.read(address, entries * 2);
    double ticks = 0;
    for (uint32_t i = 0; i < entries; ++i)
        ticks += bytes[2 * i] | (bytes[2 * i + 1] << 8);
    return ticks * multiplier() * tickUs();
}

uint16_t ChipModel::tableLastCount(uint32_t address, uint32_t entries) const
{
    if (entries == 0)
        return 0;
    entries = std::min(entries, kTableSize / 2);
    // The table's last count is the per-step time used for the n steady steps.
    return memory_.word(address + 2 * (entries - 1));
}

int64_t ChipModel::clampPosition(int64_t p) const
{
    int64_t endStop = int64_t(kEndStopInches * kSixteenthsPerInch);
    return std::clamp<int64_t>(p, 0, endStop);
}

void ChipModel::trigger()
{
    update();
    // A trigger is ignored while a move or scan is active. Otherwise bit 0 of 0x01 starts a scan,
    // else bit 4 of 0x02 starts a move; with neither bit set the trigger is ignored.
    if (move_ || scan_) {
        ++counters_.ignoredTriggers;
        return;
    }
    if (bank0_[0x01] & 1) {
        if (!startScan())
            ++counters_.refusedScans;
    } else if (bank0_[0x02] & 0x10) {
        startMove();
    } else {
        ++counters_.ignoredTriggers;
    }
}

void ChipModel::startMove()
{
    bool fast = bank0_[0x02] & 0x08;
    bool home = bank0_[0x02] & 0x04;
    uint32_t addr = fast ? kFeedTable[0] : kScanTable[0];
    uint32_t entries = fast ? reg16(0xAE) : reg16(0xA4);
    int type = fast ? feedStepType() : scanStepType();
    uint32_t n = reg24(0x3D) & 0xFFFFF;
    // A move runs the table twice plus n steps at the table's last count. For example, 100
    // entries, n = 800 and type 2 give 1000 microsteps, or 8000 sixteenths.
    uint64_t micro = 2ull * entries + n;
    double us = 2 * tableTimeUs(addr, entries) + double(n) * tableLastCount(addr, entries) * multiplier() * tickUs();
    int64_t dist = int64_t(micro * 16 / uint64_t(type));

    MoveRecord rec;
    rec.startSixteenths = position_;
    rec.targetSixteenths = position_ + (home ? -dist : dist);
    rec.endSixteenths = clampPosition(rec.targetSixteenths);
    rec.microsteps = uint32_t(micro);
    rec.stepType = type;
    rec.towardHome = home;
    rec.fastFeed = fast;
    rec.startUs = nowUs(clock_);
    // When the end stop clamps the move, its time shrinks in proportion to the distance actually
    // travelled.
    if (rec.endSixteenths != rec.targetSixteenths) {
        ++counters_.endStopHits;
        if (dist > 0)
            us = us * double(std::llabs(rec.endSixteenths - rec.startSixteenths)) / double(dist);
    }
    rec.endUs = rec.startUs + std::min<uint64_t>(uint64_t(us), kMaxMoveUs);
    // The move goes into the busy log, becomes the current move until update ends it, and is
    // appended to the history.
    motorBusy_.add(rec.startUs, rec.endUs);
    move_ = std::make_unique<Move>();
    move_->rec = rec;
    moves_.push_back(rec);
}

bool ChipModel::motorBusy()
{
    update();
    uint64_t now = nowUs(clock_);
    // The motor is busy during a move, during a motorised scan until all its lines are produced,
    // and for kMotorStopUs after a motorised scan is stopped.
    if (move_)
        return true;
    if (scan_ && scan_->geo.motor && scan_->produced < scan_->geo.lines)
        return true;
    return now < scanMotorStopUs_;
}

int64_t ChipModel::carriageSixteenths()
{
    update();
    if (move_) {
        const MoveRecord& r = move_->rec;
        uint64_t now = nowUs(clock_);
        // The position is interpolated linearly in time. update has already ended any move whose
        // end time has passed, so f stays below 1.
        double f = r.endUs > r.startUs ? double(now - r.startUs) / double(r.endUs - r.startUs) : 1.0;
        return r.startSixteenths + int64_t(std::llround(f * double(r.endSixteenths - r.startSixteenths)));
    }
    return position_;
}

bool ChipModel::lampOn() const { return bank0_[0x03] & 0x10; }

void ChipModel::update()
{
    uint64_t now = nowUs(clock_);
    // The carriage jumps to the clamped end of a finished move; any scan lines now due are then
    // produced.
    if (move_ && now >= move_->rec.endUs) {
        position_ = move_->rec.endSixteenths;
        move_.reset();
    }
    if (scan_)
        advanceScan(now);
}

// ---- scan -----------------------------------------------------------------

ScanGeometry ChipModel::currentGeometry() const
{
    ScanGeometry g;
    // In the high nibble of 0x04, bit 4 selects 16-bit samples, bits 1-2 mono, and bit 8 a 1-bit
    // format, which is rejected.
    uint8_t f = bank0_[0x04] >> 4;
    g.sixteenBit = f & 4;
    g.mono = (f & 3) != 0;
    g.subLines = (bank0_[0x0C] & 0x0F) + 1;
    static const uint32_t kBase[4] = {600, 1200, 2400, 0};
    g.baseDpi = kBase[bank0_[0x05] >> 6];
    uint32_t first = reg24(0x82), last = reg24(0x85), factor = reg16(0x2C);
    if (g.baseDpi && last > first) {
        g.sensorPixelsPerSegment = last - first;
        // The sensor range is scaled by factor/baseDpi. For example, first 0, last 5100, factor
        // 300 and base 600 give 2550 pixels.
        g.pixelsPerSegment = uint32_t(uint64_t(last - first) * factor / g.baseDpi);
    }
    g.samplesPerSubLine = 3 * g.pixelsPerSegment;
    g.xDpi = g.pixelsPerSegment / kSegmentInches;
    // Register 0x25 counts sub-lines, so whole lines are that count divided by subLines.
    g.lines = g.subLines ? reg24(0x25) / g.subLines : 0;
    // For example, 8-bit colour at 2550 pixels gives 7650 samples times 3 sub-lines, or 22950
    // bytes per line.
    g.rawLineBytes = g.samplesPerSubLine * g.subLines * (g.sixteenBit ? 2 : 1);
    g.lineTicks = reg24(0x7D);
    g.linePeriodTicks = g.subLines * g.lineTicks * ((bank0_[0x1D] & 0x1F) + 1);
    g.motor = bank0_[0x02] & 0x10;
    g.shading = (bank0_[0x01] & 0x20) && !options_.skipShading;
    g.gamma = bank0_[0x05] & 0x08;

    // The first failing check names the problem. Mono needs exactly one sub-line and colour
    // exactly three.
    if (f & 8)
        g.problem = "1-bit sample format";
    else if (g.mono != (g.subLines == 1) || (!g.mono && g.subLines != 3))
        g.problem = "sub-line count disagrees with the sample format";
    else if (!g.baseDpi)
        g.problem = "unknown base resolution class";
    else if (g.pixelsPerSegment == 0)
        g.problem = "empty pixel range";
    else if (g.lines == 0)
        g.problem = "no lines";
    else if (g.lineTicks == 0)
        g.problem = "zero line time";
    g.valid = g.problem.empty();
    return g;
}

uint32_t ChipModel::bufferCapacity() const
{
    // The capacity counts 2 KiB units from 0xE0 to 0xE6 inclusive. When last ≤ first it is zero,
    // and any scan then stalls at its first line.
    uint32_t first = reg16(0xE0), last = reg16(0xE6);
    if (last <= first)
        return 0;
    return (last - first + 1) * 2048;
}

bool ChipModel::startScan()
{
    ScanGeometry geo = currentGeometry();
    // lastScan_ is set before the validity check, so it also holds the geometry of a refused scan.
    lastScan_ = geo;
    if (!geo.valid)
        return false;
    auto s = std::make_unique<Scan>();
    s->geo = geo;
    double tick = tickUs();
    uint64_t now = nowUs(clock_);
    s->periodUs = geo.linePeriodTicks * tick;
    s->startPos = position_;
    s->direction = (bank0_[0x02] & 0x04) ? -1 : 1;
    double preUs = 0;
    if (geo.motor) {
        int st = scanStepType(), ft = feedStepType();
        uint32_t se = reg16(0xA4), fe = reg16(0xAE);
        const double scanMicrostepTicks = tableLastCount(kScanTable[0], se) * double(multiplier());
        const double scanCount = scanMicrostepTicks * tick;
        double feedCount = tableLastCount(kFeedTable[0], fe) * double(multiplier()) * tick;
        uint32_t n = reg24(0x3D) & 0xFFFFF;
        // The pre-travel is one pass of the scan table, then either a feed path or n steps at the
        // scan table's last count.
        s->preSixteenths = se * 16.0 / st;
        preUs = tableTimeUs(kScanTable[0], se);
        // With bit 3 of 0x02 set, the pre-travel adds u scan steps from 0xA2 and a full feed move:
        // the feed table twice plus n steps at its last count.
        if (bank0_[0x02] & 0x08) {
            uint32_t u = reg16(0xA2);
            s->preSixteenths += u * 16.0 / st + (2.0 * fe + n) * 16.0 / ft;
            preUs += u * scanCount + 2 * tableTimeUs(kFeedTable[0], fe) + n * feedCount;
        } else {
            s->preSixteenths += n * 16.0 / st;
            preUs += n * scanCount;
        }
        s->perLineSixteenths = lineTravel(geo.linePeriodTicks, scanMicrostepTicks, st);
    }
    s->firstLineUs = now + uint64_t(preUs);
    s->nextLineUs = s->firstLineUs + uint64_t(s->periodUs);
    // Without the motor preUs is 0, so this interval is empty and BusyLog ignores it.
    motorBusy_.add(now, s->firstLineUs);
    s->lamp = lampOn() && !options_.deadLamp;
    double t[3] = {reg24(0x8A) * tick / 1000, reg24(0x8D) * tick / 1000, reg24(0x90) * tick / 1000};
    // In mono, 0x8A, 0x8D and 0x90 are cumulative end times, so each colour's part is a
    // difference, clamped at zero. For example, 2, 5 and 9 ms give 2, 3 and 4 ms.
    if (geo.mono) {
        s->exposureMs[0] = t[0];
        s->exposureMs[1] = std::max(0.0, t[1] - t[0]);
        s->exposureMs[2] = std::max(0.0, t[2] - t[1]);
    } else {
        std::copy(t, t + 3, s->exposureMs);
    }
    for (int c = 0; c < 3; ++c) {
        // Gains are latched from AFE slots 2 to 4 and offsets from slots 5 to 7.
        s->gain[c] = afe_[2 + c];
        s->offset[c] = afe_[5 + c];
    }
    s->gapRule = ((bank0_[0x06] >> 5) & 7) != 2;
    s->unity = (bank0_[0x06] & 0x08) ? 16384 : 8192;
    if (geo.shading) {
        uint32_t words = 0;
        uint32_t e = 3 * geo.sensorPixelsPerSegment + 6;
        // With the gap rule, each block of 126 entries takes 256 words; otherwise each entry takes
        // two words, plus two more. For example, sensor 2550 gives e = 7656, so the gap rule needs
        // (60 + 1) × 256 = 15616 words and the other layout 15314.
        words = s->gapRule ? (e / 126 + 1) * 256 : 2 * e + 2;
        for (int k = 0; k < 3; ++k) {
            uint32_t base = kChipMemoryBase + 8192u * bank0_[0xD0 + k];
            std::vector<uint8_t> b = memory_.read(base, words * 2);
            s->shading[k].resize(words);
            for (uint32_t w = 0; w < words; ++w)
                s->shading[k][w] = uint16_t(b[2 * w] | (b[2 * w + 1] << 8));
        }
    }
    if (geo.gamma) {
        for (int k = 0; k < 3; ++k) {
            // The gamma SRAM holds three 256-word tables, one every 0x200 bytes.
            std::vector<uint8_t> b = memory_.read(kSramBase + 0x200 * k, 512);
            s->gammaTable[k].resize(256);
            for (int j = 0; j < 256; ++j)
                s->gammaTable[k][j] = uint16_t(b[2 * j] | (b[2 * j + 1] << 8));
        }
    }
    // The seed mixes the option seed with the low 32 bits of the start time.
    s->noise.seed(options_.seed * 2654435761u + uint32_t(now));
    // The sensor is rebuilt only when its pixel count changes.
    buildSensor(geo.sensorPixelsPerSegment);
    scan_ = std::move(s);
    return true;
}

void ChipModel::stopScan()
{
    if (!scan_)
        return;
    uint64_t buffered = uint64_t(scan_->produced) * scan_->geo.rawLineBytes - scan_->consumed;
    // Bytes still buffered at the stop are counted as dropped.
    counters_.droppedBytes += uint32_t(buffered);
    if (scan_->geo.motor) {
        scanMotorStopUs_ = nowUs(clock_) + kMotorStopUs;
        motorBusy_.add(nowUs(clock_), scanMotorStopUs_);
    }
    // The line positions are kept so that lineGlassY still answers after the stop.
    lastLineY_ = scan_->lineY;
    scan_.reset();
}

uint32_t ChipModel::linesProduced() const { return scan_ ? scan_->produced : 0; }

double ChipModel::lineGlassY(uint32_t line) const
{
    const std::vector<double>& ys = scan_ ? scan_->lineY : lastLineY_;
    // A line that was never produced gives -1.
    return line < ys.size() ? ys[line] : -1.0;
}

void ChipModel::advanceScan(uint64_t now)
{
    Scan& s = *scan_;
    if (options_.dataNeverReady)
        return;
    uint32_t cap = bufferCapacity();
    // Every line whose completion time has passed is produced, unless the buffer is full. A
    // stalled scan waits until readImage frees space and reschedules the next line.
    while (s.produced < s.geo.lines && s.nextLineUs <= now) {
        uint64_t buffered = uint64_t(s.produced) * s.geo.rawLineBytes - s.consumed;
        // For example, with a capacity of 40960 bytes and 22950-byte lines, the first line fits,
        // but the second would need 45900 bytes, so the scan stalls.
        if (buffered + s.geo.rawLineBytes > cap) {
            s.stalled = true;
            break;
        }
        // Where the carriage is after k lines' travel; the line sees the
        // glass it passes while it is taken, and is sampled at the middle.
        const auto after = [&s](double k) {
            return double(s.startPos) + s.direction * (s.preSixteenths + k * s.perLineSixteenths);
        };
        const double endStop = double(kEndStopInches * kSixteenthsPerInch);
        const double end = after(s.produced + 1.0);
        // Each line whose travel would pass either stop counts as an end-stop hit; the carriage
        // position itself is clamped.
        if (s.geo.motor && (end < 0 || end > endStop))
            ++counters_.endStopHits;
        // Without the motor every line sees the start position.
        const double seen = s.geo.motor ? std::clamp(after(s.produced + 0.5), 0.0, endStop) : double(s.startPos);
        s.lineY.push_back(seen / kSixteenthsPerInch);
        // The sensor is busy with a line for the period that ends at the line's completion.
        linesBusy_.add(s.nextLineUs - uint64_t(s.periodUs), s.nextLineUs);
        ++s.produced;
        if (s.geo.motor)
            position_ = clampPosition(int64_t(std::llround(end)));
        s.nextLineUs += uint64_t(s.periodUs);
        // A negative goneAfterScanLines turns this off.
        if (options_.goneAfterScanLines >= 0 && int64_t(s.produced) >= options_.goneAfterScanLines)
            goneRequested_ = true;
    }
}

uint32_t ChipModel::readImage(uint8_t* data, uint32_t length, const std::function<void(uint64_t)>& spend)
{
    // readImage copies up to length buffered bytes and returns how many it copied, or 0 without a
    // scan. It waits for lines still due, through spend if given, else on the clock, for at most
    // kImageReadWaitUs in all.
    const auto wait = [&](uint64_t us) {
        if (spend)
            spend(us);
        else
            clock_.spendUs(us);
    };
    update();
    if (!scan_)
        return 0;
    uint64_t deadline = nowUs(clock_) + kImageReadWaitUs;
    uint32_t done = 0;
    uint32_t lb = scan_->geo.rawLineBytes;
    while (done < length) {
        Scan& s = *scan_;
        uint64_t avail = uint64_t(s.produced) * lb - s.consumed;
        while (avail > 0 && done < length) {
            uint32_t line = uint32_t(s.consumed / lb);
            uint32_t off = uint32_t(s.consumed % lb);
            // A line is generated only when reading enters it, so a line read in several pieces is
            // built once.
            if (s.bufLine != int64_t(line)) {
                generateLine(line, line_.bytes);
                s.bufLine = line;
            }
            uint32_t n = uint32_t(std::min<uint64_t>({avail, uint64_t(length - done), uint64_t(lb - off)}));
            std::memcpy(data + done, line_.bytes.data() + off, n);
            done += n;
            s.consumed += n;
            avail -= n;
        }
        // Once copying is done, a stalled scan resumes: its next line comes no sooner than one
        // period from now.
        if (s.stalled) {
            s.stalled = false;
            s.nextLineUs = std::max<uint64_t>(s.nextLineUs, nowUs(clock_) + uint64_t(s.periodUs));
        }
        // The read ends when it is complete, when every line is produced, when data never becomes
        // ready, or after goneAfterScanLines is reached.
        if (done == length || s.produced >= s.geo.lines || options_.dataNeverReady || goneRequested_)
            break;
        uint64_t now = nowUs(clock_);
        // next is at least now + 1, so each wait advances the clock.
        uint64_t next = std::max<uint64_t>(s.nextLineUs, now + 1);
        // Past the deadline, the read waits only up to the deadline and returns what it has.
        if (next > deadline) {
            if (deadline > now)
                wait(deadline - now);
            break;
        }
        wait(next - now);
        update();
        // scan_ is rechecked after the wait, before the loop uses it again.
        if (!scan_)
            break;
    }
    return done;
}

// ---- sensor -----------------------------------------------------------------

namespace {

// Image-order sample i of a sub-line of s samples per segment from the
// sensor's values (image order, sensorS pixels per segment): the mean of the
// sensor pixels of its segment that its share of the segment covers, each
// weighted by how much of it lies in the share (rule E9).
double scaledSample(const std::vector<double>& sensor, uint32_t i, uint32_t s, uint32_t sensorS)
{
    // For example, with sensorS 5100 and s 2550 the ratio is 2, so sample j = 3 covers [6, 8): the
    // mean of pixels 6 and 7. With a ratio of 1.5, j = 1 covers [1.5, 3): half of pixel 1 plus all
    // of pixel 2, divided by 1.5.
    const uint32_t segment = i / s, j = i % s;
    const double ratio = double(sensorS) / double(s);
    const double from = j * ratio, to = (j + 1) * ratio;
    const double* values = sensor.data() + size_t(segment) * sensorS;
    double sum = 0;
    const uint32_t last = std::min(sensorS, uint32_t(std::ceil(to)));
    for (uint32_t p = uint32_t(from); p < last; ++p)
        sum += values[p] * (std::min(to, p + 1.0) - std::max(from, double(p)));
    return sum / (to - from);
}

} // namespace

uint32_t ChipModel::rawToImage(uint32_t r, uint32_t n)
{
    // Raw order runs backwards and interleaves the three segments. For example, with n = 9: r = 0
    // gives t = 8, so index 8; r = 1 gives t = 7, so 1 × 3 + 2 = 5.
    uint32_t s = n / 3;
    uint32_t t = n - 1 - r;
    return (t % 3) * s + t / 3;
}

int ChipModel::laneChannel(int lane, bool swapped)
{
    // A sample's raw position modulo 3 picks its lane; swapLaneChannels selects the second
    // mapping.
    static const int kNormal[3] = {1, 2, 0};
    static const int kSwapped[3] = {0, 2, 1};
    return (swapped ? kSwapped : kNormal)[lane];
}

int ChipModel::offsetValue(uint16_t code)
{
    // Bit 8 is the sign and the low byte the magnitude; 0x105 gives -5.
    int magnitude = code & 0xFF;
    return (code & 0x100) ? -magnitude : magnitude;
}

double ChipModel::afeGain(uint16_t code)
{
    // Code 75 gives a gain of 1.0, and code 255 gives 208/28, about 7.4.
    return 208.0 / (283.0 - double(code & 0xFF));
}

float ChipModel::pedestal(int channel) const
{
    return options_.unreachableOffset ? kUnreachablePedestal : kPedestal[channel];
}

float ChipModel::sensorResponse(double x, double y, int colour) const
{
    float r[3];
    glass_.responses(x, y, r);
    return r[std::clamp(colour, 0, 2)];
}

void ChipModel::buildSensor(uint32_t s)
{
    // The sensor depends only on the seed and s. Each pixel gets ±10% sensitivity, and pixels
    // within 2% of a segment edge fall off to as little as 70%. Dead pixels are drawn with
    // repeats, so a repeated draw kills fewer pixels.
    if (s == sensorS_)
        return;
    sensorS_ = s;
    uint32_t n = 3 * s;
    std::mt19937 g(options_.seed * 40503u + s);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    std::normal_distribution<float> fpn(0.f, kFixedDarkSigma);
    sensitivity_.assign(n, 1.f);
    fixedDark_.assign(n, 0.f);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t j = i % s;
        float edge = float(std::min(j, s - 1 - j)) / float(s);
        float falloff = edge < 0.02f ? 0.7f + 0.3f * (edge / 0.02f) : 1.f;
        sensitivity_[i] = (1.f + u(g)) * falloff;
        fixedDark_[i] = fpn(g);
    }
    std::uniform_int_distribution<uint32_t> dead(0, n - 1);
    for (uint32_t k = 0; k < options_.deadPixels; ++k)
        sensitivity_[dead(g)] = 0.f;
}

float ChipModel::pixelSensitivity(uint32_t imageIndex, uint32_t s) const
{
    // A mismatched pixel count or an out-of-range index gives 1.
    if (s != sensorS_ || imageIndex >= sensitivity_.size())
        return 1.f;
    return sensitivity_[imageIndex];
}

void ChipModel::generateLine(uint32_t line, std::vector<uint8_t>& out)
{
    Scan& sc = *scan_;
    const ScanGeometry& g = sc.geo;
    const uint32_t s = g.pixelsPerSegment, n = g.samplesPerSubLine;
    // The sensor's own pixels: as many as the samples unless the resolution
    // factor scales them (rule E9).
    const uint32_t sensorS = g.sensorPixelsPerSegment ? g.sensorPixelsPerSegment : s, sensorN = 3 * sensorS;
    const bool scaled = sensorS != s;
    const double y = line < sc.lineY.size() ? sc.lineY[line] : 0.0;
    const bool ideal = options_.sensor == SensorModel::Ideal;
    LineScratch& w = line_;
    const int bps = g.sixteenBit ? 2 : 1;
    static const int kSubLineColour[3] = {2, 0, 1};  // blue, red, green
    ReadNoise noise(kNoiseSigma);
    // Wider sensor pixels gather more light: the signal scales by the native samples per sensor
    // pixel.
    const float bin = float(kNativeSamplesPerSegment) / float(sensorS);
    double gainOf[3];
    int offOf[3];
    for (int c = 0; c < 3; ++c) {
        gainOf[c] = afeGain(sc.gain[c]);
        offOf[c] = offsetValue(sc.offset[c]);
    }

    // What every sensor pixel's three channels see of the line, once for
    // all sub-lines (a dark line of the physical sensor sees nothing; the
    // ideal sensor's samples answer the values below).
    glass_.dustNearLine(y, w.dust);
    std::vector<float>& seen = w.seen;
    // The glass responses are needed only by a lit physical sensor.
    if (!ideal && sc.lamp) {
        seen.resize(size_t(sensorN) * 3);
        for (uint32_t i = 0; i < sensorN; ++i)
            glass_.responses(sensorPixelGlassX(i, sensorS, s), y, w.dust, &seen[size_t(i) * 3]);
    }
    if (ideal) {
        // The ideal sensor's line depends on nothing but these values and
        // the geometry: a line that repeats the last one's (the calibration
        // strip, the lid) is already in out.
        w.nextIdeal.resize(size_t(n) * 3);
        for (uint32_t i = 0; i < n; ++i)
            glass_.idealValues(pixelGlassX(i, s), y, w.dust, &w.nextIdeal[size_t(i) * 3]);
        const LineScratch::Shape shape{g.rawLineBytes, s, n, g.subLines, g.sixteenBit, g.mono};
        // The last bytes can be reused only if out is the scratch buffer, the scratch was last
        // filled by an ideal line of the same shape, and the values are equal.
        const bool same = w.idealBytes && w.shape == shape && w.nextIdeal == w.ideal &&
                          &out == &w.bytes && out.size() == g.rawLineBytes;
        w.ideal.swap(w.nextIdeal);
        w.shape = shape;
        w.idealBytes = &out == &w.bytes;
        if (same)
            return;
    } else {
        w.idealBytes = false;
    }
    // The line is zeroed, then every sub-line is written in full.
    out.assign(g.rawLineBytes, 0);

    // The physical sensor's raw sensor pixel r (image-order pixel i) of
    // sub-line k: its charge digitised by its lane's AFE channel (E1-E4),
    // then shaded with the pixel's own entry (E5).
    const auto sensed = [&](uint32_t k, uint32_t r, uint32_t i) {
        const int ch = laneChannel(int(r % 3), options_.swapLaneChannels);
        double signal = 0;
        if (sc.lamp) {
            const float* here = &seen[size_t(i) * 3];
            if (g.mono) {
                // In mono, one sub-line sums all three colours, each weighted by its lamp output
                // and exposure.
                for (int c = 0; c < 3; ++c)
                    signal += kLampPerMs[c] * sc.exposureMs[c] * here[c];
            } else {
                const int c = kSubLineColour[k % 3];
                signal = kLampPerMs[c] * sc.exposureMs[c] * here[c];
            }
            signal *= bin * sensitivity_[i];
        }
        // The dark level is the channel pedestal plus the pixel's fixed offset plus fresh noise,
        // so even an unlit sensor gives values.
        const double dark = pedestal(ch) + fixedDark_[i] + noise(sc.noise);
        // For example, at gain 1.0 with a signal of 10000, a pedestal of 2000 and offset code 0,
        // the result is 12000 plus the fixed and random dark terms.
        double v = std::clamp(gainOf[ch] * (signal + dark + kOffsetStep * offOf[ch]), 0.0, 65535.0);
        if (g.shading) {
            const std::vector<uint16_t>& area = sc.shading[g.mono ? 0 : k];
            const uint32_t e = r + 6;
            // Each entry e holds a dark word and a gain word. For example, r = 0 gives e = 6 and
            // word 12; r = 120 gives e = 126, which starts block 1 at word 256.
            const uint32_t word = sc.gapRule ? (e / 126) * 256 + (e % 126) * 2 : 2 * e;
            // A pixel whose entry lies outside the area stays unshaded.
            if (word + 1 < area.size()) {
                const double d = area[word], gn = area[word + 1];
                // For example, with dark 2000 and gain word equal to unity, the result is the
                // value minus 2000.
                v = std::clamp((std::floor(v) - d) * gn / sc.unity, 0.0, 65535.0);
            }
        }
        return v;
    };
    // The gamma curve of sub-line k (E6).
    const auto gamma = [&](uint32_t k, double v) {
        if (!g.gamma)
            return v;
        const std::vector<uint16_t>& t = sc.gammaTable[g.mono ? 0 : k];
        const double pos = v / 256.0;  // entry j answers input 256 (j + 1)
        const int j = int(std::floor(pos));
        const double f = pos - j;
        // For example, v = 384 gives pos 1.5, halfway between t[0] and t[1]. Inputs below 256 ramp
        // from 0 to t[0], and the top entries clamp at t[255].
        const double lo = j == 0 ? 0.0 : t[std::min(j - 1, 255)];
        const double hi = t[std::min(j, 255)];
        return lo + (hi - lo) * f;
    };

    for (uint32_t k = 0; k < g.subLines; ++k) {
        uint8_t* sub = out.data() + size_t(k) * n * bps;
        // In the scaled path every sensor pixel is sensed first, in image order, and scaledSample
        // then averages them.
        if (!ideal && scaled) {
            // Every sensor pixel first, then each sample the mean of the
            // sensor pixels it covers (E9).
            std::vector<double>& values = w.sensed;
            values.resize(sensorN);
            for (uint32_t r = 0; r < sensorN; ++r) {
                const uint32_t i = rawToImage(r, sensorN);
                values[i] = sensed(k, r, i);
            }
        }
        // Sample r is written at raw position r but takes the value of image index i.
        for (uint32_t r = 0; r < n; ++r) {
            const uint32_t i = rawToImage(r, n);
            double v;
            if (ideal) {
                const int* here = &w.ideal[size_t(i) * 3];
                double page;
                if (g.mono) {
                    const int rr = here[0], gg = here[1], bb = here[2];
                    // Mono weighs 3:5:2 tenths with integer division. For example, 100, 200 and 50
                    // give 140.
                    page = (3 * rr + 5 * gg + 2 * bb) / 10;
                } else {
                    page = here[kSubLineColour[k % 3]];
                }
                // In 16-bit, 255 × 257 = 65535 fills the range; in 8-bit, × 256 followed by taking
                // the high byte returns the value unchanged.
                v = g.sixteenBit ? page * 257 : page * 256;
            } else {
                v = gamma(k, scaled ? scaledSample(w.sensed, i, s, sensorS) : sensed(k, r, i));
            }
            uint32_t q = uint32_t(std::clamp(v, 0.0, 65535.0));
            if (g.sixteenBit) {
                sub[2 * r] = uint8_t(q);
                sub[2 * r + 1] = uint8_t(q >> 8);
            } else {
                // 8-bit output keeps only the high byte of the 16-bit value.
                sub[r] = uint8_t(q >> 8);
            }
        }
    }
}

} // namespace ktsim
