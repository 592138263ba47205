// The USB layer on the simulated bus, and the engine's USB transport: the
// device search and open, the close with its reset, the transfers and the
// asynchronous family.
#include "protocol.h"
#include "scripted_device.h"
#include "usb_host.h"
#include "usb_sim_bus.h"
#include "usb_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using kttest::Fault;
using kttest::ScriptedDevice;
using usbsim::DeviceDescriptor;
using usbsim::EndpointDescriptor;
using usbsim::OpenResult;
using usbsim::SimBus;

namespace {

// Address 0x81 is IN endpoint 1 and type 2 is bulk, as the pipe test below confirms.
constexpr EndpointDescriptor kBulkIn1{0x81, 2, 512};
constexpr EndpointDescriptor kBulkOut2{0x02, 2, 512};
// Type 3 is interrupt: IN endpoint 3.
constexpr EndpointDescriptor kIntIn3{0x83, 3, 8};

// The scripted device's own descriptor with its endpoint list replaced; by default bulk IN 1, bulk
// OUT 2 and interrupt IN 3.
DeviceDescriptor kt6581(std::vector<EndpointDescriptor> endpoints = {kBulkIn1, kBulkOut2, kIntIn3})
{
    DeviceDescriptor d = ScriptedDevice::kt6581Descriptor();
    d.endpoints = std::move(endpoints);
    return d;
}

std::shared_ptr<ScriptedDevice> makeDevice(DeviceDescriptor d = kt6581(),
                                           OpenResult open = OpenResult::Ok)
{
    auto dev = std::make_shared<ScriptedDevice>(d);
    // Scripts the answer the device gives when it is opened.
    dev->setOpenResult(open);
    return dev;
}

// Every test starts with an empty simulated bus and a closed link.
class UsbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gUsbDevice is a global, so a link left open by an earlier test is closed before the bus
        // is emptied.
        usbCloseDevice(&gUsbDevice);
        SimBus::instance().clear();
    }
    void TearDown() override
    {
        usbCloseDevice(&gUsbDevice);
        SimBus::instance().clear();
    }
    void attach(const std::shared_ptr<ScriptedDevice>& d) { SimBus::instance().attach(d); }
    // Opens by the scanner's vendor and product ids.
    bool open() { return usbOpenDevice(&gUsbDevice, kScannerVendorID, kScannerProductID); }
};

// ---- Open scenarios -----------------------------------------------------------

struct OpenScenario {
    const char* name;
    std::vector<DeviceDescriptor> devices;  // in attach order
    // One scripted open result per device, in attach order.
    std::vector<OpenResult> opens;
    bool ignoreIdsInSearch = false;  // the search lists devices of other ids too
    // Whether the device accepts having its configuration set.
    bool configurationAccepted = true;
    // Expected:
    bool result;
    int chosen;  // index of the device left open, -1 for none
    // Expected opens per device.
    std::vector<int> opensDone;
    // Expected resets per device, counted before the test's own close.
    std::vector<int> resetsDone;
    // Expected bulk pipe numbers; 0 means no pipe of that kind.
    uint8_t bulkIn = 0, bulkOut = 0;
};

DeviceDescriptor withIds(uint16_t vendor, uint16_t product)
{
    DeviceDescriptor d = kt6581();
    d.vendorId = vendor;
    d.productId = product;
    return d;
}

DeviceDescriptor withConfigurations(uint8_t n)
{
    DeviceDescriptor d = kt6581();
    d.numConfigurations = n;
    return d;
}

DeviceDescriptor withInterfaces(uint8_t n)
{
    DeviceDescriptor d = kt6581();
    d.numInterfaces = n;
    return d;
}

