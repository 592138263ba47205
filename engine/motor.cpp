// Motor control and acceleration tables.
#include "motor.h"

#include "chip_init.h"
#include "engine_clock.h"
#include "protocol.h"

#include <algorithm>

namespace {

// Besides being written, this register's shadow copy is read back by setFeedLengths, whose bit 3
// there chooses which travel value the feed lengths use.
constexpr uint16_t kRegMotorControl = 0x02;   // bit 2 direction, 3 fast feed, 4 enable
// setFeedLengths takes the low nibble plus one as the sub-line count, so a nibble of 2 gives 3
// sub-lines and a line period of 3 x gLineTicks.
constexpr uint16_t kRegSubLines = 0x0C;       // bits 0-3: sub-lines per line less one
constexpr uint16_t kRegTrigger = 0x0F;
constexpr uint16_t kRegTimerScale = 0x1C;     // bits 0-2: multiplier code
constexpr uint16_t kRegStepType16 = 0x37;     // bit 5: step type 16; bit 4: stand-alone move
constexpr uint16_t kRegStepTypeSet = 0x38;    // bit 5: step type set; bit 4: stand-alone move
constexpr uint16_t kRegSlopeFieldsA = 0x3B;
constexpr uint16_t kRegSlopeFieldsB = 0x3C;
constexpr uint16_t kRegFeedSteps = 0x3D;      // 0x3D-0x3F, 20 bits
constexpr uint16_t kRegStepTypeCodes = 0xA0;  // scan bits 0-2, feed bits 3-5
constexpr uint16_t kRegFullStep = 0xA2;       // 0xA2:0xA3
// Each scan length register pairs by index with an entry of gScanTableAddress. setFeedDistance
// reads only the first of them, at 0xA4.
constexpr uint16_t kRegScanTableLength[3] = {0xA4, 0xAA, 0xAC};
constexpr uint16_t kRegScanTableTail = 0xA6;  // 0xA6:0xA7, 240 from the init table
constexpr uint16_t kRegFeedTableLength[2] = {0xAE, 0xB0};
constexpr uint16_t kRegFeedLengthFirst = 0xB2;
constexpr uint16_t kRegFeedLengthSecond = 0xB5;
constexpr uint16_t kRegMotorStatus = 0x101;   // bit 0: motor busy

// Only twenty bits of the feed-step count reach the chip. fitsFeedSteps refuses anything outside
// 0..0xFFFFF before a write, so setFeedSteps' masking never cuts a checked value.
constexpr uint32_t kFeedStepsMask = 0xFFFFF;
constexpr uint16_t kMaxCount = 65535;

// Stand-alone moves: the feed-table field values and the step type of
// moveMotorFeed.
constexpr int32_t kFeedMoveField = 1;
// moveMotorStep loads its table with field 2 and the caller's step type; moveMotorFeed uses field
// 1 and step type 2.
constexpr int32_t kStepMoveField = 2;
constexpr uint32_t kFeedMoveStepType = 2;

// Reads the register pair from the shadow, not the chip, with reg as the high byte: shadow bytes
// 0x01 and 0x2C give 300.
uint16_t shadow16(uint16_t reg)
{
    return uint16_t((gRegisterShadow[reg] << 8) | gRegisterShadow[uint16_t(reg + 1)]);
}

// count = 1,000,000 / speed / tickUs / multiplier / stepType in 32-bit float,
// in this order, truncated; 65535 at most (an infinite quotient included).
uint16_t slopeCount(float speed, float tickUs, uint8_t multiplier, uint32_t stepType)
{
    // The divisions run one at a time in float, so rounding follows this order. For speed 1000,
    // tick 1, multiplier 1 and step type 2: 1000, 1000, 1000, then 500.
    float q = 1000000.0f / speed;
    q = q / tickUs;
    q = q / static_cast<float>(multiplier);
    q = q / static_cast<float>(stepType);
    // Written as a negated comparison so that an infinite quotient from speed 0 and a NaN quotient
    // both take the 65535 ceiling.
    if (!(q < static_cast<float>(kMaxCount)))
        return kMaxCount;
    return static_cast<uint16_t>(q);
}

// Register 0xA0 code and register 0x37 bit 5 of a step type (-1: leave bit 5).
struct StepTypeCode {
    uint8_t code;
    int bit5;
};

StepTypeCode stepTypeCode(uint32_t stepType)
{
    // Step types 8 and 16 share code 3 and differ only in bit 5 of 0x37. Any other type gets code
    // 1, the same as type 2, and leaves that bit as it was.
    switch (stepType) {
    case 1: return {0, 0};
    case 2: return {1, 0};
    case 4: return {2, 0};
    case 8: return {3, 0};
    case 16: return {3, 1};
    default: return {1, -1};
    }
}

// The step type is recorded before any register write, so the recorded type changes even when a
// later write fails. codeShift 0 places the code in the scan bits, 3 in the feed bits.
bool setStepType(uint32_t stepType, uint8_t codeShift, int32_t* recorded)
{
    *recorded = static_cast<int32_t>(stepType);
    if (!writeRegisterBits(kRegStepTypeSet, 5, 1, 1))
        return false;
    const StepTypeCode c = stepTypeCode(stepType);
    if (c.bit5 >= 0 && !writeRegisterBits(kRegStepType16, 5, 1, static_cast<uint8_t>(c.bit5)))
        return false;
    return writeRegisterBits(kRegStepTypeCodes, codeShift, 3, c.code);
}

// Packs four 2-bit fields into one byte, the first in bits 6-7 and the last in bits 0-1, starting
// from the shadow value; -1 keeps a field. A shadow of 0 with a=1, b=1 gives 0x50. An out-of-range
// field refuses the whole call before anything is written.
bool setSlopeFields(uint16_t reg, int32_t a, int32_t b, int32_t c, int32_t d)
{
    const int32_t fields[4] = {a, b, c, d};
    uint8_t value = gRegisterShadow[reg];
    for (int i = 0; i < 4; ++i) {
        const int32_t f = fields[i];
        if (f == -1)
            continue;
        if (f < 0 || f > 3)
            return false;
        const int shift = 6 - 2 * i;
        value = static_cast<uint8_t>((value & ~(3u << shift)) | (uint32_t(f) << shift));
    }
    return writeRegister(reg, value);
}

// The multiplier's code for register 0x1C; -1 for a multiplier the chip
// does not have.
int timerScaleCode(uint8_t multiplier)
{
    // The code is the base-2 logarithm of the multiplier.
    switch (multiplier) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    default: return -1;
    }
}

