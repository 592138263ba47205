/*
 * Gives the scan session and calibration their hardware entries, mostly by forwarding one call to
 * the chip, scan, line-read, motor or lamp code. The motor-busy and home-sensor queries share
 * readStatusBit on register 0x101, lamp queries decide the selected lamp from register 0x03, and
 * switchLamp is built on getLampState and setLampPower.
 */
#include "driver.h"

#include "chip_init.h"
#include "lamp_control.h"
#include "line_read.h"
#include "motor.h"
#include "protocol.h"
#include "scan_program.h"

#include <algorithm>

namespace {

// Reads one bit of register 0x101; the output is untouched on failure.
bool readStatusBit(uint8_t bit, int* out)
{
    uint8_t status = 0;
    // A null out fails before any register read. Example: status 0x09 gives 1 for bit 0 and 1 for
    // bit 3.
    if (!out || !readRegister(0x101, &status))
        return false;
    *out = (status >> bit) & 1;
    return true;
}

} // namespace

bool openScanner(uint16_t vendorId, uint16_t productId)
{
    return chipOpenDevice(vendorId, productId);
}

bool closeScanner()
{
    return chipCloseDevice();
}

bool initScanner()
{
    return initChipDefault();
}

bool initScannerForDpi(uint32_t dpi)
{
    return initChipForDpi(int32_t(dpi));
}

bool initScannerForDpiXY(uint32_t xDpi, uint32_t yDpi)
{
    return initChipForDpiXY(int32_t(xDpi), int32_t(yDpi));
}

bool driverNoOp() { return true; }
bool driverNoOp2() { return true; }
bool driverNoOp3() { return true; }
bool driverNoOp4() { return true; }

bool setupScan(const ScanParameterRecord* record)
{
    return record && programScan(*record);
}

bool startScan()
{
    return beginScan();
}

int readLinesReordered(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes)
{
    return readLinesWithFeeder(buffer, capacity, lineCount, lineBytes);
}

int readLines(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes)
{
    return readRawLines(buffer, capacity, lineCount, lineBytes);
}

bool endScan()
{
    return stopScan();
}

bool setAfeGain(uint16_t gain0, uint16_t gain1, uint16_t gain2)
{
    return writeAfeGain(gain0, gain1, gain2);
}

bool setAfeOffset(uint16_t offset0, uint16_t offset1, uint16_t offset2)
{
    return writeAfeOffset(offset0, offset1, offset2);
}

bool moveMotor(uint32_t steps, uint8_t direction, float speed)
{
    return moveMotorFeed(steps, direction, speed);
}

bool moveMotorStepType(uint32_t steps, uint8_t direction, uint32_t stepType, float speed)
{
    return moveMotorStep(steps, direction, stepType, speed);
}

bool getMotorBusy(int* busy)
{
    return readStatusBit(0, busy);
}

bool getHomeSensor(int* home)
{
    return readStatusBit(3, home);
}

bool waitMotorIdle()
{
    return pollMotorIdle();
}

bool getLampState(int lamp, int* on)
{
    uint8_t reg03 = 0;
    if (!on || !readRegister(0x03, &reg03))
        return false;
    // Bit 0x20 set selects lamp 1, clear selects lamp 0. Only the selected lamp's sensor is read;
    // the other lamp, or any lamp number but 0 and 1, reports 0.
    const bool lamp1Selected = (reg03 & 0x20) != 0;
    if ((lamp == 1 && lamp1Selected) || (lamp == 0 && !lamp1Selected)) {
        uint8_t sensor = 0;
        if (!readLampSensor(&sensor))
            return false;
        *on = sensor;
    } else {
        *on = 0;
    }
    return true;
}

bool setLampPower(int lamp, int on)
{
    // Any value but 1 only clears bit 4, leaving the lamp selection. A lamp number other than 0 or
    // 1 keeps the current selection.
    if (on != 1)
        return setLampBit4(0);
    if (lamp == 0 && !setLampBit5(0))
        return false;
    if (lamp == 1 && !setLampBit5(1))
        return false;
    // The lamp-on bit always rises from 0 to 1.
    return setLampBit4(0) && setLampBit4(1);
}

bool switchLamp(uint8_t on)
{
    int state = 0;
    // Only lamp 0 is checked. A sensor value other than 0 or 1 matches neither branch, so nothing
    // is switched and the answer is true.
    if (!getLampState(0, &state))
        return false;
    if (state == 0 && on != 0)
        return setLampPower(0, 1);
    if (state == 1 && on == 0)
        return setLampPower(0, 0);
    return true;
}

bool setLampTimerValue(int32_t value)
{
    return setLampTimer(value);
}

bool setDutyCycle(int32_t value)
{
    if (value == -1)
        return setReg0ABit4(0);
    if (!setReg0ABit4(1))
        return false;
    // The two registers always sum to 400. For example, 150 writes 150 and 250. Values above 400,
    // and negatives other than -1 after wrapping to uint16_t, are capped at 400.
    const uint16_t d = std::min<uint16_t>(uint16_t(value), 400);
    return writeRegsFAFB(d, uint16_t(400 - d));
}

bool probeFeederSensor(int* out)
{
    if (!out)
        return false;
    *out = 0;
    setReg0ABit5(1);
    setGpioScanState();
    int32_t bit = 0;
    // out becomes 1 when the read fails or bit 7 reads 0. The register and GPIO state are restored
    // either way, and the answer is true.
    if (!(readReg100Bit7(&bit) && bit))
        *out = 1;
    clearGpioScanState();
    setReg0ABit5(0);
    return true;
}

bool getFeederState(int* out)
{
    return getFeederStatus(out);
}

bool ejectFeederSheet(uint32_t steps)
{
    return ejectSheet(steps);
}

bool checkReg100Bit3(int* out)
{
    return out && readReg100Bit3(out);
}
