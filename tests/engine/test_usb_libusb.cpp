// The libusb backend, on whatever machine runs the tests: it needs no
// hardware and never waits on a device.
#include "protocol.h"
#include "usb_host.h"
#include "usb_sim_bus.h"
#include "usb_transport.h"

#include <gtest/gtest.h>

namespace {

class LibusbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        usbCloseDevice(&gUsbDevice);
        usbsim::SimBus::instance().clear();
        ASSERT_EQ(kusb::activeBackend(), kusb::Backend::Libusb);
    }
    void TearDown() override { usbCloseDevice(&gUsbDevice); }

    // How many KT6581s libusb sees; -1 when libusb cannot start here.
    int attachedScanners()
    {
        kusb::MasterPort port;
        if (kusb::IOMasterPort(port) != kusb::kIOReturnSuccess)
            return -1;
        auto match = kusb::IOServiceMatching("IOUSBDevice");
        match->setNumber("idVendor", {kusb::Number::Type::SInt16, int16_t(kScannerVendorID)});
        match->setNumber("idProduct", {kusb::Number::Type::SInt16, int16_t(kScannerProductID)});
        std::unique_ptr<kusb::ServiceIterator> it;
        if (kusb::IOServiceGetMatchingServices(port, std::move(match), it) != kusb::kIOReturnSuccess)
            return -1;
        int n = 0;
        while (kusb::IOIteratorNext(*it))
            ++n;
        return n;
    }

    void expectNothingHeld()
    {
        EXPECT_EQ(gUsbDevice.isOpen, 0);
        EXPECT_FALSE(gUsbDevice.deviceInterface);
        EXPECT_FALSE(gUsbDevice.interfaceInterface);
        EXPECT_FALSE(gUsbDevice.masterPort);
        EXPECT_FALSE(gUsbDevice.deviceIterator);
    }
};

TEST_F(LibusbTest, WithoutAScannerTheOpenAnswersFalse)
{
    int scanners = attachedScanners();
    if (scanners > 0)
        GTEST_SKIP() << "a KT6581 is attached to this machine";
    // Either libusb sees the host's devices and none is a KT6581, or it
    // cannot start here: both end in a plain false.
    EXPECT_FALSE(openDeviceLink(kScannerVendorID, kScannerProductID));
    expectNothingHeld();
    uint8_t b = 0;
    EXPECT_FALSE(readRegister(0x01, &b));
    EXPECT_TRUE(closeDeviceLink());
}

TEST_F(LibusbTest, ALibusbThatCannotStartAnswersFalse)
{
    kusb::testing::failNextLibusbInit();
    EXPECT_FALSE(usbOpenDevice(&gUsbDevice, kScannerVendorID, kScannerProductID));
    expectNothingHeld();
    kusb::MasterPort port;
    kusb::testing::failNextLibusbInit();
    EXPECT_NE(kusb::IOMasterPort(port), kusb::kIOReturnSuccess);
    EXPECT_FALSE(port);
}

TEST_F(LibusbTest, SearchForNoSuchDeviceFindsNone)
{
    kusb::MasterPort port;
    if (kusb::IOMasterPort(port) != kusb::kIOReturnSuccess)
        GTEST_SKIP() << "libusb cannot start here";
    // Vendor id 0 is reserved: no device reports it.
    auto match = kusb::IOServiceMatching("IOUSBDevice");
    match->setNumber("idVendor", {kusb::Number::Type::SInt16, 0});
    match->setNumber("idProduct", {kusb::Number::Type::SInt16, 0});
    std::unique_ptr<kusb::ServiceIterator> it;
    ASSERT_EQ(kusb::IOServiceGetMatchingServices(port, std::move(match), it),
              kusb::kIOReturnSuccess);
    EXPECT_FALSE(kusb::IOIteratorNext(*it));
}

} // namespace