// Each count is stored low byte first. Every copy writes its table to its address and then its
// length register, so a failure partway leaves the earlier copies loaded. copies must not exceed
// the entries of addresses and lengthRegs.
bool writeSlopeCopies(const uint16_t* counts, uint32_t entryCount, const uint32_t* addresses,
                      const uint16_t* lengthRegs, int copies)
{
    if (counts == nullptr || entryCount == 0 ||
        entryCount > static_cast<uint32_t>(gMaxTableEntries))
        return false;
    std::vector<uint8_t> bytes(2 * size_t(entryCount));
    for (uint32_t i = 0; i < entryCount; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(counts[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(counts[i] >> 8);
    }
    for (int k = 0; k < copies; ++k) {
        if (!writeDeviceMemory(addresses[k], bytes.data(), static_cast<uint32_t>(bytes.size())))
            return false;
        if (!writeRegister16(lengthRegs[k], static_cast<uint16_t>(entryCount)))
            return false;
    }
    return true;
}

bool validProfile(const float* profile, int32_t profileLength)
{
    return profile != nullptr && profileLength > 0;
}

// The table for a load, with the step type, multiplier and tick in force.
std::vector<uint16_t> buildForLoad(const float* profile, int32_t profileLength,
                                   uint32_t stepType, float targetSpeed)
{
    // Uses the multiplier and tick in force, so the moves call setStepTimerScale(1) before loading
    // a table.
    return buildAccelTable(profile, profileLength, stepType, targetSpeed,
                           gChipState.stepTimerMultiplier, gChipState.tickUs);
}

bool fitsFeedSteps(int64_t count)
{
    return count >= 0 && count <= static_cast<int64_t>(kFeedStepsMask);
}

} // namespace

// A speed equal to kSlowSlopeMaxSpeed still takes the slow table.
const SlopeTable& slopeTableForSpeed(float speed)
{
    return speed > kSlowSlopeMaxSpeed ? kFastSlopeTable : kSlowSlopeTable;
}

// --- One-register setters -------------------------------------------------------

bool triggerStart()
{
    return writeRegister(kRegTrigger, 0xFF);
}

bool setMotorEnable(uint8_t value)
{
    return writeRegisterBits(kRegMotorControl, 4, 1, value & 1);
}

bool setMotorDirection(uint8_t direction)
{
    // Direction 0 sets bit 2; any other value clears it.
    return writeRegisterBits(kRegMotorControl, 2, 1, direction == 0 ? 1 : 0);
}

// This bit decides the travel that setFeedLengths reads: the full-step register when set, the
// feed-step count when clear.
bool setReg02Bit3(uint8_t value)
{
    return writeRegisterBits(kRegMotorControl, 3, 1, value & 1);
}

bool setFeedSteps(uint32_t count)
{
    return writeRegister24(kRegFeedSteps, count & kFeedStepsMask);
}

// The scan code goes to bits 0-2 of 0xA0 and the feed code to bits 3-5. Both types are recorded in
// gChipState, which setFeedDistance requires to be positive.
bool setScanStepType(uint32_t stepType)
{
    return setStepType(stepType, 0, &gChipState.scanStepType);
}

bool setFeedStepType(uint32_t stepType)
{
    return setStepType(stepType, 3, &gChipState.feedStepType);
}

bool setRegister3BFields(int32_t a, int32_t b, int32_t c, int32_t d)
{
    return setSlopeFields(kRegSlopeFieldsA, a, b, c, d);
}

bool setRegister3CFields(int32_t a, int32_t b, int32_t c, int32_t d)
{
    return setSlopeFields(kRegSlopeFieldsB, a, b, c, d);
}

// --- Step-timer multiplier ----------------------------------------------------------

bool setStepTimerScale(uint8_t multiplier)
{
    // A multiplier without a code would leave the chip timing at 1 while the
    // counts are divided by it: refuse it rather than run the motor too fast.
    const int code = timerScaleCode(multiplier);
    if (code < 0)
        return false;
    // The multiplier is recorded before the write, so a failed write leaves gChipState holding the
    // new value.
    gChipState.stepTimerMultiplier = multiplier;
    return writeRegisterBits(kRegTimerScale, 0, 3, static_cast<uint8_t>(code));
}

bool chooseStepTimerScale(uint32_t ticks)
{
    // ticks >> 16 equal to m - 1 means ticks < 65536 m, so dividing by m, or by the power of two
    // it rounds up to, fits 16 bits. For ticks of 200000, m is 4 and 200000 / 4 = 50000.
    const uint32_t m = (ticks >> 16) + 1;
    if (m > 32) {
        // Even the largest multiplier leaves the step's count above 16 bits.
        // Keep the chip on the slowest timing and refuse the step.
        setStepTimerScale(32);
        return false;
    }
    uint8_t multiplier;
    if (m <= 2)
        multiplier = static_cast<uint8_t>(m);
    else if (m <= 4)
        multiplier = 4;
    else if (m <= 8)
        multiplier = 8;
    else if (m <= 16)
        multiplier = 16;
    else
        multiplier = 32;
    return setStepTimerScale(multiplier);
}

// --- Acceleration tables ----------------------------------------------------------

bool writeScanSlopeTables(const uint16_t* counts, uint32_t entryCount)
{
    return writeSlopeCopies(counts, entryCount, gScanTableAddress, kRegScanTableLength, 3);
}

bool writeFeedSlopeTables(const uint16_t* counts, uint32_t entryCount)
{
    return writeSlopeCopies(counts, entryCount, gFeedTableAddress, kRegFeedTableLength, 2);
}

// Mirrors the size buildAccelTable produces: the leading entries below the target, one entry for
// the target, padding to gTableLengthMultiple, then the cap. Profile {100, 200, 300, 400}, target
// 250 and multiple 4 give 2 + 1 = 3, padded to 4. The moves can therefore check their ramps before
// writing anything.
uint32_t accelTableLength(const float* profile, int32_t profileLength, float targetSpeed)
{
    if (!validProfile(profile, profileLength))
        return 0;
    uint32_t n = 0;
    while (n < static_cast<uint32_t>(profileLength) && profile[n] < targetSpeed)
        ++n;
    uint32_t length = n + 1;
    const uint32_t multiple = static_cast<uint32_t>(gTableLengthMultiple);
    if (length % multiple != 0)
        length += multiple - length % multiple;
    return std::min(length, static_cast<uint32_t>(gMaxTableEntries));
}

std::vector<uint16_t> buildAccelTable(const float* profile, int32_t profileLength,
                                      uint32_t stepType, float targetSpeed,
                                      uint8_t multiplier, float tickUs)
{
    std::vector<uint16_t> counts;
    // An empty vector is the failure signal that the loaders test for.
    if (!validProfile(profile, profileLength) || !(targetSpeed > 0.0f) || stepType == 0 ||
        multiplier == 0 || !(tickUs > 0.0f))
        return counts;
    counts.reserve(size_t(profileLength) + 4);
    for (int32_t i = 0; i < profileLength && profile[i] < targetSpeed; ++i)
        counts.push_back(slopeCount(profile[i], tickUs, multiplier, stepType));
    // The target's count, limited like the others: its low 16 bits alone
    // would turn a target slower than 16 bits can time into a fast one.
    const uint16_t target = slopeCount(targetSpeed, tickUs, multiplier, stepType);
    counts.push_back(target);
    // Padding repeats the target count, so the table ends holding the final speed.
    while (counts.size() % size_t(gTableLengthMultiple) != 0)
        counts.push_back(target);
    if (counts.size() > size_t(gMaxTableEntries))
        counts.resize(size_t(gMaxTableEntries));
    return counts;
}

// The sum and last count are scaled by the multiplier into base timer units for setFeedLengths.
// Counts {500, 400, 300, 300} with multiplier 2 give a sum of 3000 and a final count of 600.
bool recordScanAccel(const uint16_t* counts, uint32_t entryCount)
{
    if (counts == nullptr || entryCount == 0)
        return false;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < entryCount; ++i)
        sum += counts[i];
    const uint32_t multiplier = gChipState.stepTimerMultiplier;
    gChipState.scanAccelSum = multiplier * sum;
    gChipState.scanFinalCount = multiplier * counts[entryCount - 1];
    return true;
}

