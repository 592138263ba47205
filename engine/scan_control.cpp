#include "scan_control.h"

#include "resolution_class.h"

#include "calibration.h"
#include "colour_correction.h"
#include "driver.h"
#include "engine_clock.h"
#include "line_reader.h"
#include "motor.h"
#include "protocol.h"
#include "scan_program.h"
#include "shading_gamma.h"
#include "spool.h"

#include <algorithm>
#include <array>

namespace {

bool openTheScanner()
{
    return openScanner(kScannerVendorID, kScannerProductID);
}

// The scan bits that a finished or abandoned session leaves: scan running
// (0x3A bit 2) cleared, 0x35 bit 1 set, 0x32 bit 1 cleared. Answers are not
// examined by the callers.
void resetScanBits()
{
    writeRegisterBits(0x3A, 2, 1, 0);
    writeRegisterBits(0x35, 1, 1, 1);
    writeRegisterBits(0x32, 1, 1, 0);
}

// Base resolution of the chip set-up for a scan's horizontal resolution.
uint32_t baseDpiFor(uint64_t xDpi)
{
    return xDpi <= 300 ? 1200 : 2400;
}

// Motor step type of the final scan.
uint32_t scanStepTypeFor(uint64_t xDpi, uint64_t yDpi)
{
    if (xDpi <= 300)
        return 4;
    if (xDpi <= 600)
        return 8;
    if (xDpi <= 1200)
        return (yDpi > 600 && yDpi <= 1200) ? 2 : 8;
    return 8;
}

} // namespace

bool isProgrammableXDpi(uint64_t xDpi)
{
    return xDpi == 200 || xDpi == 300 || xDpi == 600 || xDpi == 1200 || xDpi == 2400;
}

bool fillScanRecord(uint8_t noMotor, uint8_t reg02Bit5, uint8_t reg01Bit5,
                    const SessionParameterBlock& block, ScanParameterRecord* record)
{
    if (!record || !isProgrammableXDpi(block.scanXDpi) || block.scanYDpi == 0)
        return false;

    // Travel from the home position to the top of the scan area, in
    // 1/base-dpi inch, by horizontal resolution.
    uint32_t base;
    uint64_t k;
    if (block.scanXDpi >= 2400) {
        base = 580;
        k = 2400;
    } else if (block.scanXDpi >= 1200) {
        base = 820;
        k = 2400;
    } else if (block.scanXDpi >= 600) {
        base = 860;
        k = 2400;
    } else {
        base = 470;
        k = 1200;
    }
    // The window's top, yOrigin lines at scanYDpi, in 1/k inch: worked out
    // exactly, so that an origin of whole units keeps every one of them
    // (in single precision 126 / 600 x 2400 falls just short of 504, and a
    // cut would move the window one motor step up the page).
    const uint64_t travel = block.yOrigin > UINT64_MAX / k
                                ? UINT64_MAX
                                : block.yOrigin * k / block.scanYDpi;

    ScanParameterRecord r{};
    r.xStart = 0;
    r.yStart = base + uint32_t(std::min<uint64_t>(travel, UINT32_MAX - base));
    r.pixelsPerSegment = int32_t(block.pixelsPerSegment);
    r.lineCount = uint32_t(block.totalLines);
    r.xDpi = uint16_t(block.scanXDpi);
    r.yDpi = uint16_t(block.scanYDpi);
    r.colourMode = block.colourMode == 0 ? 0 : 1;
    r.monoChannel = 1;
    r.bitsPerSample = uint8_t(block.bitsPerSample);
    r.lineTimeMs = block.lineTimeMs;
    for (int c = 0; c < 3; ++c)
        r.exposureMs[c] = block.exposureMs[c];
    r.pixelDivisor = block.scanXDpi == 2400 ? 1 : block.scanXDpi == 1200 ? 2 : 4;
    r.lineAverage = 0;
    r.reuseSetup = 0;
    r.noMotor = noMotor;
    r.register02Bit5 = reg02Bit5;
    r.register01Bit5 = reg01Bit5;
    r.register02Bit6Select = 0;
    r.reservedByte = 0;
    r.feederMode = 0;
    r.fixedMotorSpeed = 0;
    r.register05Bit3 = 1;
    *record = r;
    return true;
}

bool setupScanRegisters(uint8_t noMotor, uint8_t reg02Bit5, uint8_t reg01Bit5,
                        SessionParameterBlock block)
{
    ScanParameterRecord record;
    if (!fillScanRecord(noMotor, reg02Bit5, reg01Bit5, block, &record))
        return false;
    if (!setupScan(&record))
        return false;
    if (!writeResolutionClassBits(resolutionClassOf(block.scanXDpi)))
        return false;
    if (!setAfeGain(block.afeGain[0], block.afeGain[1], block.afeGain[2]))
        return false;
    if (!setAfeOffset(block.afeOffset[0], block.afeOffset[1], block.afeOffset[2]))
        return false;
    setRegister3BFields(0, 0, 2, 2);
    setRegister3CFields(0, 0, 2, 2);
    return true;
}