// A pipe number is the endpoint's 1-based position in the list, not its address. So iso, bulk IN
// 1, interrupt, bulk OUT 2 gives bulk IN at pipe 2 and bulk OUT at pipe 4. Of two bulk-IN pipes
// the later is kept, and interrupt and isochronous pipes are skipped. ExclusiveAccess on the first
// device stops the search without opening the second. A device with other ids that the search
// still lists is skipped unopened.
const OpenScenario kOpenScenarios[] = {
    {"OneDevice", {kt6581()}, {OpenResult::Ok}, false, true, true, 0, {1}, {0}, 1, 2},
    {"NoDevice", {}, {}, false, true, false, -1, {}, {}, 0, 0},
    {"TwoDevicesTakesTheFirst", {kt6581(), kt6581()}, {OpenResult::Ok, OpenResult::Ok}, false,
     true, true, 0, {1, 0}, {0, 0}, 1, 2},
    {"FirstFailsSecondUsed", {kt6581(), kt6581()}, {OpenResult::Failed, OpenResult::Ok}, false,
     true, true, 1, {0, 1}, {0, 0}, 1, 2},
    {"ExclusiveAccessEndsTheSearch", {kt6581(), kt6581()},
     {OpenResult::ExclusiveAccess, OpenResult::Ok}, false, true, false, -1, {0, 0}, {0, 0}, 0, 0},
    {"BothFail", {kt6581(), kt6581()}, {OpenResult::Failed, OpenResult::Failed}, false, true,
     false, -1, {0, 0}, {0, 0}, 0, 0},
    {"OtherIdsAreNotFound", {withIds(0x2E5A, 0xD012)}, {OpenResult::Ok}, false, true, false, -1,
     {0}, {0}, 0, 0},
    {"VendorMismatchSkipped", {withIds(0x1234, 0xD011), kt6581()},
     {OpenResult::Ok, OpenResult::Ok}, true, true, true, 1, {0, 1}, {0, 0}, 1, 2},
    {"ProductMismatchSkipped", {withIds(0x2E5A, 0x0001), kt6581()},
     {OpenResult::Ok, OpenResult::Ok}, true, true, true, 1, {0, 1}, {0, 0}, 1, 2},
    {"LastEndpointIsBulkIn", {kt6581({kIntIn3, kBulkOut2, kBulkIn1})}, {OpenResult::Ok}, false,
     true, true, 0, {1}, {0}, 3, 2},
    {"LastEndpointIsBulkOut", {kt6581({kBulkIn1, kIntIn3, kBulkOut2})}, {OpenResult::Ok}, false,
     true, true, 0, {1}, {0}, 1, 3},
    {"HigherOfTwoBulkInPipes", {kt6581({kBulkIn1, kBulkOut2, {0x84, 2, 512}})},
     {OpenResult::Ok}, false, true, true, 0, {1}, {0}, 3, 2},
    {"IsochronousAndInterruptIgnored", {kt6581({{0x85, 1, 64}, kBulkIn1, kIntIn3, kBulkOut2})},
     {OpenResult::Ok}, false, true, true, 0, {1}, {0}, 2, 4},
    {"OnlyBulkIn", {kt6581({kBulkIn1})}, {OpenResult::Ok}, false, true, true, 0, {1}, {0}, 1, 0},
    // A failure after the device opened closes it again, with its reset.
    {"NoConfigurations", {withConfigurations(0)}, {OpenResult::Ok}, false, true, false, -1, {1},
     {1}, 0, 0},
    {"ConfigurationRefused", {kt6581()}, {OpenResult::Ok}, false, false, false, -1, {1}, {1}, 0,
     0},
    {"NoInterface", {withInterfaces(0)}, {OpenResult::Ok}, false, true, false, -1, {1}, {1}, 0, 0},
    {"NoEndpoints", {kt6581({})}, {OpenResult::Ok}, false, true, false, -1, {1}, {1}, 0, 0},
};

class OpenScenarios : public UsbTest, public ::testing::WithParamInterface<OpenScenario> {};