bool loadScanSlope(const float* profile, int32_t profileLength, uint32_t stepType,
                   int32_t /*unused*/, uint32_t* entryCount, float targetSpeed)
{
    if (!validProfile(profile, profileLength) || entryCount == nullptr ||
        !(targetSpeed > 0.0f) || targetSpeed > profile[profileLength - 1])
        return false;
    if (!setScanStepType(stepType))
        return false;
    if (!writeRegister(kRegSlopeFieldsA, 0) || !writeRegister(kRegSlopeFieldsB, 0))
        return false;
    const std::vector<uint16_t> counts = buildForLoad(profile, profileLength, stepType, targetSpeed);
    if (counts.empty())
        return false;
    const uint32_t n = static_cast<uint32_t>(counts.size());
    // Recorded before the tables are written; its result is not checked, since counts is known
    // non-empty here.
    recordScanAccel(counts.data(), n);
    if (!writeScanSlopeTables(counts.data(), n))
        return false;
    *entryCount = n;
    return true;
}

bool loadFeedSlope(const float* profile, int32_t profileLength, uint32_t stepType,
                   int32_t field, uint32_t* entryCount, float targetSpeed)
{
    if (!validProfile(profile, profileLength) || entryCount == nullptr ||
        !(targetSpeed > 0.0f))
        return false;
    if (!setFeedStepType(stepType))
        return false;
    // The chip takes the field value first, then both registers end at 0.
    if (!setRegister3BFields(field, field, -1, -1))
        return false;
    // The result of clearing 0x3B is not checked; only the clear of 0x3C can fail the load.
    writeRegister(kRegSlopeFieldsA, 0);
    if (!writeRegister(kRegSlopeFieldsB, 0))
        return false;
    const std::vector<uint16_t> counts = buildForLoad(profile, profileLength, stepType, targetSpeed);
    if (counts.empty())
        return false;
    const uint32_t n = static_cast<uint32_t>(counts.size());
    if (!writeFeedSlopeTables(counts.data(), n))
        return false;
    *entryCount = n;
    return true;
}

