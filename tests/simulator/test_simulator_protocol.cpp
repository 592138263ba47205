// The simulated KT6581's protocol front, driven as bytes on the wire:
// request decoding, refusals, the acknowledgement and pending-bulk state
// machine, fault injection, the trace, reset survival and simulated time.
#include <gtest/gtest.h>

#include "engine_clock.h"
#include "sim_wire.h"

using namespace simwire;
using ktsim::FaultKind;
using ktsim::FaultMatch;
using ktsim::FaultRule;
using ktsim::Kt6581Device;
using ktsim::TraceKind;

namespace {

// Each test builds its own fixture, so every test starts from a newly constructed device with
// fresh registers, memory, trace and counters. Members are initialised in declaration order, so
// the clock exists before the device is built on it.
class SimProtocol : public ::testing::Test {
protected:
    VirtualClock clock;
    Kt6581Device dev{clock};
};

// Register writes go out on wValue 0x83 for bank 0 or 0x183 for bank 1, with wIndex 0 and a
// payload of (register, value) pairs. The accepted cases are even lengths from 2 to 64. Zero, odd
// lengths (3, 63, 65), 66, wIndex 1 and wValue 0x84 all stall.
TEST_F(SimProtocol, RegisterWriteShapes)
{
    struct Case {
        uint16_t wValue, wIndex, length;
        bool accepted;
    } cases[] = {
        {0x83, 0, 2, true},    {0x83, 0, 64, true},  {0x183, 0, 2, true},  {0x83, 0, 40, true},
        {0x83, 0, 0, false},   {0x83, 0, 3, false},  {0x83, 0, 63, false}, {0x83, 0, 66, false},
        {0x83, 1, 2, false},   {0x183, 0, 65, false}, {0x84, 0, 2, false},
    };
    for (const Case& c : cases) {
        // The payload pairs register 0x40+k with value 0x90+k. Length 4 gives {0x40, 0x90, 0x41,
        // 0x91}; an odd length leaves a trailing register byte without a value.
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); i += 2) {
            data[i] = uint8_t(0x40 + i / 2);  // registers 0x40...
            if (i + 1 < data.size())
                data[i + 1] = uint8_t(0x90 + i / 2);
        }
        TransferStatus st = out(dev, c.wValue, c.wIndex, data);
        SCOPED_TRACE(testing::Message() << std::hex << c.wValue << " idx " << c.wIndex << " len " << std::dec << c.length);
        if (c.accepted) {
            EXPECT_EQ(st, TransferStatus::Ok);
            EXPECT_EQ(ack(dev), 0x55);
            // Bit 0x100 of wValue moves the pairs into the upper bank, so an accepted 0x183 write
            // of length 2 is checked at register 0x140.
            uint16_t base = (c.wValue & 0x100) ? 0x100 : 0;
            EXPECT_EQ(dev.chip().reg(uint16_t(base | 0x40)), 0x90);
            // This checks the last pair of the payload. At length 64 there are 32 pairs, so
            // register 0x5F must hold 0xAF.
            EXPECT_EQ(dev.chip().reg(uint16_t(base | (0x40 + c.length / 2 - 1))), uint8_t(0x90 + c.length / 2 - 1));
        } else {
            EXPECT_EQ(st, TransferStatus::Stall);
            EXPECT_EQ(ack(dev), 0x00) << "a stalled command leaves nothing to acknowledge";
        }
    }
    // Every accepted bank-0 write of four or more bytes set register 0x41 to 0x91, so that value
    // is left after the loop.
    EXPECT_EQ(dev.chip().reg(0x41), 0x91);
}