TEST_P(OpenScenarios, ResultChosenDeviceAndResets)
{
    const OpenScenario& s = GetParam();
    std::vector<std::shared_ptr<ScriptedDevice>> devices;
    for (size_t i = 0; i < s.devices.size(); ++i) {
        devices.push_back(makeDevice(s.devices[i], s.opens[i]));
        devices.back()->setConfigurationResult(s.configurationAccepted);
        attach(devices.back());
    }
    // Makes the bus list devices of other ids too, so the engine's own id check is exercised.
    SimBus::instance().setMatchingIgnoresIds(s.ignoreIdsInSearch);

    EXPECT_EQ(open(), s.result);
    EXPECT_EQ(gUsbDevice.isOpen, s.result ? 1 : 0);
    EXPECT_EQ(bool(gUsbDevice.deviceInterface), s.result);
    EXPECT_EQ(bool(gUsbDevice.interfaceInterface), s.result);
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]->opens(), s.opensDone[i]) << "device " << i;
        EXPECT_EQ(devices[i]->resets(), s.resetsDone[i]) << "device " << i;
        // A device is left open only when it was chosen.
        EXPECT_EQ(devices[i]->opens() - devices[i]->closes(), int(i) == s.chosen ? 1 : 0)
            << "device " << i;
    }
    if (s.result) {
        // The control pipe is always pipe 0.
        EXPECT_EQ(gUsbDevice.controlPipe, 0);
        EXPECT_EQ(gUsbDevice.bulkInPipe, s.bulkIn);
        EXPECT_EQ(gUsbDevice.bulkOutPipe, s.bulkOut);
    } else {
        // Nothing is held after a failed open.
        EXPECT_FALSE(gUsbDevice.masterPort);
        EXPECT_FALSE(gUsbDevice.deviceIterator);
        EXPECT_FALSE(gUsbDevice.interfaceIterator);
    }
    // Closing resets the chosen device once, and leaves nothing open.
    EXPECT_TRUE(usbCloseDevice(&gUsbDevice));
    for (size_t i = 0; i < devices.size(); ++i) {
        // The reset count grows by one only for the chosen device.
        EXPECT_EQ(devices[i]->resets(), s.resetsDone[i] + (int(i) == s.chosen ? 1 : 0));
        // Every device ends with as many closes as opens.
        EXPECT_EQ(devices[i]->opens(), devices[i]->closes());
    }
}