// --- Travel and timing -----------------------------------------------------------

bool setFeedDistance(int32_t fullSteps)
{
    const int32_t scanType = gChipState.scanStepType;
    const int32_t feedType = gChipState.feedStepType;
    if (scanType <= 0 || feedType <= 0)
        return false;
    // The full-step register gets the scan step type's low byte before u reads the same register
    // back from the shadow.
    if (!writeRegister16(kRegFullStep, static_cast<uint16_t>(scanType & 0xFF)))
        return false;
    // Table lengths and the full step, in full steps, from the shadow.
    const int32_t s = static_cast<int16_t>(int32_t(shadow16(kRegScanTableLength[0])) / scanType);
    const int32_t u = static_cast<int16_t>(int32_t(shadow16(kRegFullStep)) / scanType);
    const int32_t f = static_cast<int16_t>(int32_t(shadow16(kRegFeedTableLength[0])) / feedType);
    // m is the full steps left after the scan ramp (s), the full step (u) and two feed ramps (f
    // each). For 1000 steps, s = 32, u = 1 and f = 8, m = 951.
    const int64_t m = int64_t(fullSteps) - s - u - 2 * int64_t(f);
    // With room left, the remainder goes out in feed microsteps with bit 3 set. Otherwise the move
    // beyond the scan ramp, clamped at 0, goes out in scan microsteps with bit 3 clear.
    if (m > 0) {
        const int64_t microsteps = m * feedType;
        if (!fitsFeedSteps(microsteps))
            return false;
        if (!writeRegister24(kRegFeedSteps, static_cast<uint32_t>(microsteps)))
            return false;
        return setReg02Bit3(1);
    }
    const int64_t microsteps = std::max<int64_t>(int64_t(fullSteps) - s, 0) * scanType;
    if (!fitsFeedSteps(microsteps))
        return false;
    if (!writeRegister24(kRegFeedSteps, static_cast<uint32_t>(microsteps)))
        return false;
    return setReg02Bit3(0);
}