// A read is a control IN on 0x8E. The low byte of wIndex is 0x22 and the high byte is the first
// register. Length n+1 returns n consecutive registers followed by the marker 0x55; for example,
// length 3 at 0xA4 gives {0x12, 0x34, 0x55}.
TEST_F(SimProtocol, RegisterReadsAnswerMsbFirstWithMarker)
{
    ASSERT_TRUE(writeRegs(dev, {{0xA4, 0x12}, {0xA5, 0x34}, {0xA6, 0x56}, {0xA7, 0x78}}));
    for (int n = 1; n <= 4; ++n) {
        InReply r = in(dev, 0x8E, 0xA422, uint16_t(n + 1));
        ASSERT_EQ(r.status, TransferStatus::Ok);
        ASSERT_EQ(r.data.size(), size_t(n + 1));
        EXPECT_EQ(r.data.back(), 0x55);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(r.data[i], uint8_t(0x12 + 0x22 * i));
    }
    // The 32-bit status count at 0x102 in bank 1: no scan, so zero.
    InReply r = in(dev, 0x18E, 0x0222, 5);
    ASSERT_EQ(r.status, TransferStatus::Ok);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 0, 0x55}));
    // Malformed reads stall: lengths outside 2..5, a wrong index byte, a run past 0xFF.
    EXPECT_EQ(in(dev, 0x8E, 0xA422, 1).status, TransferStatus::Stall);
    EXPECT_EQ(in(dev, 0x8E, 0xA422, 6).status, TransferStatus::Stall);
    // 0xA423 carries 0x23 instead of 0x22 in the low index byte.
    EXPECT_EQ(in(dev, 0x8E, 0xA423, 2).status, TransferStatus::Stall);
    // Length 4 from 0xFE would read 0xFE, 0xFF and then 0x100, which runs out of the bank. Length
    // 3 stops at 0xFF and is accepted.
    EXPECT_EQ(in(dev, 0x8E, 0xFE22, 4).status, TransferStatus::Stall);
    EXPECT_EQ(in(dev, 0x8E, 0xFE22, 3).status, TransferStatus::Ok);
}

// ack() reads the one-byte acknowledgement. It is 0x55 while a command is waiting to be
// acknowledged and 0x00 otherwise.
TEST_F(SimProtocol, AcknowledgementBelongsToOneCommand)
{
    EXPECT_EQ(ack(dev), 0x00) << "nothing to acknowledge yet";
    ASSERT_EQ(out(dev, 0x83, 0, {0x10, 0x01}), TransferStatus::Ok);
    EXPECT_EQ(ack(dev), 0x55);
    EXPECT_EQ(ack(dev), 0x00) << "an acknowledgement is read once";
    EXPECT_EQ(dev.protocolViolations(), 0u);
    // A command whose acknowledgement is never read counts as a violation.
    ASSERT_EQ(out(dev, 0x83, 0, {0x10, 0x02}), TransferStatus::Ok);
    ASSERT_EQ(out(dev, 0x83, 0, {0x10, 0x03}), TransferStatus::Ok);
    EXPECT_EQ(ack(dev), 0x55);
    EXPECT_EQ(dev.protocolViolations(), 1u);
    EXPECT_EQ(dev.chip().reg(0x10), 0x03);
}

