// The hardware side of a scan session: the home check before a scan, the
// scan start (open, initialise, calibrate, lamp, gamma, the final scan
// registers, start), the cancel, and the finish (stop the worker, close the
// spool, end the scan, park the carriage, reset the scan bits, close).
//
// The interface entries among them (checkHomePosition, calibrateAndStartScan,
// finishScan, cancelScan, readStatusByte, runFeedCycle) are declared in
// kt6581.h.
#pragma once

#include "resolution_class.h"
#include "session.h"

#include <cstdint>

struct ScanParameterRecord;

// Whether the scan programming is defined for the horizontal resolution:
// 200, 300, 600, 1200 and 2400 dpi.
bool isProgrammableXDpi(uint64_t xDpi);

// The scan-parameter record of the final scan for a session block. False
// when the block's horizontal resolution is not programmable or its vertical
// resolution is 0.
bool fillScanRecord(uint8_t noMotor, uint8_t reg02Bit5, uint8_t reg01Bit5,
                    const SessionParameterBlock& block, ScanParameterRecord* record);

// Programs the final scan from a copy of the session block: the record, the
// resolution-class bits, the AFE gains and offsets, registers 0x3B and 0x3C.
bool setupScanRegisters(uint8_t noMotor, uint8_t reg02Bit5, uint8_t reg01Bit5,
                        SessionParameterBlock block);

// Brings the carriage home when it is away (the scanner must be open).
bool moveCarriageHome();

// Starts the move back home when the carriage is away and the motor idle;
// does not wait for it.
void parkCarriage();

// Uploads a gamma curve and answers whether it succeeded.
bool tryUploadGamma(int32_t gammaTimes10);

// A motor move followed, when it started, by the wait for the motor.
bool moveAndWait(uint32_t steps, uint8_t direction, float speed);
bool moveStepTypeAndWait(uint32_t steps, uint8_t direction, uint32_t stepType, float speed);

// Stops the worker, then closes the spool.
bool stopWorkerAndCloseSpool();

// Answers true.
bool scanControlNoOp();

// Carriage moves of the session: back home and the park after a scan.
inline constexpr uint32_t kHomeMoveSteps = 12000;
inline constexpr uint32_t kHomeMoveStepType = 4;
inline constexpr float kHomeMoveSpeed = 1900.0f;