bool setFeedLengths()
{
    // A period of 0, from gLineTicks 0, is refused because the lengths are taken modulo it.
    const uint32_t period = (uint32_t(gRegisterShadow[kRegSubLines] & 0x0F) + 1) * gLineTicks;
    if (period == 0)
        return false;
    uint32_t travel;
    if (gRegisterShadow[kRegMotorControl] & 0x08) {
        travel = shadow16(kRegFullStep);
    } else {
        // Rebuilds the 20-bit count from the high nibble of 0x3D, then 0x3E and 0x3F.
        travel = (uint32_t(gRegisterShadow[kRegFeedSteps] & 0x0F) << 16) |
                 (uint32_t(gRegisterShadow[uint16_t(kRegFeedSteps + 1)]) << 8) |
                 gRegisterShadow[uint16_t(kRegFeedSteps + 2)];
    }
    // Unsigned 32-bit arithmetic throughout: a travel of 0 makes N - 1 wrap,
    // which the chip's timing expects.
    const uint32_t sum = gChipState.scanAccelSum;
    const uint32_t last = gChipState.scanFinalCount;
    // Needs the scan accel values that loadScanSlope records. A sum of 3000, last count 600, tail
    // 240 and period 3000 give 146400 mod 3000 = 2400.
    const uint32_t first = (sum + last * (uint32_t(shadow16(kRegScanTableTail)) - 1u)) % period;
    const uint32_t second = (sum + last * (travel - 1u)) % period;
    return writeFeedLengthRegs(static_cast<int32_t>(first), static_cast<int32_t>(second));
}

bool writeFeedLengthRegs(int32_t first, int32_t second)
{
    // Each value keeps its low 24 bits, so a negative value is written as its two's-complement low
    // bits.
    if (!writeRegister24(kRegFeedLengthFirst, static_cast<uint32_t>(first) & 0xFFFFFF))
        return false;
    return writeRegister24(kRegFeedLengthSecond, static_cast<uint32_t>(second) & 0xFFFFFF);
}

// --- Stand-alone moves ----------------------------------------------------------

