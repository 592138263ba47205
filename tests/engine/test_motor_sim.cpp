// The stand-alone moves on the simulated KT6581: the carriage goes where
// the moves send it and comes home.
#include "motor.h"

#include "chip_init.h"
#include "engine_clock.h"
#include "kt6581_sim.h"
#include "protocol.h"
#include "usb_sim_bus.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class MotorOnSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        dev_ = ktsim::makeKt6581(clock_);
        attached_ = std::make_unique<usbsim::ScopedSimDevice>(dev_);
        ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
        ASSERT_TRUE(initChipDefault());
    }
    void TearDown() override
    {
        closeDeviceLink();
        attached_.reset();
    }

    bool homeSensor()
    {
        uint8_t status = 0;
        EXPECT_TRUE(readRegister(0x101, &status));
        return (status & 0x08) != 0;
    }

    VirtualClock clock_;
    ScopedEngineClock scoped_{clock_};
    std::shared_ptr<ktsim::Kt6581Device> dev_;
    std::unique_ptr<usbsim::ScopedSimDevice> attached_;
};

TEST_F(MotorOnSimulator, CalibrationMoveThenParkingComesHome)
{
    ASSERT_DOUBLE_EQ(dev_->carriageSteps(), 0.0);
    EXPECT_TRUE(homeSensor());

    // The calibration move: 120 full steps away from home.
    ASSERT_TRUE(moveMotorFeed(120, 1, 800.0f));
    EXPECT_TRUE(pollMotorIdle());
    EXPECT_DOUBLE_EQ(dev_->carriageSteps(), 120.0);
    EXPECT_FALSE(homeSensor());
    EXPECT_TRUE(dev_->tableCopiesIdentical(false));

    // Parking: up to 12000 full steps toward home, which stops the carriage.
    ASSERT_TRUE(moveMotorStep(12000, 0, 4, 1900.0f));
    EXPECT_TRUE(pollMotorIdle());
    EXPECT_DOUBLE_EQ(dev_->carriageSteps(), 0.0);
    EXPECT_TRUE(homeSensor());
    EXPECT_TRUE(dev_->tableCopiesIdentical(false));
    EXPECT_TRUE(dev_->allWritesInBounds());
}

TEST_F(MotorOnSimulator, ShortAndRefusedMovesLeaveTheCarriageWhereItShould)
{
    // A step move shorter than its ramps runs on the shortened ramp.
    ASSERT_TRUE(moveMotorStep(20, 1, 4, 1900.0f));
    EXPECT_TRUE(pollMotorIdle());
    EXPECT_DOUBLE_EQ(dev_->carriageSteps(), 20.0);

    // A feed move shorter than its ramps is refused: the carriage stays
    // instead of running a masked count of about a million microsteps.
    EXPECT_FALSE(moveMotorFeed(10, 1, 800.0f));
    EXPECT_TRUE(pollMotorIdle());
    EXPECT_DOUBLE_EQ(dev_->carriageSteps(), 20.0);
}

} // namespace
