// Lamp, feeder and auxiliary control bits on the wire.
#include "chip_link_fixture.h"
#include "lamp_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kttest::ChipLinkTest;
using kttest::Fault;
using kttest::RegisterWrite;

namespace {
using Writes = std::vector<RegisterWrite>;
}

TEST_F(ChipLinkTest, LampBitsAndSensor)
{
    setShadow(0x03, 0x9F);
    ASSERT_TRUE(setLampBit4(0));
    ASSERT_TRUE(setLampBit5(1));
    ASSERT_TRUE(setLampBit4(1));
    EXPECT_EQ(dev->registerWrites(), (Writes{{0x03, 0x8F}, {0x03, 0xAF}, {0x03, 0xBF}}));

    uint8_t lamp = 9;
    dev->setRegister(0x101, 0xFB);
    ASSERT_TRUE(readLampSensor(&lamp));
    EXPECT_EQ(lamp, 0);
    dev->setRegister(0x101, 0x04);
    ASSERT_TRUE(readLampSensor(&lamp));
    EXPECT_EQ(lamp, 1);

    // A failed read leaves the output as it was.
    dev->clearTrace();
    dev->failAt(1, Fault::answer({0x04, 0x00}));
    lamp = 9;
    EXPECT_FALSE(readLampSensor(&lamp));
    EXPECT_EQ(lamp, 9);
    EXPECT_EQ(dev->traceText(), (std::vector<std::string>{"IN 018e 0122 (2)"}));
}

TEST_F(ChipLinkTest, LampTimer)
{
    struct Case {
        int32_t value;
        uint8_t sensor;  // register 0x101
        Writes expected;
    };
    // Register 0x03 starts at 0x9F and 0x05 at 0x40 (the table's values).
    const Case cases[] = {
        // 0: bit 7 cleared, bit 4 from the lamp sensor
        {0, 0x00, {{0x03, 0x0F}}},
        {0, 0x04, {{0x03, 0x1F}}},
        // a negative time counts as 0
        {-5, 0x04, {{0x03, 0x1F}}},
        {-100000, 0x00, {{0x03, 0x0F}}},
        // count 10 scale 0; count 10 scale 1; count 15 scale 2
        {10, 0x00, {{0x03, 0x0A}, {0x05, 0x40}, {0x03, 0x8A}}},
        {20, 0x04, {{0x03, 0x1A}, {0x05, 0x50}, {0x03, 0x9A}}},
        {100, 0x00, {{0x03, 0x0F}, {0x05, 0x60}, {0x03, 0x8F}}},
        {15, 0x00, {{0x03, 0x0F}, {0x05, 0x40}, {0x03, 0x8F}}},
        {16, 0x00, {{0x03, 0x08}, {0x05, 0x50}, {0x03, 0x88}}},
        {32, 0x00, {{0x03, 0x08}, {0x05, 0x60}, {0x03, 0x88}}},
    };
    for (const Case& c : cases) {
        setShadow(0x03, 0x9F);
        setShadow(0x05, 0x40);
        dev->setRegister(0x101, c.sensor);
        dev->clearTrace();
        ASSERT_TRUE(setLampTimer(c.value)) << c.value;
        EXPECT_EQ(dev->registerWrites(), c.expected) << c.value;
        EXPECT_EQ(dev->traceText().front(), "IN 018e 0122 (2)");
    }

    // A failed read of the sensor writes nothing.
    dev->clearTrace();
    dev->failAt(1, Fault::error());
    EXPECT_FALSE(setLampTimer(10));
    EXPECT_TRUE(dev->registerWrites().empty());
    // The first failed write ends it.
    dev->clearTrace();
    dev->failAt(3, Fault::refuseAck());
    EXPECT_FALSE(setLampTimer(10));
    EXPECT_EQ(dev->registerWrites().size(), 1u);
}

// The second 16-bit write starts at 0xFB and overwrites the low byte of the
// first: the registers end at a's high byte, b's high byte, b's low byte.
TEST_F(ChipLinkTest, DutyRegistersOverlap)
{
    ASSERT_TRUE(writeRegsFAFB(0x0102, 0x0304));
    EXPECT_EQ(dev->registerPackets(),
              (std::vector<Writes>{{{0xFA, 0x01}, {0xFB, 0x02}}, {{0xFB, 0x03}, {0xFC, 0x04}}}));
    EXPECT_EQ(dev->registerValue(0xFA), 0x01);
    EXPECT_EQ(dev->registerValue(0xFB), 0x03);
    EXPECT_EQ(dev->registerValue(0xFC), 0x04);

    dev->clearTrace();
    dev->failAt(2, Fault::refuseAck());
    EXPECT_FALSE(writeRegsFAFB(0x0506, 0x0708));
    EXPECT_EQ(dev->registerPackets().size(), 1u);

    dev->clearTrace();
    ASSERT_TRUE(setReg0ABit4(1));
    ASSERT_TRUE(setReg0ABit5(1));
    ASSERT_TRUE(setReg0ABit4(0));
    EXPECT_EQ(dev->registerWrites(), (Writes{{0x0A, 0x10}, {0x0A, 0x30}, {0x0A, 0x20}}));
}