bool calibrateAndStartScan(ScanProgressCallback progress)
{
    // A start that fails leaves no pending start behind, so no worker can
    // start on a scan that never ran.
    gStartPending = false;
    gSession.progressCallback = progress;

    // The scan programming is defined for five horizontal resolutions only.
    if (!isProgrammableXDpi(gSession.scanXDpi) || gSession.scanYDpi == 0)
        return false;

    gBaseDpi = baseDpiFor(gSession.xDpi);
    gMotorStepType = 8;
    if (!openTheScanner())
        return false;
    if (!initScannerForDpiXY(uint32_t(gSession.scanXDpi), uint32_t(gSession.scanYDpi)))
        return false;
    if (!writeRegisterBits(0x3A, 2, 1, 1))
        return false;
    if (!runCalibration())
        return false;

    gBaseDpi = baseDpiFor(gSession.xDpi);
    gMotorStepType = scanStepTypeFor(gSession.xDpi, gSession.scanYDpi);
    if (!switchLamp(1))
        return false;
    if (!uploadGamma(int32_t(gSession.gammaTimes10)))
        return false;
    if (!setupScanRegisters(0, 0, 1, gSession))
        return false;
    if (gColourMatchEnabled)
        loadColourMatrix();
    if (!startScan())
        return false;
    gStartPending = true;
    return true;
}

bool cancelScan()
{
    gCancelRequested = true;
    return true;
}

void parkCarriage()
{
    int home = 0;
    int busy = 0;
    if (getHomeSensor(&home) && home == 0 && getMotorBusy(&busy) && busy == 0)
        moveMotorStepType(kHomeMoveSteps, 0, kHomeMoveStepType, kHomeMoveSpeed);
}

bool finishScan()
{
    bool result = stopWorker(gWorker) && closeSpool(gSpool) && endScan();
    if (result) {
        waitMotorIdle();
        parkCarriage();
    }
    gStartPending = false;
    // The next scan starts with no partly used block and a map of its own.
    resetLineReader();

    // The close resets the device; the chip keeps its state (and a running
    // park move) across the reset.
    closeScanner();
    openTheScanner();
    resetScanBits();
    closeScanner();
    return result;
}

bool moveCarriageHome()
{
    int home = 0;
    if (!getHomeSensor(&home))
        return false;
    if (home != 0)
        return true;

    int busy = 0;
    if (!getMotorBusy(&busy))
        return false;
    if (busy == 0) {
        if (!initScanner())
            return false;
        resetScanBits();
        switchLamp(0);
        if (!moveMotorStepType(kHomeMoveSteps, 0, kHomeMoveStepType, kHomeMoveSpeed))
            return false;
        return waitMotorIdle();
    }
    if (busy == 1) {
        resetScanBits();
        return waitMotorIdle();
    }
    return true;
}

bool checkHomePosition()
{
    if (!openTheScanner())
        return false;
    const bool home = moveCarriageHome();
    closeScanner();
    return home;
}

bool readStatusByte(uint8_t* status)
{
    // The status query holds the session lock for its whole call, so it
    // never talks to the scanner while a session runs.
    uint8_t token = 0;
    if (!acquireSessionLock(token))
        return false;
    uint8_t byte = 0;
    bool ok = openDeviceLink(kScannerVendorID, kScannerProductID);
    if (ok) {
        ok = vendorReadRequest(0x8E, 0x21, 1, &byte);
        closeDeviceLink();
    }
    if (status)
        *status = ok ? byte : 0;
    releaseSessionLock(token);
    return ok;
}

bool runFeedCycle(int32_t mode)
{
    if (mode != 1)
        return true;
    gBaseDpi = 1200;
    if (!openTheScanner())
        return false;
    const bool ok = [] {
        if (!initScannerForDpi(1200) || !moveCarriageHome() || !switchLamp(0))
            return false;
        if (!moveMotor(9900, 1, 5200.0f))
            return false;
        waitMotorIdle();
        engineClock().pauseMs(150);
        if (!moveMotor(24000, 0, 5200.0f))
            return false;
        waitMotorIdle();
        return true;
    }();
    closeScanner();
    return ok;
}

bool tryUploadGamma(int32_t gammaTimes10)
{
    return uploadGamma(gammaTimes10);
}

bool moveAndWait(uint32_t steps, uint8_t direction, float speed)
{
    if (!moveMotor(steps, direction, speed))
        return false;
    waitMotorIdle();
    return true;
}

bool moveStepTypeAndWait(uint32_t steps, uint8_t direction, uint32_t stepType, float speed)
{
    if (!moveMotorStepType(steps, direction, stepType, speed))
        return false;
    waitMotorIdle();
    return true;
}

bool stopWorkerAndCloseSpool()
{
    stopWorker(gWorker);
    return closeSpool(gSpool);
}

bool scanControlNoOp()
{
    return true;
}