// In each case the setup packet alone must stall. 0x40 is a vendor OUT to the device, 0xC0 a
// vendor IN, and 0x0C the only bRequest the device accepts. Header, clock-code, counter and status
// requests are refused when their length does not fit their kind.
TEST_F(SimProtocol, UnknownAndMalformedRequestsStall)
{
    struct Case {
        uint8_t type, request;
        uint16_t wValue, wIndex, length;
    } cases[] = {
        {0x40, 0x0D, 0x83, 0, 2},  // wrong bRequest
        {0x41, 0x0C, 0x83, 0, 2},  // interface recipient
        {0x00, 0x0C, 0x83, 0, 2},  // standard request
        {0x40, 0x0C, 0x99, 0, 2},  // unknown OUT
        {0xC0, 0x0C, 0x99, 0, 1},  // unknown IN
        {0x40, 0x0C, 0x82, 0, 7},  // short header
        {0x40, 0x0C, 0x82, 2, 8},  // header direction 2
        {0x40, 0x0C, 0x8C, 16, 2}, // clock code of two bytes
        {0x40, 0x0C, 0x8B, 4, 4},  // counter command 4
        {0x40, 0x0C, 0x8B, 6, 2},  // short latch
        {0xC0, 0x0C, 0x8A, 5, 2},  // short counter read
        {0xC0, 0x0C, 0x8E, 0x20, 2},  // acknowledgement of two bytes
        {0xC0, 0x0C, 0x8E, 0x21, 2},  // status byte of two bytes
    };
    for (const Case& c : cases) {
        ControlSetup s{c.type, c.request, c.wValue, c.wIndex, c.length};
        std::vector<uint8_t> data(c.length, 0x11);
        uint32_t n = 0;
        EXPECT_EQ(dev.control(s, data.data(), n), TransferStatus::Stall)
            << std::hex << int(c.type) << " " << int(c.request) << " " << c.wValue << "/" << c.wIndex;
    }
    EXPECT_EQ(dev.chip().reg(0x83 & 0xFF), 0);
}

// A memory write takes three steps in order. First an 8-byte header on wValue 0x82 with wIndex 1
// (wIndex 0 for a read). Then its acknowledgement must be read, which command() does. Finally one
// bulk transfer of exactly the header's length on kBulkOut.
TEST_F(SimProtocol, MemoryWriteNeedsAcknowledgedHeaderOfExactLength)
{
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 3);
    uint32_t n = 0;

    // No header: refused.
    EXPECT_EQ(dev.bulkOut(kBulkOut, data.data(), 64, n), TransferStatus::Stall);
    // Header without its acknowledgement read: refused.
    ASSERT_EQ(out(dev, 0x82, 1, header(0x10004000, 64)), TransferStatus::Ok);
    EXPECT_EQ(dev.bulkOut(kBulkOut, data.data(), 64, n), TransferStatus::Stall);
    // Acknowledged header, wrong length: refused, and the header is gone.
    ASSERT_TRUE(command(dev, 0x82, 1, header(0x10004000, 64)));
    EXPECT_EQ(dev.bulkOut(kBulkOut, data.data(), 32, n), TransferStatus::Stall);
    // The wrong-length transfer used up the header, so a correct length right after is also
    // refused.
    EXPECT_EQ(dev.bulkOut(kBulkOut, data.data(), 64, n), TransferStatus::Stall);
    // A read header does not allow a write, nor a write header a read.
    ASSERT_TRUE(command(dev, 0x82, 0, header(0x10004000, 64)));
    EXPECT_EQ(dev.bulkOut(kBulkOut, data.data(), 64, n), TransferStatus::Stall);
    // A control request between the acknowledged header and the bulk cancels it.
    ASSERT_TRUE(command(dev, 0x82, 1, header(0x10004000, 64)));
    uint32_t v;
    ASSERT_TRUE(readReg(dev, 0x01, 1, v));
    EXPECT_EQ(dev.bulkOut(kBulkOut, data.data(), 64, n), TransferStatus::Stall);
    EXPECT_EQ(dev.memoryWords(0x10004000, 1)[0], 0) << "nothing refused reached memory";

    // The proper sequence lands, on the bulk-out endpoint only.
    ASSERT_TRUE(command(dev, 0x82, 1, header(0x10004000, 64)));
    // The transfer goes to endpoint 0x03 instead of kBulkOut. It is refused, and the header has to
    // be armed again for the next attempt.
    EXPECT_EQ(dev.bulkOut(0x03, data.data(), 64, n), TransferStatus::Stall);
    ASSERT_TRUE(command(dev, 0x82, 1, header(0x10004000, 64)));
    ASSERT_EQ(dev.bulkOut(kBulkOut, data.data(), 64, n), TransferStatus::Ok);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(dev.chip().memory().read(0x10004000, 64), data);
    // And reads back through a direction-0 header at that address.
    std::vector<uint8_t> back(64);
    ASSERT_TRUE(command(dev, 0x82, 0, header(0x10004000, 64)));
    ASSERT_EQ(dev.bulkIn(kBulkIn, back.data(), 64, n), TransferStatus::Ok);
    EXPECT_EQ(back, data);
    // The refusals above leave at least five violations on the count; only that lower bound is
    // asserted.
    EXPECT_GE(dev.protocolViolations(), 5u);
    EXPECT_TRUE(dev.allWritesInBounds());
}

