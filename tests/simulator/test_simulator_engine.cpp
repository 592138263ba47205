// The engine against the simulated KT6581 on the simulated bus: the
// simulator's view of what the engine's initialisation, moves and uploads
// did to the chip. The engine must keep the protocol (no violation), and its
// moves must take the carriage where the calibration and parking need it.
#include <gtest/gtest.h>

#include <cstring>

#include "chip_init.h"
#include "engine_clock.h"
#include "kt6581_sim.h"
#include "lamp_control.h"
#include "motor.h"
#include "protocol.h"
#include "shading_gamma.h"
#include "usb_sim_bus.h"

namespace {

class SimEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
        gChipState = ChipState{};
        gBaseDpi = 2400;
        ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
    }
    void TearDown() override
    {
        closeDeviceLink();
        std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
        gChipState = ChipState{};
        gBaseDpi = 1200;
    }

    VirtualClock clock;
    ScopedEngineClock useClock{clock};
    std::shared_ptr<ktsim::Kt6581Device> dev = ktsim::makeKt6581(clock);
    usbsim::ScopedSimDevice attached{dev};
};

TEST_F(SimEngine, InitialisationLeavesTheChipConfigured)
{
    ASSERT_TRUE(initChipForDpiXY(600, 600));
    EXPECT_EQ(dev->protocolViolations(), 0u) << testing::PrintToString(dev->violationNotes());
    EXPECT_EQ(dev->chip().clockCodes().at(16), 0x0D);
    EXPECT_EQ(dev->chip().clockCodes().at(19), 0x0D);
    EXPECT_DOUBLE_EQ(dev->chip().tickUs(), 0.25);
    const uint16_t afe[8] = {0x68, 0x08, 0x2F, 0x2F, 0x2F, 0, 0, 0};
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(dev->afeRegister(n), afe[n]) << n;
    EXPECT_EQ(dev->reg(0x32), 0x69);
    // Linear gamma in all three tables.
    for (uint32_t a : {0x01000000u, 0x01000200u, 0x01000400u}) {
        std::vector<uint16_t> g = dev->memoryWords(a, 256);
        EXPECT_EQ(g[0], 256);
        EXPECT_EQ(g[254], 65280);
        EXPECT_EQ(g[255], 65535);
    }
    EXPECT_TRUE(dev->allWritesInBounds());
    EXPECT_EQ(dev->refusedHeaders(), 0u);
}

TEST_F(SimEngine, CalibrationMoveAndParking)
{
    ASSERT_TRUE(initChipDefault());
    ASSERT_TRUE(moveMotorFeed(120, 1, 800.0f));
    EXPECT_EQ(dev->reg(0x101) & 1, 1) << "the move runs";
    ASSERT_TRUE(pollMotorIdle());
    EXPECT_DOUBLE_EQ(dev->carriageSteps(), 120.0);
    EXPECT_TRUE(dev->tableCopiesIdentical(false));
    ASSERT_FALSE(dev->chip().moves().empty());
    EXPECT_EQ(dev->chip().moves().back().microsteps, 240u);

    ASSERT_TRUE(moveMotorStep(12000, 0, 4, 1900.0f));
    EXPECT_EQ(dev->chip().moves().back().microsteps, 48000u);
    EXPECT_EQ(dev->chip().moves().back().stepType, 4);
    EXPECT_TRUE(dev->chip().moves().back().towardHome);
    ASSERT_TRUE(pollMotorIdle());
    EXPECT_DOUBLE_EQ(dev->carriageSteps(), 0.0);
    EXPECT_EQ(dev->reg(0x101) & 0x08, 0x08) << "home sensor";
    EXPECT_EQ(dev->protocolViolations(), 0u) << testing::PrintToString(dev->violationNotes());
}

TEST_F(SimEngine, ChipKeepsItsStateAcrossTheEnginesCloseAndReopen)
{
    ASSERT_TRUE(initChipDefault());
    ASSERT_TRUE(setLampBit4(1));
    ASSERT_TRUE(moveMotorFeed(120, 1, 800.0f));
    closeDeviceLink();  // resets the device while the motor runs
    ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
    ASSERT_TRUE(pollMotorIdle());
    EXPECT_DOUBLE_EQ(dev->carriageSteps(), 120.0);
    EXPECT_TRUE(dev->lampOn());
    EXPECT_GE(dev->resets(), 1u);
}

