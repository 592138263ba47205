// Motor control: step types, the step-timer multiplier, the acceleration
// tables that the chip steps the motor from, the fast-feed distance, the
// timing values that tie the motor to the line period, stand-alone moves
// and the wait for the motor to stop.
//
// The chip moves the carriage by itself from tables of 16-bit step-timer
// counts held in its memory (one count per microstep, ramping from
// standstill up to the target speed). This module builds those tables from
// two fixed speed profiles, uploads them (three copies of the scan table,
// two of the feed table) and programs the motor registers around them.
//
// Units: a speed is in motor full steps per second; a step type is the
// number of microsteps per full step (1, 2, 4, 8 or 16); a count is the
// number of step-timer ticks (ChipState::tickUs microseconds each) that the
// chip waits per microstep, divided by the step-timer multiplier in force:
//     count = 1,000,000 / speed / tickUs / stepTimerMultiplier / stepType
// computed in 32-bit float in exactly that order.
//
// Every operation answers true for success and false for failure, stops at
// its first failed write (what was written before stays written) and logs
// nothing. All of them run on the thread that drives the scanner.
#pragma once

#include <cstdint>
#include <vector>

// A speed profile: a strictly increasing table of whole numbers of full
// steps per second; entry i is the speed of microstep i of the ramp.
struct SlopeTable {
    int32_t entryCount;
    const float* entries;
};

// The two profiles: 1000 entries from 15 to 9019 full steps per second, and
// 510 entries from 5 to 2096.
extern const SlopeTable kFastSlopeTable;  // 1000 entries
extern const SlopeTable kSlowSlopeTable;  // 510 entries

// Targets above this speed take the 1000-entry profile, the others the
// 510-entry one (whose last entry, 2096, lies above all of them).
constexpr float kSlowSlopeMaxSpeed = 2095.0f;

// The profile for a target speed: kFastSlopeTable above 2095, else
// kSlowSlopeTable.
const SlopeTable& slopeTableForSpeed(float speed);

// --- One-register setters ---------------------------------------------------

// Register 0x0F := 0xFF: starts a programmed scan or move.
bool triggerStart();
// Register 0x02 bit 4 := value.
bool setMotorEnable(uint8_t value);
// Register 0x02 bit 2 := 1 when direction is 0 (toward home), else 0.
bool setMotorDirection(uint8_t direction);
// Register 0x02 bit 3 := value (fast feed: the move runs on the feed table
// for the microsteps in registers 0x3D-0x3F).
bool setReg02Bit3(uint8_t value);
// Registers 0x3D-0x3F := count AND 0xFFFFF: microsteps at constant speed
// between the ramps.
bool setFeedSteps(uint32_t count);

// Step types: register 0x38 bit 5 := 1; register 0x37 bit 5 and the step
// type's code in register 0xA0 (scan: bits 0-2, feed: bits 3-5). Codes:
// 1 -> 0, 2 -> 1, 4 -> 2, 8 -> 3, 16 -> 3 with register 0x37 bit 5 := 1
// (0 for the others), anything else -> 1 with register 0x37 left alone.
// Records the value in ChipState::scanStepType / feedStepType whatever it
// is.
bool setScanStepType(uint32_t stepType);
bool setFeedStepType(uint32_t stepType);

// Register 0x3B / 0x3C: bits 6-7 := a, 4-5 := b, 2-3 := c, 0-1 := d; a field
// given as -1 keeps its value from the shadow; any other value outside 0-3
// answers false and writes nothing. One register write.
bool setRegister3BFields(int32_t a, int32_t b, int32_t c, int32_t d);
bool setRegister3CFields(int32_t a, int32_t b, int32_t c, int32_t d);

// --- Step-timer multiplier ----------------------------------------------------

// Records multiplier m in ChipState::stepTimerMultiplier and writes its code
// into register 0x1C bits 0-2 (2 -> 1, 4 -> 2, 8 -> 3, 16 -> 4, 32 -> 5,
// 1 -> 0). The chip knows no other multiplier: any other m answers false and
// changes nothing.
bool setStepTimerScale(uint8_t multiplier);

// Picks the smallest multiplier (1, 2, 4, 8, 16, 32) that brings a full step
// of `ticks` step-timer ticks into 16 bits, and sets it. A full step of
// 32 x 65536 ticks or more cannot be timed: answers false and leaves the
// multiplier as it was.
bool chooseStepTimerScale(uint32_t ticks);

// --- Acceleration tables -----------------------------------------------------

// Uploads a finished table: the 2 x entryCount bytes (16-bit little-endian
// counts) to each copy's area, each followed by its length register
// (scan: 0xA4:0xA5, 0xAA:0xAB, 0xAC:0xAD; feed: 0xAE:0xAF, 0xB0:0xB1).
// entryCount must be 1 to gMaxTableEntries.
bool writeScanSlopeTables(const uint16_t* counts, uint32_t entryCount);
bool writeFeedSlopeTables(const uint16_t* counts, uint32_t entryCount);