// Accepted ranges, in 8 KiB units from the shading registers, are as follows. Table copies run
// from 0x10000000 in 0x4000 blocks, so 0x4001 bytes overrun one and 0x10013FFF+2 crosses into the
// first shading area. Shading areas start at 10, 18 and 26 units (0x10014000, 0x10024000,
// 0x10034000) and are 64 KiB each. Gamma runs from 0x01000000 to below 0x01001000. A zero length
// is also refused.
TEST_F(SimProtocol, MemoryHeadersOutsideEveryRegionAreRefused)
{
    // Shading areas exist only once 0xD0-0xD2 are set (base 1200: 10, 18, 26).
    ASSERT_TRUE(writeRegs(dev, {{0xD0, 10}, {0xD1, 18}, {0xD2, 26}}));
    struct Case {
        uint32_t address, length;
        bool accepted;
    } cases[] = {
        {0x10000000, 0x4000, true},  {0x10000000, 0x4001, false}, {0x1000BFFE, 2, true},
        {0x1000C000, 368, true},     {0x10013FFF, 2, false},      {0x10014000, 65536, true},
        {0x10024000, 65536, true},   {0x10034000, 65536, true},   {0x10034000, 65537, false},
        {0x01000000, 512, true},     {0x01000400, 512, true},     {0x01000A00, 128, true},
        {0x01001000, 2, false},      {0x20000000, 2, false},      {0x10004000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << "+" << c.length);
        ASSERT_EQ(out(dev, 0x82, 1, header(c.address, c.length)), TransferStatus::Ok);
        // A refused header still completes its OUT transfer with Ok. The refusal shows only as a
        // 0x00 acknowledgement, and the following bulk transfer then stalls.
        EXPECT_EQ(ack(dev), c.accepted ? 0x55 : 0x00);
        std::vector<uint8_t> data(c.length, 0xAB);
        uint32_t n = 0;
        EXPECT_EQ(dev.bulkOut(kBulkOut, data.data(), c.length, n),
                  c.accepted ? TransferStatus::Ok : TransferStatus::Stall);
    }
    EXPECT_TRUE(dev.allWritesInBounds());
    // Six of the cases are refused: 0x4001 bytes, the straddle at 0x10013FFF, 65537 bytes,
    // 0x01001000, 0x20000000 and the zero length.
    EXPECT_EQ(dev.refusedHeaders(), 6u);
}

TEST_F(SimProtocol, ImageStreamIsNotChipMemory)
{
    ASSERT_TRUE(writeMemory(dev, 0x10000000, {1, 2, 3, 4}));
    // Direction 0 at 0x10000000 asks for image data; without a scan there is none.
    ASSERT_EQ(out(dev, 0x82, 0, header(0x10000000, 4)), TransferStatus::Ok);
    EXPECT_EQ(ack(dev), 0x00);
    std::vector<uint8_t> buf(4);
    uint32_t n = 0;
    EXPECT_EQ(dev.bulkIn(kBulkIn, buf.data(), 4, n), TransferStatus::Stall);
    // The bytes written through the memory path are still there, read as little-endian words. So
    // the refused read did not touch them.
    EXPECT_EQ(dev.memoryWords(0x10000000, 2), (std::vector<uint16_t>{0x0201, 0x0403}));
}