bool moveMotorFeed(uint32_t steps, uint8_t direction, float speed)
{
    if (!(speed > 0.0f))
        return false;
    const SlopeTable& profile = slopeTableForSpeed(speed);
    // The table's length does not depend on the multiplier: check that the
    // move leaves room for its ramps before anything is written.
    const uint32_t expected = accelTableLength(profile.entries, profile.entryCount, speed);
    // Fewer steps than the predicted ramp give a negative count and are refused here, before any
    // register is touched.
    if (!fitsFeedSteps(2 * (int64_t(steps) - int64_t(expected))))
        return false;
    if (!setStepTimerScale(1) || !setMotorDirection(direction))
        return false;
    uint32_t n = 0;
    if (!loadFeedSlope(profile.entries, profile.entryCount, kFeedMoveStepType, kFeedMoveField, &n,
                       speed))
        return false;
    // The feed-step count is twice the steps beyond the table: 100 steps with a 16-entry table
    // give 168.
    const int64_t between = 2 * (int64_t(steps) - int64_t(n));
    if (!fitsFeedSteps(between))
        return false;
    if (!setReg02Bit3(1) || !setFeedSteps(static_cast<uint32_t>(between)))
        return false;
    // Enabling and triggering come last, after direction, table and count are in place.
    return setMotorEnable(1) && triggerStart();
}

bool moveMotorStep(uint32_t steps, uint8_t direction, uint32_t stepType, float speed)
{
    if (steps == 0 || stepType == 0 || !(speed > 0.0f))
        return false;
    const SlopeTable& profile = slopeTableForSpeed(speed);
    const int64_t microsteps = int64_t(stepType) * int64_t(steps);
    // A move too short for the ramps up and down to the full speed ramps
    // only up to the profile's speed at half the move (the last entry at
    // most). Work out which before anything is written.
    const uint32_t fullLength = accelTableLength(profile.entries, profile.entryCount, speed);
    // The move is short when its microsteps cannot hold a ramp up and down at full speed. Steps 10
    // and step type 4 give 40, short against a 32-entry table.
    const bool shortMove = microsteps - 2 * int64_t(fullLength) <= 0;
    float shortSpeed = speed;
    if (shortMove) {
        // The short ramp aims at the profile entry near half the move: (9 x 4) / 2 = 18 in that
        // example, capped at the last entry.
        const uint32_t index = std::min<uint32_t>(((steps - 1) * stepType) / 2,
                                                  uint32_t(profile.entryCount - 1));
        shortSpeed = profile.entries[index];
        const uint32_t shortLength =
            accelTableLength(profile.entries, profile.entryCount, shortSpeed);
        if (!fitsFeedSteps(microsteps - 2 * int64_t(shortLength)))
            return false;
    } else if (!fitsFeedSteps(microsteps - 2 * int64_t(fullLength))) {
        return false;
    }

    // The stand-alone bits are set without checking their writes.
    writeRegisterBits(kRegStepTypeSet, 4, 1, 1);
    writeRegisterBits(kRegStepType16, 4, 1, 1);
    if (!setStepTimerScale(1) || !setMotorDirection(direction))
        return false;
    uint32_t n = 0;
    if (!loadFeedSlope(profile.entries, profile.entryCount, stepType, kStepMoveField, &n, speed))
        return false;
    // The full-speed table is loaded first and replaced by the short-speed table when it leaves no
    // room; the pre-check already ensured that the short one fits.
    if (microsteps - 2 * int64_t(n) <= 0) {
        if (!loadFeedSlope(profile.entries, profile.entryCount, stepType, kStepMoveField, &n,
                           shortSpeed))
            return false;
    }
    const int64_t between = microsteps - 2 * int64_t(n);
    if (!fitsFeedSteps(between))
        return false;
    if (!setReg02Bit3(1) || !setFeedSteps(static_cast<uint32_t>(between)))
        return false;
    return setMotorEnable(1) && triggerStart();
}

bool pollMotorIdle()
{
    uint8_t status = 0;
    if (!readRegister(kRegMotorStatus, &status))
        return false;
    // An idle motor answers at once, without waiting.
    if ((status & 0x01) == 0)
        return true;
    EngineClock& clock = engineClock();
    const uint64_t start = clock.nowMs();
    const uint64_t limit = hardwareWaitLimitMs(kMotorIdleTimeoutMs);
    for (;;) {
        pollPause();
        // The limit is tested before each re-read, so no status is read once time has run out; any
        // failed read also answers false.
        if (clock.nowMs() - start >= limit)
            return false;
        if (!readRegister(kRegMotorStatus, &status))
            return false;
        if ((status & 0x01) == 0)
            return true;
    }
}
