// The engine's hardware interface: the entries through which the scan
// session and the calibration reach the KT6581. Each entry forwards to the
// code that does the work, or reads one status bit itself; none keeps state.
//
// Results: true for success, false for failure. The two line reads answer
// kLinesOk, kLinesFailed or kFeederPageEnd.
#pragma once

#include <cstddef>
#include <cstdint>

struct ScanParameterRecord;

constexpr int kLinesFailed = 0;
constexpr int kLinesOk = 1;
constexpr int kFeederPageEnd = 255;

bool openScanner(uint16_t vendorId, uint16_t productId);
bool closeScanner();
bool initScanner();
bool initScannerForDpi(uint32_t dpi);
bool initScannerForDpiXY(uint32_t xDpi, uint32_t yDpi);
bool driverNoOp();
bool driverNoOp2();
bool driverNoOp3();
bool driverNoOp4();

bool setupScan(const ScanParameterRecord* record);
bool startScan();
// Read lineCount raw lines of lineBytes bytes each into buffer, which holds
// capacity bytes, in one transfer. lineBytes is the raw line length the
// caller expects (its session block's rawLineBytes); the read is refused
// (kLinesFailed, nothing read) when it differs from the line length of the
// programmed scan, when lineCount <= 0, or when the lines do not fit in
// capacity. readLinesReordered then puts each line's sensor segments in
// image order; a line that cannot be reordered fails the read.
int readLinesReordered(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes);
int readLines(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes);
bool endScan();

bool setAfeGain(uint16_t gain0, uint16_t gain1, uint16_t gain2);
bool setAfeOffset(uint16_t offset0, uint16_t offset1, uint16_t offset2);

// direction: 0 toward the home position, 1 away from it.
bool moveMotor(uint32_t steps, uint8_t direction, float speed);
bool moveMotorStepType(uint32_t steps, uint8_t direction, uint32_t stepType, float speed);
bool getMotorBusy(int* busy);
bool getHomeSensor(int* home);
bool waitMotorIdle();

bool getLampState(int lamp, int* on);
bool setLampPower(int lamp, int on);
bool switchLamp(uint8_t on);

bool setLampTimerValue(int32_t value);
bool setDutyCycle(int32_t value);
bool probeFeederSensor(int* out);
bool getFeederState(int* out);
bool ejectFeederSheet(uint32_t steps);
bool checkReg100Bit3(int* out);