// Clock codes go out on 0x8C with the code's number in wIndex and one byte of data, and each write
// adds an entry to the history. Counters are written on 0x8B and read on 0x8A by number, with the
// bytes returned in the order they were sent. Status bytes are read on 0x8E.
TEST_F(SimProtocol, ClockCodesCountersAndStatus)
{
    ASSERT_TRUE(command(dev, 0x8C, 16, {0x0D}));
    ASSERT_TRUE(command(dev, 0x8C, 19, {0x0B}));
    EXPECT_EQ(dev.chip().clockCodes().at(16), 0x0D);
    EXPECT_EQ(dev.chip().clockCodes().at(19), 0x0B);
    ASSERT_EQ(dev.chip().clockCodeHistory().size(), 2u);

    ASSERT_TRUE(command(dev, 0x8B, 3, {0x78, 0x56, 0x34, 0x12}));
    InReply c1 = in(dev, 0x8A, 1, 4);
    EXPECT_EQ(c1.data, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    ASSERT_TRUE(command(dev, 0x8B, 5, {1, 0, 0, 0}));
    ASSERT_TRUE(command(dev, 0x8B, 6, {0x00, 0x00, 0x10, 0x01}));
    InReply sc = in(dev, 0x8A, 5, 4);
    ASSERT_EQ(sc.status, TransferStatus::Ok);
    EXPECT_EQ(sc.data, (std::vector<uint8_t>{0, 0, 0, 0})) << "no scan, no lines";

    InReply st = in(dev, 0x8E, 0x21, 1);
    ASSERT_EQ(st.data.size(), 1u);
    EXPECT_EQ(st.data[0], 0x00);
    InReply fl = in(dev, 0x8E, 0x00, 1);
    ASSERT_EQ(fl.data.size(), 1u);
    EXPECT_EQ(fl.data[0] & 0x08, 0) << "idle chip: the flag reads true";
}

// Each fault on a register write: what the host sees and whether it landed.
TEST_F(SimProtocol, FaultsOnACommand)
{
    struct Case {
        FaultKind kind;
        TransferStatus status;
        int ackByte;  // -1: not read
        bool applied;
    } cases[] = {
        {FaultKind::RefuseAck, TransferStatus::Ok, 0x00, false},
        {FaultKind::FailControl, TransferStatus::Error, -1, false},
        {FaultKind::Stall, TransferStatus::Stall, -1, false},
        {FaultKind::Timeout, TransferStatus::Timeout, -1, false},
    };
    // The value changes in every case, so a register already holding a previous case's value
    // cannot make the applied check pass.
    uint8_t value = 1;
    for (const Case& c : cases) {
        ++value;
        dev.failTransfer(0, c.kind);
        EXPECT_EQ(out(dev, 0x83, 0, {0x20, value}), c.status);
        if (c.ackByte >= 0) {
            EXPECT_EQ(ack(dev), c.ackByte);
        }
        EXPECT_EQ(dev.chip().reg(0x20) == value, c.applied) << int(c.kind);
        // The next command is unaffected.
        ASSERT_TRUE(writeReg(dev, 0x21, value));
        EXPECT_EQ(dev.chip().reg(0x21), value);
    }
    // A refused acknowledgement read (the command itself did land).
    dev.addFault(FaultRule{FaultKind::RefuseAck, FaultMatch::Ack});
    ASSERT_EQ(out(dev, 0x83, 0, {0x22, 0x77}), TransferStatus::Ok);
    EXPECT_EQ(ack(dev), 0x00);
    EXPECT_EQ(dev.chip().reg(0x22), 0x77);
    // A register read whose marker is refused.
    dev.failTransfer(0, FaultKind::RefuseAck);
    uint32_t v = 0;
    EXPECT_FALSE(readReg(dev, 0x22, 1, v));
    // A timed-out read delivers part of its reply.
    dev.failTransfer(0, FaultKind::Timeout);
    InReply r = in(dev, 0x8E, 0x2222, 5);
    EXPECT_EQ(r.status, TransferStatus::Timeout);
    EXPECT_EQ(r.data.size(), 2u);
}

// Each case arms an acknowledged header first, because the fault must hit a bulk transfer the
// device would otherwise accept. ShortBulk moves half of the 100 bytes and still reports Ok.
// Timeout moves the same half but reports Timeout, and Stall moves nothing.
TEST_F(SimProtocol, FaultsOnBulkTransfers)
{
    std::vector<uint8_t> data(100, 0x5A);
    uint32_t n = 0;
    struct Case {
        FaultKind kind;
        TransferStatus status;
        uint32_t moved;
    } cases[] = {
        {FaultKind::ShortBulk, TransferStatus::Ok, 50},
        {FaultKind::Timeout, TransferStatus::Timeout, 50},
        {FaultKind::Stall, TransferStatus::Stall, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(command(dev, 0x82, 1, header(0x1000C000, 100)));
        dev.addFault(FaultRule{c.kind, FaultMatch::BulkOut});
        EXPECT_EQ(dev.bulkOut(kBulkOut, data.data(), 100, n), c.status);
        EXPECT_EQ(n, c.moved);
        // Read faults the same way.
        std::vector<uint8_t> back(100);
        ASSERT_TRUE(command(dev, 0x82, 0, header(0x1000C000, 100)));
        dev.addFault(FaultRule{c.kind, FaultMatch::BulkIn});
        EXPECT_EQ(dev.bulkIn(kBulkIn, back.data(), 100, n), c.status);
        EXPECT_EQ(n, c.moved);
    }
}

// The rule's last two numbers skip two matching writes and then fail the next two. So writes 1 and
// 2 pass, 3 and 4 fail, and 5 passes again.
TEST_F(SimProtocol, MatchedFaultsSkipAndRepeat)
{
    // Fail the third register write (wValue 0x83), twice.
    dev.addFault(FaultRule{FaultKind::FailControl, FaultMatch::ControlOut, 0x83, 2, 2});
    std::vector<bool> ok;
    for (int i = 0; i < 5; ++i)
        ok.push_back(writeReg(dev, 0x30, uint8_t(i)));
    EXPECT_EQ(ok, (std::vector<bool>{true, true, false, false, true}));
    // Clock codes are not register writes: untouched by that rule.
    dev.addFault(FaultRule{FaultKind::Stall, FaultMatch::ControlOut, 0x8C, 0, 1});
    EXPECT_TRUE(writeReg(dev, 0x30, 9));
    EXPECT_FALSE(command(dev, 0x8C, 16, {0x0D}));
    EXPECT_TRUE(command(dev, 0x8C, 16, {0x0D}));
}

// failTransfer(1, DeviceGone) lets one transfer through. From the next one on, every transfer
// returns NoDevice and open() fails until setGone(false) is called.
TEST_F(SimProtocol, DeviceGoneStaysGone)
{
    ASSERT_TRUE(writeReg(dev, 0x03, 0x10));
    dev.failTransfer(1, FaultKind::DeviceGone);
    EXPECT_EQ(in(dev, 0x8E, 0x0122, 2).status, TransferStatus::Ok);
    EXPECT_EQ(in(dev, 0x8E, 0x0122, 2).status, TransferStatus::NoDevice);
    EXPECT_EQ(out(dev, 0x83, 0, {0x03, 0}), TransferStatus::NoDevice);
    std::vector<uint8_t> b(4);
    uint32_t n = 0;
    EXPECT_EQ(dev.bulkIn(kBulkIn, b.data(), 4, n), TransferStatus::NoDevice);
    EXPECT_EQ(dev.open(), usbsim::OpenResult::Failed);
    dev.setGone(false);
    EXPECT_EQ(dev.open(), usbsim::OpenResult::Ok);
    EXPECT_TRUE(dev.lampOn()) << "the write sent while gone never landed";
}

// Registers, memory and the lamp come through reset, close and open unchanged. A header armed
// before the reset is dropped, so the bulk that follows stalls. The device was never opened
// before, so opens() counts only the explicit open().
TEST_F(SimProtocol, ChipStateSurvivesResetAndReopen)
{
    ASSERT_TRUE(writeRegs(dev, {{0x03, 0x10}, {0x5E, 0x00}, {0x2C, 0x09}}));
    ASSERT_TRUE(writeMemory(dev, 0x01000000, {9, 8, 7, 6}));
    // A header armed before the reset does not survive it.
    ASSERT_TRUE(command(dev, 0x82, 1, header(0x01000200, 4)));
    dev.reset();
    dev.close();
    ASSERT_EQ(dev.open(), usbsim::OpenResult::Ok);
    std::vector<uint8_t> d{1, 1, 1, 1};
    uint32_t n = 0;
    EXPECT_EQ(dev.bulkOut(kBulkOut, d.data(), 4, n), TransferStatus::Stall);
    EXPECT_EQ(reg(dev, 0x03), 0x10u);
    EXPECT_EQ(reg(dev, 0x2C), 0x09u);
    EXPECT_EQ(reg(dev, 0x101) & 0x04, 0x04u) << "lamp still on";
    EXPECT_EQ(dev.memoryWords(0x01000000, 2), (std::vector<uint16_t>{0x0809, 0x0607}));
    EXPECT_EQ(dev.resets(), 1u);
    EXPECT_EQ(dev.closes(), 1u);
    EXPECT_EQ(dev.opens(), 1u);
}

// writeRegs with two pairs sends one ControlOut carrying both pairs and then one ControlIn that
// reads the 0x55 acknowledgement. Trace entries are indexed from 0 and stamped with the virtual
// time.
TEST_F(SimProtocol, TraceAndSimulatedTime)
{
    uint64_t t0 = clock.nowUs();
    ASSERT_TRUE(writeRegs(dev, {{0x10, 1}, {0x11, 2}}));
    std::vector<ktsim::TraceEntry> tr = dev.trace();
    ASSERT_EQ(tr.size(), 2u);
    EXPECT_EQ(tr[0].kind, TraceKind::ControlOut);
    EXPECT_EQ(tr[0].setup.bmRequestType, 0x40);
    EXPECT_EQ(tr[0].setup.bRequest, 0x0C);
    EXPECT_EQ(tr[0].setup.wValue, 0x83);
    EXPECT_EQ(tr[0].data, (std::vector<uint8_t>{0x10, 1, 0x11, 2}));
    EXPECT_EQ(tr[1].kind, TraceKind::ControlIn);
    EXPECT_EQ(tr[1].setup.wIndex, 0x20);
    EXPECT_EQ(tr[1].data, (std::vector<uint8_t>{0x55}));
    EXPECT_EQ(tr[1].index, 1u);
    EXPECT_GT(tr[1].timeUs, tr[0].timeUs);
    EXPECT_GT(clock.nowUs(), t0);
    EXPECT_LT(clock.nowUs() - t0, 2000u) << "two control transfers take well under 2 ms";
    // A 64 KiB bulk write takes about 1.6 ms at 40 MB/s.
    ASSERT_TRUE(writeRegs(dev, {{0xD0, 10}, {0xD1, 18}, {0xD2, 26}}));
    uint64_t t1 = clock.nowUs();
    ASSERT_TRUE(writeMemory(dev, 0x10014000, std::vector<uint8_t>(65536, 1)));
    // 65536 bytes at 40 MB/s take about 1640 µs. The bounds leave room above that for the header
    // and acknowledgement transfers.
    EXPECT_GT(clock.nowUs() - t1, 1500u);
    EXPECT_LT(clock.nowUs() - t1, 5000u);
}

} // namespace