INSTANTIATE_TEST_SUITE_P(Bus, OpenScenarios, ::testing::ValuesIn(kOpenScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbTest, TheChosenBulkPipesCarryTheTransfers)
{
    // Two bulk-in pipes: the later one (endpoint 0x84) is used.
    auto dev = makeDevice(kt6581({kBulkIn1, kBulkOut2, {0x84, 2, 512}}));
    attach(dev);
    ASSERT_TRUE(open());
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_TRUE(usbBulkRead(&gUsbDevice, buf, 4));
    EXPECT_TRUE(usbBulkWrite(&gUsbDevice, buf, 4));
    // Each transfer went to the chosen pipe's endpoint with all 4 bytes.
    EXPECT_EQ(dev->traceText(), (std::vector<std::string>{"BULK-IN 84 (4)", "BULK-OUT 02 (4)"}));
}

TEST_F(UsbTest, OpenWhileOpenKeepsTheEarlierIds)
{
    auto dev = makeDevice();
    attach(dev);
    ASSERT_TRUE(open());
    // A second open while the link is open answers true without opening the device again, and
    // keeps the first ids.
    EXPECT_TRUE(usbOpenDevice(&gUsbDevice, 0x1111, 0x2222));
    EXPECT_EQ(gUsbDevice.vendorId, kScannerVendorID);
    EXPECT_EQ(gUsbDevice.productId, kScannerProductID);
    EXPECT_EQ(dev->opens(), 1);
}

TEST_F(UsbTest, CloseOfAClosedLinkResetsNothing)
{
    auto dev = makeDevice();
    attach(dev);
    // Closing before any open touches nothing; the device counts only the close after the real
    // open.
    EXPECT_TRUE(usbCloseDevice(&gUsbDevice));
    ASSERT_TRUE(open());
    EXPECT_TRUE(usbCloseDevice(&gUsbDevice));
    EXPECT_TRUE(usbCloseDevice(&gUsbDevice));
    EXPECT_EQ(dev->resets(), 1);
    EXPECT_EQ(dev->closes(), 1);
}

TEST_F(UsbTest, NoDeviceObject)
{
    // Each call refuses a null device pointer.
    EXPECT_FALSE(usbOpenDevice(nullptr, kScannerVendorID, kScannerProductID));
    EXPECT_FALSE(usbCloseDevice(nullptr));
    uint8_t b = 0;
    EXPECT_FALSE(usbControlIn(nullptr, 0x8E, 0x20, 1, &b));
    EXPECT_FALSE(usbControlOut(nullptr, 0x83, 0, 1, &b));
    EXPECT_FALSE(usbBulkRead(nullptr, &b, 1));
    EXPECT_FALSE(usbBulkWrite(nullptr, &b, 1));
}

TEST_F(UsbTest, ANewOpenForgetsBulkPipesItDoesNotFind)
{
    auto full = makeDevice();
    attach(full);
    ASSERT_TRUE(open());
    // The first device has bulk OUT at pipe 2.
    ASSERT_EQ(gUsbDevice.bulkOutPipe, 2);
    usbCloseDevice(&gUsbDevice);
    SimBus::instance().detach(full);

    auto inOnly = makeDevice(kt6581({kIntIn3, kBulkIn1}));
    attach(inOnly);
    ASSERT_TRUE(open());
    // Interrupt IN 3 comes first, so bulk IN sits at pipe 2.
    EXPECT_EQ(gUsbDevice.bulkInPipe, 2);
    // The new open clears the earlier bulk-OUT pipe instead of keeping the stale 2, so the write
    // below fails without reaching the device.
    EXPECT_EQ(gUsbDevice.bulkOutPipe, 0);
    uint8_t buf[4] = {};
    EXPECT_FALSE(usbBulkWrite(&gUsbDevice, buf, 4));
    EXPECT_TRUE(inOnly->trace().empty());  // nothing went to a stale endpoint
}

TEST_F(UsbTest, TransfersOnAClosedLinkFailWithoutReachingTheDevice)
{
    auto dev = makeDevice();
    attach(dev);
    uint8_t buf[8] = {};
    // None of these calls on a link never opened reaches the device, nor do calls after the close.
    EXPECT_FALSE(usbControlIn(&gUsbDevice, 0x8E, 0x20, 1, buf));
    EXPECT_FALSE(usbControlOut(&gUsbDevice, 0x83, 0, 2, buf));
    EXPECT_FALSE(usbBulkRead(&gUsbDevice, buf, 8));
    EXPECT_FALSE(usbBulkWrite(&gUsbDevice, buf, 8));
    EXPECT_FALSE(usbBulkReadAsync(&gUsbDevice, buf, 8));
    EXPECT_FALSE(usbControlInTimeout(&gUsbDevice, 0x8E, 0x20, 1, buf, 100, 100));
    ASSERT_TRUE(open());
    usbCloseDevice(&gUsbDevice);
    EXPECT_FALSE(usbControlIn(&gUsbDevice, 0x8E, 0x20, 1, buf));
    EXPECT_FALSE(usbBulkWrite(&gUsbDevice, buf, 8));
    EXPECT_TRUE(dev->trace().empty());
}

TEST_F(UsbTest, TransferResults)
{
    auto dev = makeDevice();
    attach(dev);
    ASSERT_TRUE(open());
    uint8_t buf[16] = {};
    uint32_t moved = 99;

    // Control requests: success is the stack's status alone; the count is
    // reported for the protocol to check.
    dev->failAt(1, Fault::shortTransfer(0));
    // failAt counts the device's transactions from 1 in the order calls reach it. A control read
    // that moved 0 of 1 bytes still succeeds, and moved reports 0.
    EXPECT_TRUE(usbControlIn(&gUsbDevice, 0x8E, 0x21, 1, buf, &moved));
    EXPECT_EQ(moved, 0u);
    dev->failAt(2, Fault::stall());
    EXPECT_FALSE(usbControlOut(&gUsbDevice, 0x83, 0, 2, buf));

    // Bulk transfers need the whole length, in both directions.
    dev->failAt(3, Fault::shortTransfer(15));
    // 15 of 16 bytes is a failure.
    EXPECT_FALSE(usbBulkRead(&gUsbDevice, buf, 16));
    dev->failAt(4, Fault::shortTransfer(15));
    EXPECT_FALSE(usbBulkWrite(&gUsbDevice, buf, 16));
    dev->failAt(5, Fault::timeout(8));
    // A timeout after 8 bytes is a failure too.
    EXPECT_FALSE(usbBulkRead(&gUsbDevice, buf, 16));
    EXPECT_TRUE(usbBulkRead(&gUsbDevice, buf, 16));
    EXPECT_TRUE(usbBulkWrite(&gUsbDevice, buf, 16));
    // Seven calls, seven transactions: no call retried.
    EXPECT_EQ(dev->transactionCount(), 7u);
}

TEST_F(UsbTest, AVanishedDeviceFailsEveryTransferAndStillCloses)
{
    auto dev = makeDevice();
    attach(dev);
    ASSERT_TRUE(open());
    // The device leaves the bus while the link is still open.
    SimBus::instance().detach(dev);
    uint8_t buf[4] = {};
    EXPECT_FALSE(usbControlIn(&gUsbDevice, 0x8E, 0x20, 1, buf));
    EXPECT_FALSE(usbBulkRead(&gUsbDevice, buf, 4));
    EXPECT_FALSE(usbBulkWrite(&gUsbDevice, buf, 4));
    EXPECT_TRUE(usbCloseDevice(&gUsbDevice));
    EXPECT_TRUE(dev->trace().empty());
    EXPECT_EQ(dev->resets(), 0);  // a device that has gone is not reset
}

TEST_F(UsbTest, AsynchronousFamily)
{
    auto dev = makeDevice();
    attach(dev);
    ASSERT_TRUE(open());
    uint8_t buf[8] = {};

    EXPECT_TRUE(usbBulkReadAsync(&gUsbDevice, buf, 0));  // nothing to move
    // A negative length, like zero, moves nothing and reaches no device.
    EXPECT_TRUE(usbBulkWriteAsync(&gUsbDevice, buf, -1));
    EXPECT_TRUE(dev->trace().empty());

    // Transactions 1 and 2 succeed; 3 times out and 4 moves only 7 of 8 bytes.
    EXPECT_TRUE(usbBulkReadAsync(&gUsbDevice, buf, 8));
    EXPECT_TRUE(usbBulkWriteTimeout(&gUsbDevice, buf, 8, 100, 1000));
    dev->failAt(3, Fault::timeout(4));
    EXPECT_FALSE(usbBulkReadTimeout(&gUsbDevice, buf, 8, 100, 1000));
    dev->failAt(4, Fault::shortTransfer(7));
    EXPECT_FALSE(usbBulkWriteAsync(&gUsbDevice, buf, 8));

    // Control requests need exactly wLength bytes.
    EXPECT_TRUE(usbControlInAsync(&gUsbDevice, 0x8E, 0x20, 1, buf));
    EXPECT_EQ(buf[0], 0x55);
    dev->failAt(6, Fault::shortTransfer(0));
    // Unlike usbControlIn above, this call fails when fewer than wLength bytes arrive.
    EXPECT_FALSE(usbControlInTimeout(&gUsbDevice, 0x8E, 0x20, 1, buf, 100, 100));
    EXPECT_TRUE(usbControlOutTimeout(&gUsbDevice, 0x83, 0, 2, buf, 100, 100));
    dev->failAt(8, Fault::timeout());
    EXPECT_FALSE(usbControlOutAsync(&gUsbDevice, 0x83, 0, 2, buf));
    // Eight transactions: the two zero-length calls did not count.
    EXPECT_EQ(dev->transactionCount(), 8u);

    // The completion record carries the result and the count.
    kusb::DeviceRequest request{0xC0, 0x0C, 0x8A, 5, 4, buf, 0};
    UsbAsyncResult record;
    dev->setCounter(5, 0x01020304);
    // The call's result says the request started; the outcome is read from the record.
    ASSERT_TRUE(usbAsyncControlRequestTimeout(&gUsbDevice, &request, 0, 500, &record));
    EXPECT_TRUE(record.done);
    EXPECT_EQ(record.result, kusb::kIOReturnSuccess);
    EXPECT_EQ(record.transferred, 4u);
    dev->failAt(10, Fault::stall());
    // The start succeeds even though transaction 10 stalls; the stall shows only in the record.
    ASSERT_TRUE(usbAsyncReadPipe(&gUsbDevice, gUsbDevice.bulkInPipe, buf, 8, &record));
    EXPECT_EQ(record.result, kusb::kIOUSBPipeStalled);
    // A pipe of the wrong direction never starts.
    EXPECT_FALSE(usbAsyncWritePipe(&gUsbDevice, gUsbDevice.bulkInPipe, buf, 8, &record));
}

// ---- The layer itself -----------------------------------------------------------

class UsbLayerTest : public UsbTest {
protected:
    // Opens the first interface of the only attached device.
    void openInterface(const std::shared_ptr<ScriptedDevice>& d)
    {
        attach(d);
        // Each step must succeed before the next, ending with an interface object for the first
        // interface.
        ASSERT_EQ(kusb::IOMasterPort(port), kusb::kIOReturnSuccess);
        auto match = kusb::IOServiceMatching("IOUSBDevice");
        // The vendor id travels as a signed 16-bit number; 0x2E5A is positive as such.
        match->setNumber("idVendor", {kusb::Number::Type::SInt16, int16_t(0x2E5A)});
        std::unique_ptr<kusb::ServiceIterator> it;
        ASSERT_EQ(kusb::IOServiceGetMatchingServices(port, std::move(match), it),
                  kusb::kIOReturnSuccess);
        auto service = kusb::IOIteratorNext(*it);
        ASSERT_TRUE(service);
        std::unique_ptr<kusb::PlugInInterface> plugIn;
        ASSERT_EQ(kusb::IOCreatePlugInInterfaceForService(
                      *service, kusb::kIOUSBDeviceUserClientTypeID, plugIn),
                  kusb::kIOReturnSuccess);
        std::unique_ptr<kusb::InterfaceInterface> wrongKind;
        // A device plug-in refuses to give an interface object.
        EXPECT_EQ(plugIn->QueryInterface(wrongKind), kusb::kIOReturnUnsupported);
        ASSERT_EQ(plugIn->QueryInterface(device), kusb::kIOReturnSuccess);
        ASSERT_EQ(device->USBDeviceOpen(), kusb::kIOReturnSuccess);
        std::unique_ptr<kusb::ServiceIterator> interfaces;
        ASSERT_EQ(device->CreateInterfaceIterator({}, interfaces), kusb::kIOReturnSuccess);
        auto itfService = kusb::IOIteratorNext(*interfaces);
        ASSERT_TRUE(itfService);
        // The device has exactly one interface.
        EXPECT_FALSE(kusb::IOIteratorNext(*interfaces));
        // plugIn is reused, now for the interface service.
        ASSERT_EQ(kusb::IOCreatePlugInInterfaceForService(
                      *itfService, kusb::kIOUSBInterfaceUserClientTypeID, plugIn),
                  kusb::kIOReturnSuccess);
        ASSERT_EQ(plugIn->QueryInterface(itf), kusb::kIOReturnSuccess);
    }

    // Kept as members so each test can use the device and interface objects after the helper
    // returns; the device remains opened by this client.
    kusb::MasterPort port;
    std::unique_ptr<kusb::DeviceInterface> device;
    std::unique_ptr<kusb::InterfaceInterface> itf;
};

TEST_F(UsbLayerTest, SimulatedBusIsChosenOnceADeviceIsAttached)
{
    // Libusb is chosen while the bus is empty, and the simulated bus from the first attach until
    // clear() empties it.
    EXPECT_EQ(kusb::activeBackend(), kusb::Backend::Libusb);
    auto dev = makeDevice();
    attach(dev);
    EXPECT_EQ(kusb::activeBackend(), kusb::Backend::Simulated);
    SimBus::instance().detach(dev);
    EXPECT_EQ(kusb::activeBackend(), kusb::Backend::Simulated);  // until cleared
    SimBus::instance().clear();
    EXPECT_EQ(kusb::activeBackend(), kusb::Backend::Libusb);
}

TEST_F(UsbLayerTest, PipesFollowTheEndpointDescriptors)
{
    openInterface(makeDevice(kt6581({kBulkIn1, kBulkOut2, kIntIn3})));
    kusb::PipeProperties p;
    // Pipe properties need an opened interface.
    EXPECT_EQ(itf->GetPipeProperties(1, p), kusb::kIOReturnNotOpen);
    ASSERT_EQ(itf->USBInterfaceOpen(), kusb::kIOReturnSuccess);
    uint8_t n = 0;
    ASSERT_EQ(itf->GetNumEndpoints(n), kusb::kIOReturnSuccess);
    EXPECT_EQ(n, 3);
    struct {
        uint8_t pipe, direction, number, type;
    } expected[] = {{0, kusb::kUSBAnyDirn, 0, kusb::kUSBControl},
                    {1, kusb::kUSBIn, 1, kusb::kUSBBulk},
                    {2, kusb::kUSBOut, 2, kusb::kUSBBulk},
                    {3, kusb::kUSBIn, 3, kusb::kUSBInterrupt}};
    for (const auto& e : expected) {
        ASSERT_EQ(itf->GetPipeProperties(e.pipe, p), kusb::kIOReturnSuccess);
        EXPECT_EQ(p.direction, e.direction) << int(e.pipe);
        EXPECT_EQ(p.number, e.number) << int(e.pipe);
        EXPECT_EQ(p.transferType, e.type) << int(e.pipe);
    }
    // Three endpoints give pipes 0 to 3, so 4 is out of range.
    EXPECT_EQ(itf->GetPipeProperties(4, p), kusb::kIOReturnBadArgument);
    uint8_t buf[4] = {};
    uint32_t size = 4;
    // Writing to an IN pipe is refused with nothing moved, and size is set to 0.
    EXPECT_EQ(itf->WritePipe(1, buf, size), kusb::kIOReturnBadArgument);  // an IN pipe
    EXPECT_EQ(size, 0u);
    size = 4;
    EXPECT_EQ(itf->ReadPipe(0, buf, size), kusb::kIOReturnBadArgument);  // the control pipe
}

TEST_F(UsbLayerTest, ControlRequestReportsTheBytesMoved)
{
    auto dev = makeDevice();
    openInterface(dev);
    ASSERT_EQ(itf->USBInterfaceOpen(), kusb::kIOReturnSuccess);
    uint8_t reply[5] = {};
    dev->setRegister(0x30, 0x9A);
    kusb::DeviceRequest request{0xC0, 0x0C, 0x8E, 0x3022, 2, reply, 0};
    ASSERT_EQ(itf->ControlRequest(0, request), kusb::kIOReturnSuccess);
    // wLenDone reports the 2 bytes that wLength asked for.
    EXPECT_EQ(request.wLenDone, 2u);
    EXPECT_EQ(reply[0], 0x9A);
    EXPECT_EQ(reply[1], 0x55);
    // The second request stalls and the third finds the device gone; each status passes through
    // unchanged.
    dev->failAt(2, Fault::stall());
    EXPECT_EQ(itf->ControlRequest(0, request), kusb::kIOUSBPipeStalled);
    dev->failAt(3, Fault::gone());
    EXPECT_EQ(itf->ControlRequest(0, request), kusb::kIOReturnNoDevice);
}

TEST_F(UsbLayerTest, ASecondOpenOfAHeldDeviceIsExclusiveAccess)
{
    auto dev = makeDevice();
    openInterface(dev);
    // The engine's open finds the device held by this other client.
    EXPECT_FALSE(open());
    EXPECT_EQ(dev->opens(), 1);
    // Once the other client closes the device, the engine's open succeeds.
    device->USBDeviceClose();
    EXPECT_TRUE(open());
}

TEST_F(UsbLayerTest, MatchingByIds)
{
    auto a = makeDevice(withIds(0x2E5A, 0x0001));
    auto b = makeDevice();
    attach(a);
    attach(b);
    ASSERT_EQ(kusb::IOMasterPort(port), kusb::kIOReturnSuccess);
    auto count = [&](std::optional<uint16_t> vendor, std::optional<uint16_t> product) {
        auto match = kusb::IOServiceMatching("IOUSBDevice");
        if (vendor)
            match->setNumber("idVendor", {kusb::Number::Type::SInt16, int16_t(*vendor)});
        if (product)
            match->setNumber("idProduct", {kusb::Number::Type::SInt16, int16_t(*product)});
        std::unique_ptr<kusb::ServiceIterator> it;
        EXPECT_EQ(kusb::IOServiceGetMatchingServices(port, std::move(match), it),
                  kusb::kIOReturnSuccess);
        int n = 0;
        while (kusb::IOIteratorNext(*it))
            ++n;
        return n;
    };
    // Vendor alone matches both devices; adding the product narrows it to the kt6581.
    EXPECT_EQ(count(0x2E5A, std::nullopt), 2);
    EXPECT_EQ(count(0x2E5A, 0xD011), 1);  // 0xD011 travels as a negative 16-bit number
    EXPECT_EQ(count(0x2E5B, std::nullopt), 0);
    std::unique_ptr<kusb::ServiceIterator> it;
    // Only the IOUSBDevice class is supported, and a missing dictionary is a bad argument.
    EXPECT_EQ(kusb::IOServiceGetMatchingServices(port, kusb::IOServiceMatching("IOUSBHub"), it),
              kusb::kIOReturnUnsupported);
    EXPECT_EQ(kusb::IOServiceGetMatchingServices(port, nullptr, it), kusb::kIOReturnBadArgument);
}

} // namespace
