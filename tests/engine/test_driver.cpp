// The driver interface: the status bits, the lamp state, power and switch,
// the duty cycle and the feeder probe on the wire, and the forwarding
// entries' results.
#include "chip_link_fixture.h"
#include "driver.h"
#include "protocol.h"
#include "scan_program.h"
#include "scripted_device.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kttest;

namespace {

// Only control-in reads whose wIndex low byte is 0x22 are kept. The register number is rebuilt
// from bit 8 of wValue and the high byte of wIndex, so wValue 0x100 with wIndex 0x0122 gives
// 0x101.
std::vector<uint16_t> readsOf(const std::vector<Transaction>& trace)
{
    std::vector<uint16_t> regs;
    for (const Transaction& t : trace)
        if (t.type == Transaction::Type::ControlIn && (t.setup.wIndex & 0xFF) == 0x22)
            regs.push_back(uint16_t((t.setup.wValue & 0x100) | (t.setup.wIndex >> 8)));
    return regs;
}

class DriverTest : public ChipLinkTest {};

TEST_F(DriverTest, OpenOnAnOpenDeviceIgnoresTheIds)
{
    // The device is already open, so the call succeeds whatever the IDs and does not reopen it.
    // After the close, the same wrong IDs fail, and only the right ones open it a second time.
    EXPECT_TRUE(openScanner(0x1234, 0x5678));
    EXPECT_EQ(dev->opens(), 1);
    EXPECT_TRUE(closeScanner());
    EXPECT_FALSE(openScanner(0x1234, 0x5678));
    EXPECT_TRUE(openScanner(kScannerVendorID, kScannerProductID));
    EXPECT_EQ(dev->opens(), 2);
}

TEST_F(DriverTest, StatusBitsOfRegister101)
{
    struct Case {
        uint8_t status;
        int busy, home;
    };
    // Busy is bit 0 and home is bit 3 of register 0x101. For example, 0xF6 (1111 0110) has both
    // clear, and 0x08 sets home only.
    for (const Case& c : {Case{0x00, 0, 0}, Case{0x01, 1, 0}, Case{0x08, 0, 1}, Case{0xFF, 1, 1},
                          Case{0xF6, 0, 0}}) {
        dev->setRegister(0x101, c.status);
        int busy = -1, home = -1;
        ASSERT_TRUE(getMotorBusy(&busy));
        ASSERT_TRUE(getHomeSensor(&home));
        EXPECT_EQ(busy, c.busy);
        EXPECT_EQ(home, c.home);
    }
    // A failed read leaves the output untouched.
    dev->clearTrace();
    // Fault positions count transactions from clearTrace. The first one is getMotorBusy's read and
    // the second is getHomeSensor's.
    dev->failAt(1, Fault::stall());
    dev->failAt(2, Fault::answer({0x01, 0x00}));  // marker missing
    int busy = 7, home = 9;
    EXPECT_FALSE(getMotorBusy(&busy));
    EXPECT_FALSE(getHomeSensor(&home));
    EXPECT_EQ(busy, 7);
    EXPECT_EQ(home, 9);
    // A null output fails the call.
    EXPECT_FALSE(getMotorBusy(nullptr));
}

TEST_F(DriverTest, LampStateReadsTheSensorOnlyForTheSelectedLamp)
{
    struct Case {
        int lamp;
        uint8_t reg03;
        uint8_t sensor;  // register 0x101
        int on;
        bool readsSensor;
    };
    // Lamp 0 reads the sensor only when bit 0x20 of register 0x03 is clear, and lamp 1 only when
    // it is set. The sensor then gives on from bit 0x04 of register 0x101. Any other lamp number
    // reads register 0x03 alone and reports 0. No case writes anything.
    const Case cases[] = {
        {0, 0x00, 0x04, 1, true},  {0, 0x10, 0x00, 0, true},  {0, 0x20, 0x04, 0, false},
        {1, 0x20, 0x04, 1, true},  {1, 0x00, 0x04, 0, false}, {2, 0x00, 0x04, 0, false},
        {2, 0x20, 0x04, 0, false}, {-1, 0x00, 0x04, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lamp " << c.lamp << " reg03 " << int(c.reg03));
        dev->clearTrace();
        dev->setRegister(0x03, c.reg03);
        dev->setRegister(0x101, c.sensor);
        int on = -1;
        ASSERT_TRUE(getLampState(c.lamp, &on));
        EXPECT_EQ(on, c.on);
        const std::vector<uint16_t> reads =
            c.readsSensor ? std::vector<uint16_t>{0x03, 0x101} : std::vector<uint16_t>{0x03};
        EXPECT_EQ(readsOf(dev->trace()), reads);
        EXPECT_TRUE(dev->registerWrites().empty());
    }
    dev->clearTrace();
    dev->failAt(2, Fault::error());  // the sensor read
    dev->setRegister(0x03, 0x00);
    int on = 5;
    EXPECT_FALSE(getLampState(0, &on));
    EXPECT_EQ(on, 5);
}

TEST_F(DriverTest, LampPowerAlwaysRaisesTheOnBit)
{
    struct Case {
        int lamp, on;
        uint8_t shadow03;
        std::vector<RegisterWrite> writes;
    };
    // Turning off is one write that clears bit 0x10 and keeps the other shadow bits, whatever the
    // lamp (0xBF becomes 0xAF). Turning on ends with bit 0x10 set: lamps 0 and 1 take three writes
    // and lamp 2 takes two.
    const Case cases[] = {
        {0, 0, 0xBF, {{0x03, 0xAF}}},
        {1, 0, 0x10, {{0x03, 0x00}}},
        {7, 2, 0x30, {{0x03, 0x20}}},
        {0, 1, 0x30, {{0x03, 0x10}, {0x03, 0x00}, {0x03, 0x10}}},
        {1, 1, 0x00, {{0x03, 0x20}, {0x03, 0x20}, {0x03, 0x30}}},
        {2, 1, 0x20, {{0x03, 0x20}, {0x03, 0x30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lamp " << c.lamp << " on " << c.on);
        setShadow(0x03, c.shadow03);
        dev->clearTrace();
        ASSERT_TRUE(setLampPower(c.lamp, c.on));
        EXPECT_EQ(dev->registerWrites(), c.writes);
    }
    // The first failure ends it.
    setShadow(0x03, 0x00);
    dev->clearTrace();
    // The second write is refused, so only the first write reaches the register log and the call
    // returns false.
    dev->failAt(2, Fault::refuseAck());
    EXPECT_FALSE(setLampPower(0, 1));
    EXPECT_EQ(dev->registerWrites().size(), 1u);
}

TEST_F(DriverTest, SwitchLampWritesOnlyWhenTheStateDiffers)
{
    struct Case {
        uint8_t reg03, sensor, on;
        size_t writes;
    };
    // A lamp that is on shows 0x10 in register 0x03 and 0x04 in the sensor. A matching request
    // writes nothing, and 200 counts as on. Off to on takes the three-write sequence, and on to
    // off takes one write.
    for (const Case& c : {Case{0x10, 0x04, 1, 0}, Case{0x00, 0x00, 0, 0}, Case{0x00, 0x00, 1, 3},
                          Case{0x10, 0x04, 0, 1}, Case{0x10, 0x04, 200, 0}}) {
        setShadow(0x03, c.reg03);
        dev->setRegister(0x03, c.reg03);
        dev->setRegister(0x101, c.sensor);
        dev->clearTrace();
        ASSERT_TRUE(switchLamp(c.on));
        EXPECT_EQ(dev->registerWrites().size(), c.writes);
    }
    dev->clearTrace();
    // The first read stalls, so the state is unknown and nothing is written.
    dev->failAt(1, Fault::stall());
    EXPECT_FALSE(switchLamp(1));
    EXPECT_TRUE(dev->registerWrites().empty());
}

TEST_F(DriverTest, DutyCycle)
{
    // A value of -1 writes only register 0x0A, clearing bit 0x10 from the shadow.
    setShadow(0x0A, 0x10);
    ASSERT_TRUE(setDutyCycle(-1));
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x0A, 0x00}}));

    struct Case {
        int32_t value;
        uint16_t d;
    };
    // The value is cut to 16 bits and capped at 400, and the rest is 400 minus that. For example,
    // 0x10064 gives 100, while -2 (65534) and 500 both give 400 with a rest of 0.
    for (const Case& c : {Case{100, 100}, Case{400, 400}, Case{500, 400}, Case{0x10064, 100},
                          Case{-2, 400}}) {
        SCOPED_TRACE(c.value);
        setShadow(0x0A, 0x00);
        dev->clearTrace();
        ASSERT_TRUE(setDutyCycle(c.value));
        const uint16_t rest = uint16_t(400 - c.d);
        EXPECT_EQ(dev->registerWrites(),
                  (std::vector<RegisterWrite>{{0x0A, 0x10},
                                              {0xFA, uint8_t(c.d >> 8)},
                                              {0xFB, uint8_t(c.d)},
                                              {0xFB, uint8_t(rest >> 8)},
                                              {0xFC, uint8_t(rest)}}));
    }
}

TEST_F(DriverTest, FeederProbeAlwaysAnswersTrue)
{
    for (auto [bit7, expected] : {std::pair<uint8_t, int>{0x80, 0}, {0x00, 1}}) {
        dev->setRegister(0x100, bit7);
        dev->clearTrace();
        int out = -1;
        EXPECT_TRUE(probeFeederSensor(&out));
        EXPECT_EQ(out, expected);
        const auto writes = dev->registerWrites();
        ASSERT_GE(writes.size(), 2u);
        // The probe raises bit 0x20 of register 0x0A first and clears it in its last write. Bit 7
        // of register 0x100 set reports 0, and clear reports 1.
        EXPECT_EQ(writes.front().reg, 0x0A);
        EXPECT_EQ(writes.front().value & 0x20, 0x20);
        EXPECT_EQ(writes.back().reg, 0x0A);
        EXPECT_EQ(writes.back().value & 0x20, 0);
    }
    // A failed read reports no paper sensor: output 1, still true.
    dev->clearTrace();
    // Every transaction up to the 199th stalls, yet the probe still returns true.
    for (size_t k = 1; k < 200; ++k)
        dev->failAt(k, Fault::stall());
    int out = -1;
    EXPECT_TRUE(probeFeederSensor(&out));
    EXPECT_EQ(out, 1);
}

TEST_F(DriverTest, ForwardingEntriesPassResultsOn)
{
    EXPECT_TRUE(driverNoOp());
    EXPECT_TRUE(driverNoOp2());
    EXPECT_TRUE(driverNoOp3());
    EXPECT_TRUE(driverNoOp4());
    // A null set-up is refused before any transaction is made.
    EXPECT_FALSE(setupScan(nullptr));
    EXPECT_EQ(dev->transactionCount(), 0u);

    // checkReg100Bit3: bit 3 set reports 1 and clears the scan-enable bit.
    dev->setRegister(0x100, 0x08);
    // From a shadow of 0x81, the only write is 0x80, which clears bit 0 of register 0x01.
    setShadow(0x01, 0x81);
    int out = -1;
    ASSERT_TRUE(checkReg100Bit3(&out));
    EXPECT_EQ(out, 1);
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x01, 0x80}}));
    EXPECT_FALSE(checkReg100Bit3(nullptr));

    // The flatbed has no feeder: its status leaves the output alone.
    out = 42;
    EXPECT_TRUE(getFeederState(&out));
    EXPECT_EQ(out, 42);

    // A failed AFE write fails the entry.
    dev->clearTrace();
    // The second transaction is refused, so setAfeGain returns false.
    dev->failAt(2, Fault::refuseAck());
    EXPECT_FALSE(setAfeGain(41, 41, 41));
    dev->clearTrace();
    // Nine register writes set the three offsets.
    EXPECT_TRUE(setAfeOffset(256, 0, 511));
    EXPECT_EQ(dev->registerWrites().size(), 9u);
}

TEST_F(DriverTest, InitialisationEntriesAnswerTheChipResult)
{
    EXPECT_TRUE(initScanner());
    EXPECT_TRUE(initScannerForDpi(1200));
    EXPECT_TRUE(initScannerForDpiXY(600, 600));
    dev->clearTrace();
    // Refusing the second transaction's acknowledgement makes the initialisation entry return
    // false.
    dev->failAt(2, Fault::refuseAck());
    EXPECT_FALSE(initScannerForDpiXY(1200, 2400));
}

} // namespace