// Builds the acceleration table for target speed `targetSpeed` from the
// profile (`profile`, `profileLength` entries) with step type `stepType`,
// and uploads it: the counts of every profile entry below the target
// (65535 at most), then the target's count repeated up to a multiple of
// gTableLengthMultiple entries, at most gMaxTableEntries in all.
// *entryCount receives the table's length.
//
// loadScanSlope refuses a target above the profile's last entry before
// writing anything, clears registers 0x3B and 0x3C, and records
// ChipState::scanAccelSum and scanFinalCount; `unused` is not read.
// loadFeedSlope first writes `field` into register 0x3B bits 6-7 and 4-5
// (-1 keeps them), then clears registers 0x3B and 0x3C.
// Counts are limited to 65535 (the target's too: a slower target than 16
// bits can time runs at the slowest count rather than wrapping into a fast
// one). A target speed that is not above 0 answers false before writing.
bool loadScanSlope(const float* profile, int32_t profileLength, uint32_t stepType,
                   int32_t unused, uint32_t* entryCount, float targetSpeed);
bool loadFeedSlope(const float* profile, int32_t profileLength, uint32_t stepType,
                   int32_t field, uint32_t* entryCount, float targetSpeed);

// Records ChipState::scanAccelSum (the multiplier in force times the sum of
// all counts, in unsigned 32-bit arithmetic) and scanFinalCount (the
// multiplier times the last count) for a scan table, without uploading it;
// loadScanSlope does the same for the table it loads. False, nothing
// recorded, for no counts.
bool recordScanAccel(const uint16_t* counts, uint32_t entryCount);

// Builds the counts of an acceleration table without uploading it (the
// table that loadScanSlope and loadFeedSlope upload), with the given
// multiplier and tick. Empty when the arguments cannot give a table (no
// profile, a target speed not above 0, a zero step type, multiplier or tick).
std::vector<uint16_t> buildAccelTable(const float* profile, int32_t profileLength,
                                      uint32_t stepType, float targetSpeed,
                                      uint8_t multiplier, float tickUs);

// The length of that table: the profile entries below the target, plus one,
// padded to a multiple of gTableLengthMultiple, at most gMaxTableEntries.
uint32_t accelTableLength(const float* profile, int32_t profileLength, float targetSpeed);

// --- Travel and timing ---------------------------------------------------------

// Programs the travel of `fullSteps` full steps before the first line of a
// scan: the scan ramp, one full step and, when there is room, a fast feed
// at the feed speed (register 0x02 bit 3 := 1) with its ramps; otherwise the
// rest of the travel at scan speed (bit 3 := 0); a shorter travel than the
// scan ramp runs none. Reads the table lengths that the two table loads left
// in the shadow, so it must follow them. False when no step types are set,
// or when the travel's microsteps do not fit the 20-bit count.
bool setFeedDistance(int32_t fullSteps);

// Registers 0xB2-0xB4 and 0xB5-0xB7 from the scan table (scanAccelSum,
// scanFinalCount) and the line period (register 0x0C bits 0-3 and
// gLineTicks): the time of the whole scan ramp plus k - 1 microsteps at the
// final count (k = 240, then the travel's microsteps), taken as a position
// within the line period. Must follow setFeedDistance. Answers false without
// writing when the line period is 0 (no scan programmed yet).
bool setFeedLengths();

// Registers 0xB2-0xB4 := first, then (when that succeeded) 0xB5-0xB7 :=
// second, 24 bits each.
bool writeFeedLengthRegs(int32_t first, int32_t second);

// --- Stand-alone moves -----------------------------------------------------------

// Moves the carriage `steps` full steps (direction 0 toward home, 1 away from
// it) at `speed` full steps per second with step type 2 on the feed table.
// The move runs on in the chip; wait for it with pollMotorIdle(). A move too
// short for its ramps up and down, or whose microsteps between the ramps do
// not fit the 20-bit count, answers false and sends nothing.
bool moveMotorFeed(uint32_t steps, uint8_t direction, float speed);

// The same with step type `stepType`; a move too short for the full ramps
// runs on a shortened ramp (the profile's speed at half the move, its last
// entry at most). A move of 0 steps or step type 0, one too short even for
// the shortened ramp, or one beyond the 20-bit count answers false and sends
// nothing.
bool moveMotorStep(uint32_t steps, uint8_t direction, uint32_t stepType, float speed);

// Waits until the motor is idle (register 0x101 bit 0 clear): true at once
// when it is; false on a failed read, or when it still runs 60 s after the
// first read (on the engine clock). It pauses kPollPauseMs between polls.
bool pollMotorIdle();

// How long pollMotorIdle waits for a running motor, in milliseconds (a
// test's cap, hardwareWaitLimitMs in protocol.h, may shorten it).
constexpr uint64_t kMotorIdleTimeoutMs = 60000;