TEST_F(ChipLinkTest, FeederStatusReads)
{
    uint8_t page = 0;
    dev->setRegister(0xBF, 0xFF);
    ASSERT_TRUE(readPageNumber(&page));
    EXPECT_EQ(page, 0x3F);
    dev->setRegister(0xBF, 0xC5);
    ASSERT_TRUE(readPageNumber(&page));
    EXPECT_EQ(page, 0x05);

    int32_t bit = -1;
    dev->setRegister(0x100, 0x80);
    ASSERT_TRUE(readReg100Bit7(&bit));
    EXPECT_EQ(bit, 1);
    ASSERT_TRUE(readReg100Bit6(&bit));
    EXPECT_EQ(bit, 0);
    dev->setRegister(0x31, 0x80);
    ASSERT_TRUE(readReg31Bit7Inverted(&bit));
    EXPECT_EQ(bit, 0);

    // Bit 3 clear: reported, nothing written.
    dev->clearTrace();
    dev->setRegister(0x100, 0xF7);
    ASSERT_TRUE(readReg100Bit3(&bit));
    EXPECT_EQ(bit, 0);
    EXPECT_TRUE(dev->registerWrites().empty());
    // Bit 3 set: reported, and the scan-enable bit cleared.
    setShadow(0x01, 0x81);
    dev->setRegister(0x100, 0x08);
    ASSERT_TRUE(readReg100Bit3(&bit));
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(dev->registerWrites(), (Writes{{0x01, 0x80}}));

    // A failed read leaves the output alone.
    dev->clearTrace();
    dev->failAt(1, Fault::error());
    bit = 42;
    EXPECT_FALSE(readReg100Bit3(&bit));
    EXPECT_EQ(bit, 42);
    EXPECT_EQ(dev->transactionCount(), 1u);
}

TEST_F(ChipLinkTest, GpioScanStatePatterns)
{
    ASSERT_TRUE(setGpioScanState());
    EXPECT_EQ(dev->registerWrites(), (Writes{{0x34, 0x20}, {0x15, 0x01}, {0x38, 0x00}, {0x30, 0x01},
                                             {0x35, 0x00}, {0x35, 0x30}, {0x32, 0x00}, {0x38, 0x10},
                                             {0x37, 0x10}, {0x35, 0x32}, {0x32, 0x02}, {0x36, 0x08},
                                             {0x36, 0x0A}, {0x33, 0x08}, {0x33, 0x08}, {0x35, 0x72},
                                             {0x32, 0x02}}));
    dev->clearTrace();
    ASSERT_TRUE(clearGpioScanState());
    EXPECT_EQ(dev->registerWrites(), (Writes{{0x34, 0x00}, {0x15, 0x00}, {0x38, 0x10}, {0x37, 0x00},
                                             {0x35, 0x72}, {0x32, 0x00}, {0x35, 0x72}, {0x32, 0x40}}));

    // Their writes' results are not looked at: every one is attempted.
    dev->clearTrace();
    dev->failAt(1, Fault::error());
    dev->failAt(3, Fault::refuseAck());
    EXPECT_TRUE(clearGpioScanState());
    EXPECT_EQ(dev->registerWrites().size(), 7u);  // the failed command is not counted
    EXPECT_EQ(dev->transactionCount(), 8u + 7u);
}

TEST_F(ChipLinkTest, UnusedControlBits)
{
    setShadow(0x1E, 0x0F);
    ASSERT_TRUE(setReg02Bit0(1));
    ASSERT_TRUE(setReg03Bit6(1));
    ASSERT_TRUE(setReg09Bit3(0));
    ASSERT_TRUE(setReg01Bit6(1));
    ASSERT_TRUE(setReg1EHigh(90));
    ASSERT_TRUE(setReg17High(3));
    ASSERT_TRUE(setReg0DFeeder());
    ASSERT_TRUE(setReg1EHigh(100000));  // held at the field's largest count
    EXPECT_EQ(dev->registerWrites(),
              (Writes{{0x02, 0x01}, {0x03, 0x40}, {0x09, 0x08}, {0x01, 0x40}, {0x1C, 0x00}, {0x1E, 0x3F},
                      {0x17, 0xC0}, {0x0D, 0x02}, {0x08, 0x40}, {0x1C, 0x00}, {0x1E, 0xFF}}));
}