TEST_F(SimEngine, ShadingAndGammaUploadsLandInTheirAreas)
{
    gBaseDpi = 2400;
    ASSERT_TRUE(initChipForDpiXY(600, 600));
    std::vector<uint16_t> white(7776, 40000), dark(7776, 1000);
    ASSERT_TRUE(uploadShadingColour(white.data(), white.data(), white.data(), dark.data(), dark.data(),
                                    dark.data(), 7776, 6));
    ASSERT_TRUE(uploadGamma(16));
    EXPECT_TRUE(dev->allWritesInBounds());
    EXPECT_EQ(dev->refusedHeaders(), 0u);
    // Pixel 0's entry at words 12-13 of each area.
    for (uint32_t a : {0x10014000u, 0x10034000u, 0x10054000u}) {
        std::vector<uint16_t> w = dev->memoryWords(a, 14);
        EXPECT_EQ(w[12], 1000);
        EXPECT_EQ(w[13], uint16_t(16384ull * 61440 / 39000));
    }
    EXPECT_EQ(dev->memoryWords(0x01000000, 1)[0], 2048);
    EXPECT_EQ(dev->protocolViolations(), 0u);
}

} // namespace

#include "calibration.h"
#include "driver.h"
#include "session.h"

namespace {

// The engine's whole calibration keeps the protocol: every command
// acknowledged, every header acknowledged before its bulk transfer, no read
// past the scan's data, no upload out of bounds.
TEST_F(SimEngine, CalibrationKeepsTheProtocol)
{
    closeDeviceLink();
    for (uint64_t dpi : {300u, 600u}) {
        SCOPED_TRACE(dpi);
        ASSERT_TRUE(setScanParameters(0, dpi, dpi, 0, 0, 64, 64, 16, 0));
        gBaseDpi = dpi <= 300 ? 1200 : 2400;
        gMotorStepType = 8;
        ASSERT_TRUE(openScanner(kScannerVendorID, kScannerProductID));
        ASSERT_TRUE(initScannerForDpiXY(uint32_t(dpi), uint32_t(dpi)));
        testing::internal::CaptureStdout();
        bool ok = runCalibration();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok) << printed;
        EXPECT_EQ(dev->protocolViolations(), 0u) << testing::PrintToString(dev->violationNotes());
        EXPECT_EQ(dev->refusedHeaders(), 0u);
        EXPECT_EQ(dev->chip().counters().refusedScans, 0u);
        EXPECT_EQ(dev->chip().counters().ignoredTriggers, 0u);
        EXPECT_TRUE(dev->allWritesInBounds());
        for (const auto& t : dev->trace())
            if (t.status != usbsim::TransferStatus::Ok || t.note.rfind("refused", 0) == 0 ||
                t.note == "ack refused")
                ADD_FAILURE() << "#" << t.index << " " << t.note;
        closeScanner();
        dev->clearTrace();
    }
}

} // namespace

#include "scan_control.h"
#include "scan_program.h"
#include "line_read.h"

namespace {

// The line geometry the chip derives from the registers the engine wrote
// agrees with the engine's own raw line length and the session's, for every
// band and image type; and a scan started on it delivers exactly that.
TEST_F(SimEngine, DerivedLineGeometryAgreesWithTheEngine)
{
    for (uint64_t dpi : {200u, 300u, 600u, 1200u, 2400u})
        for (uint64_t type : {0u, 1u, 3u, 4u}) {
            SCOPED_TRACE(testing::Message() << dpi << " dpi, type " << type);
            ASSERT_TRUE(setScanParameters(type, dpi, dpi, 0, 0, 64, 3, 16, 0));
            gBaseDpi = dpi <= 300 ? 1200 : 2400;
            gMotorStepType = 8;
            ASSERT_TRUE(initChipForDpiXY(int32_t(dpi), int32_t(dpi)));
            ASSERT_TRUE(setupScanRegisters(0, 0, 1, gSession));
            ktsim::ScanGeometry g = dev->scanGeometry();
            ASSERT_TRUE(g.valid) << g.problem;
            EXPECT_EQ(g.rawLineBytes, gRawLineBytes);
            EXPECT_EQ(uint64_t(g.rawLineBytes), gSession.rawLineBytes);
            EXPECT_EQ(uint64_t(g.pixelsPerSegment), gSession.pixelsPerSegment);
            EXPECT_EQ(g.lines, 3u);
            EXPECT_NEAR(g.xDpi, double(dpi), 1e-9);
            EXPECT_EQ(g.shading, true);
            ASSERT_TRUE(beginScan());
            std::vector<uint8_t> buf(3 * size_t(gRawLineBytes));
            EXPECT_EQ(readRawLines(buf.data(), buf.size(), 3, gRawLineBytes), kLinesOk);
            EXPECT_EQ(readRawLines(buf.data(), buf.size(), 1, gRawLineBytes), kLinesFailed)
                << "no fourth line";
            ASSERT_TRUE(stopScan());
            ASSERT_TRUE(pollMotorIdle());
        }
    EXPECT_EQ(dev->protocolViolations(), 0u) << testing::PrintToString(dev->violationNotes());
}

} // namespace
