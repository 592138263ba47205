// The command protocol over the simulated bus: each operation's wire trace,
// the register shadow, reply checks, refused arguments, the fail-the-k-th-
// transaction sweep of composite operations, and the link lock.
#include "engine_clock.h"
#include "protocol.h"
#include "scripted_device.h"
#include "usb_sim_bus.h"
#include "usb_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

using kttest::Fault;
using kttest::RegisterWrite;
using kttest::ScriptedDevice;
using Trace = std::vector<std::string>;

namespace {

// The acknowledgement read as the trace renders it, which follows every command in these traces;
// AcknowledgementMustBe0x55 shows that only a reply byte of 0x55 lets the command succeed.
const std::string kAck = "IN 008e 0020 (1)";

// A KT6581 stand-in on the simulated bus, the link open, the shadow zeroed
// and the trace empty.
class ProtocolTest : public ::testing::Test {
protected:
    // The link and gRegisterShadow are process-wide, so each test resets both here rather than
    // relying on what an earlier test left behind.
    void SetUp() override
    {
        closeDeviceLink();
        usbsim::SimBus::instance().clear();
        // The shadow survives a close and reopen (ShadowSurvivesAReopen), and bit-field writes
        // combine with it, so a stale value from another test would change the expected bytes.
        std::memset(&gRegisterShadow, 0, sizeof gRegisterShadow);
        dev = std::make_shared<ScriptedDevice>();
        usbsim::SimBus::instance().attach(dev);
        ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
        // Clearing after the open makes each expected trace begin with the operation under test,
        // and restarts the transaction numbering that failAt uses.
        dev->clearTrace();
    }
    void TearDown() override
    {
        closeDeviceLink();
        usbsim::SimBus::instance().clear();
    }

    // Attached to the simulated bus; FailKth replaces it with a fresh device between faults.
    std::shared_ptr<ScriptedDevice> dev;
};

// ---- (operation, arguments) -> wire trace --------------------------------------

struct WireCase {
    // Also names the generated test instance.
    const char* name;
    std::function<void(ScriptedDevice&)> prepare;  // shadow or device set-up
    // Runs with the link open; its own checks of read values are folded into the returned bool.
    std::function<bool()> operation;
    // Expected return of operation; false marks a refused call whose shadow must stay unchanged.
    bool result;
    // Every transaction in order, as traceText renders it; an empty trace means nothing reached
    // the wire.
    Trace trace;
};

// Scratch buffer for the bulk cases; only the traffic is checked, never the contents, and 64 bytes
// covers the largest case of 48.
std::vector<uint8_t> gBuffer(64);

// Each OUT entry shows wValue, wIndex and the data bytes; bank-1 registers (0x100 and up) set
// 0x100 in wValue and send only the low byte. Multi-byte writes go most significant byte first,
// one pair per register: writeRegister16(0xA4, 0x1234) sends a4 12 then a5 34. In the masking
// case, shadow 0xF0 with bits 0-1 set from 0xFF keeps only 3, giving f3.
const WireCase kWireCases[] = {
    {"WriteRegister", nullptr, [] { return writeRegister(0x05, 0xAB); }, true,
     {"OUT 0083 0000 [05 ab]", kAck}},
    {"WriteRegisterBank1", nullptr, [] { return writeRegister(0x1A0, 0x01); }, true,
     {"OUT 0183 0000 [a0 01]", kAck}},
    {"WriteRegister16", nullptr, [] { return writeRegister16(0xA4, 0x1234); }, true,
     {"OUT 0083 0000 [a4 12 a5 34]", kAck}},
    {"WriteRegister16LastRun", nullptr, [] { return writeRegister16(0xFE, 0xBEEF); }, true,
     {"OUT 0083 0000 [fe be ff ef]", kAck}},
    {"WriteRegister24", nullptr, [] { return writeRegister24(0x10, 0x123456); }, true,
     {"OUT 0083 0000 [10 12 11 34 12 56]", kAck}},
    {"WriteRegister24LastRun", nullptr, [] { return writeRegister24(0xFD, 0x010203); }, true,
     {"OUT 0083 0000 [fd 01 fe 02 ff 03]", kAck}},
    // A bit field combines with the shadow, never with the chip.
    {"BitsFromTheShadow",
     [](ScriptedDevice& d) {
         // Shadow 0x15 with bits 6-7 set to 3 gives 0xC0 | 0x15 = 0xD5; the chip's 0xFF would have
         // produced 0xFF, so d5 on the wire shows the chip is never read.
         gRegisterShadow.entries[0x05].value = 0x15;
         d.setRegister(0x05, 0xFF);
     },
     [] { return writeRegisterBits(0x05, 6, 2, 3); }, true, {"OUT 0083 0000 [05 d5]", kAck}},
    {"BitsValueMaskedToTheField", [](ScriptedDevice&) { gRegisterShadow.entries[0x3B].value = 0xF0; },
     [] { return writeRegisterBits(0x3B, 0, 2, 0xFF); }, true, {"OUT 0083 0000 [3b f3]", kAck}},
    {"BitsClearAField", [](ScriptedDevice&) { gRegisterShadow.entries[0x3C].value = 0xFF; },
     [] { return writeRegisterBits(0x3C, 2, 3, 0); }, true, {"OUT 0083 0000 [3c e3]", kAck}},
    {"BitsOfAFreshRegister", nullptr, [] { return writeRegisterBits(0x40, 3, 1, 1); }, true,
     {"OUT 0083 0000 [40 08]", kAck}},
    {"ReadRegister", [](ScriptedDevice& d) { d.setRegister(0x30, 0x9A); },
     [] {
         uint8_t v = 0;
         // The request puts the register's low byte in the high byte of wIndex (3022) and asks for
         // one byte more than the value, as readRegister32 asks for five.
         return readRegister(0x30, &v) && v == 0x9A;
     },
     true, {"IN 008e 3022 (2)"}},
    {"ReadRegister16Bank1",
     [](ScriptedDevice& d) {
         d.setRegister(0x1A4, 0x12);
         // One three-byte request reads both registers; the lower address is the high byte, giving
         // 0x1234.
         d.setRegister(0x1A5, 0x34);
     },
     [] {
         uint16_t v = 0;
         return readRegister16(0x1A4, &v) && v == 0x1234;
     },
     true, {"IN 018e a422 (3)"}},
    {"ReadRegister24",
     [](ScriptedDevice& d) {
         d.setRegister(0x10, 0x01);
         d.setRegister(0x11, 0x02);
         d.setRegister(0x12, 0x03);
     },
     [] {
         uint32_t v = 0;
         // Three registers in one four-byte request, assembled most significant first into
         // 0x010203.
         return readRegister24(0x10, &v) && v == 0x010203;
     },
     true, {"IN 008e 1022 (4)"}},
    {"ReadRegister32Status", [](ScriptedDevice& d) { d.setRegister(0x103, 0x01); },
     [] {
         uint32_t v = 0;
         // Only 0x103 holds 1; as the second of four bytes read most significant first from 0x102,
         // it lands in bits 16-23, so the value is 0x00010000 = 65536.
         return readRegister32(0x102, &v) && v == 65536;
     },
     true, {"IN 018e 0222 (5)"}},
    {"ClockCode", nullptr, [] { return writeClockCode(16, 0x2A); }, true,
     {"OUT 008c 0010 [2a]", kAck}},
    {"DeviceMemoryWrite", nullptr,
     [] { return writeDeviceMemory(0x00012345, gBuffer.data(), 6); }, true,
     {"OUT 0082 0001 [45 23 01 00 06 00 00 00]", kAck, "BULK-OUT 02 (6)"}},
    {"DeviceMemoryRead", nullptr, [] { return readDeviceMemory(0x2000, gBuffer.data(), 4); },
     true, {"OUT 0082 0000 [00 20 00 00 04 00 00 00]", kAck, "BULK-IN 81 (4)"}},
    {"ImageData", nullptr, [] { return readImageData(gBuffer.data(), 48); }, true,
     {"OUT 0082 0000 [00 00 00 10 30 00 00 00]", kAck, "BULK-IN 81 (48)"}},
    {"LatchScanCounter", nullptr, [] { return latchScanCounter(kScanCounterLatchWord); }, true,
     {"OUT 008b 0006 [00 00 10 01]", kAck}},
    {"ReadScanCounter", [](ScriptedDevice& d) { d.setCounter(5, 0x00030201); },
     [] {
         // Preset to a value the counter does not hold, so the check fails unless the read stored
         // the device's word.
         uint32_t c = 7;
         return readScanCounter(&c) && c == 0x00030201;
     },
     true, {"IN 008a 0005 (4)"}},
    {"StatusByte", [](ScriptedDevice& d) { d.setStatusByte(0x42); },
     [] {
         uint8_t s = 0;
         return readStatusRequest(&s) && s == 0x42;
     },
     true, {"IN 008e 0021 (1)"}},
    {"StatusFlagBit3Clear", [](ScriptedDevice& d) { d.setStatusByte(0xF7); },
     [] {
         bool f = false;
         // Status byte 0xF7 has bit 3 clear and the flag reads true, while 0x08 below has bit 3
         // set and reads false: the flag is bit 3 inverted.
         return readStatusFlag(&f) && f;
     },
     true, {"IN 008e 0000 (1)"}},
    {"StatusFlagBit3Set", [](ScriptedDevice& d) { d.setStatusByte(0x08); },
     [] {
         bool f = true;
         return readStatusFlag(&f) && !f;
     },
     true, {"IN 008e 0000 (1)"}},
    {"Acknowledge", nullptr, [] { return readAcknowledge(); }, true, {kAck}},
    {"CounterCommand3", nullptr, [] { return sendCounterCommand3(0x11223344); }, true,
     {"OUT 008b 0003 [44 33 22 11]", kAck}},
    {"CounterCommand5", nullptr, [] { return sendCounterCommand5(1); }, true,
     {"OUT 008b 0005 [01 00 00 00]", kAck}},
    {"CounterRead1", [](ScriptedDevice& d) { d.setCounter(1, 0xCAFEF00D); },
     [] {
         uint32_t w = 0;
         // One four-byte IN with wIndex 1 carries the whole counter word.
         return readCounterIndex1(&w) && w == 0xCAFEF00D;
     },
     true, {"IN 008a 0001 (4)"}},
    {"ListBelowOnePair", nullptr,
     [] {
         RegisterPair p[1] = {{0x01, 0x02}};
         // The length is a byte count and only whole pairs are written: 3 bytes is less than one
         // pair, so nothing is sent and the call still succeeds.
         return writeRegisterList(p, 3);
     },
     true, {}},
    {"ListRemainderBytesIgnored", nullptr,
     [] {
         RegisterPair p[3] = {{0x01, 0x02}, {0x03, 0x04}, {0x05, 0x06}};
         // 10 bytes cover two whole pairs; the third pair is never sent.
         return writeRegisterList(p, 10);
     },
     true, {"OUT 0083 0000 [01 02 03 04]", kAck}},
    {"ListValueLowByteOnly", nullptr,
     [] {
         // Only the value's low byte goes on the wire, so 0x1FF is sent as ff.
         RegisterPair p[1] = {{0x07, 0x1FF}};
         return writeRegisterList(p, sizeof p);
     },
     true, {"OUT 0083 0000 [07 ff]", kAck}},

    // Refused before anything reaches the shadow or the wire.
    {"Write16OfBank1", nullptr, [] { return writeRegister16(0x102, 0x1234); }, false, {}},
    {"Write16CrossingFF", nullptr, [] { return writeRegister16(0xFF, 0x1234); }, false, {}},
    {"Write24CrossingFF", nullptr, [] { return writeRegister24(0xFE, 0x123456); }, false, {}},
    {"Write24OfBank1", nullptr, [] { return writeRegister24(0x110, 0x123456); }, false, {}},
    {"WriteBeyondLastRegister", nullptr, [] { return writeRegister(0x200, 1); }, false, {}},
    {"BitsBeyondLastRegister", nullptr, [] { return writeRegisterBits(0x200, 0, 1, 1); }, false,
     {}},
    {"BitsFieldPastBit7", nullptr, [] { return writeRegisterBits(0x05, 6, 3, 1); }, false, {}},
    {"BitsZeroWidth", nullptr, [] { return writeRegisterBits(0x05, 0, 0, 1); }, false, {}},
    {"ListWithARegisterBeyond", nullptr,
     [] {
         RegisterPair p[3] = {{0x01, 0x02}, {0x234, 0x04}, {0x05, 0x06}};
         // One register beyond the last one refuses the whole list; even the valid first pair is
         // neither sent nor shadowed.
         return writeRegisterList(p, sizeof p);
     },
     false, {}},
    {"ReadBeyondLastRegister", nullptr,
     [] {
         uint8_t v;
         return readRegister(0x200, &v);
     },
     false, {}},
    {"ListWithoutPairs", nullptr, [] { return writeRegisterList(nullptr, 8); }, false, {}},
    {"MemoryWithoutBuffer", nullptr, [] { return writeDeviceMemory(0, nullptr, 8); }, false, {}},
};

// Runs each WireCase on a fresh ProtocolTest fixture.
class WireTrace : public ProtocolTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireTrace, MatchesTheRequestSet)
{
    const WireCase& c = GetParam();
    if (c.prepare)
        c.prepare(*dev);
    // Copied before the call so that a refused operation can be shown to leave the shadow byte for
    // byte as it was.
    RegisterShadow before = gRegisterShadow;
    EXPECT_EQ(c.operation(), c.result);
    EXPECT_EQ(dev->traceText(), c.trace);
    if (!c.result) {
        EXPECT_EQ(std::memcmp(&before, &gRegisterShadow, sizeof before), 0) << "shadow touched";
    }
}

// Test names come from WireCase::name, so each case is reported separately.
INSTANTIATE_TEST_SUITE_P(Protocol, WireTrace, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Register lists: packets per bank --------------------------------------------

std::vector<RegisterPair> pairs(uint16_t first, size_t n, uint16_t valueBase = 0)
{
    // n consecutive registers from first, with values valueBase, valueBase+1, ... masked to one
    // byte; pairs(0x00, 64, 1) gives register 0x3F the value 0x40.
    std::vector<RegisterPair> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({uint16_t(first + i), uint16_t((valueBase + i) & 0xFF)});
    return out;
}

std::vector<RegisterPair> concat(std::initializer_list<std::vector<RegisterPair>> parts)
{
    std::vector<RegisterPair> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<RegisterPair> alternating(size_t n)
{
    // Even i go to bank-0 register i/2, odd i to bank-1 register 0x100 | i/2, so both banks fill
    // at the same pace.
    std::vector<RegisterPair> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({uint16_t((i % 2 ? 0x100 : 0) | (i / 2)), uint16_t(i)});
    return out;
}

struct ListCase {
    const char* name;
    std::vector<RegisterPair> list;
    // (wValue, data bytes) of each register-write packet, in wire order.
    std::vector<std::pair<uint16_t, uint16_t>> packets;
};

// Each bank buffers up to 32 pairs (64 data bytes, two per pair) and sends a packet as soon as its
// buffer is full; what remains goes at the end, bank 0 before bank 1. With alternating(80), bank 0
// fills at the 63rd pair and bank 1 at the 64th, then 8 pairs (16 bytes) remain for each.
const ListCase kListCases[] = {
    {"OnePacketOf32", pairs(0x00, 32), {{0x83, 64}}},
    {"TwoFullPacketsNoRemainder", pairs(0x00, 64), {{0x83, 64}, {0x83, 64}}},
    {"FullPacketThenRemainders", concat({pairs(0x00, 33), pairs(0x110, 1)}),
     {{0x83, 64}, {0x83, 2}, {0x183, 2}}},
    {"Bank1ListedFirstGoesAfterBank0", concat({pairs(0x120, 2), pairs(0x40, 3)}),
     {{0x83, 6}, {0x183, 4}}},
    {"FullBank1PacketGoesWhenFull", concat({pairs(0x100, 32), pairs(0x00, 1)}),
     {{0x183, 64}, {0x83, 2}}},
    {"InterleavedBanks", alternating(80), {{0x83, 64}, {0x183, 64}, {0x83, 16}, {0x183, 16}}},
    {"OnlyBank1", pairs(0x100, 5), {{0x183, 10}}},
};

class ListPackets : public ProtocolTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListPackets, SplitPerBankAt32Pairs)
{
    const ListCase& c = GetParam();
    // The length passed is in bytes, not pairs.
    ASSERT_TRUE(writeRegisterList(c.list.data(), c.list.size() * sizeof(RegisterPair)));
    std::vector<std::pair<uint16_t, uint16_t>> packets;
    auto trace = dev->trace();
    for (size_t i = 0; i < trace.size(); ++i) {
        if (i % 2 == 0) {  // each packet, then its acknowledgement read
            ASSERT_EQ(trace[i].type, kttest::Transaction::Type::ControlOut);
            // Keeps only wValue (the bank) and wLength (data bytes) so that packet boundaries can
            // be compared.
            packets.push_back({trace[i].setup.wValue, trace[i].setup.wLength});
        } else {
            EXPECT_EQ(trace[i].describe(), kAck);
        }
    }
    EXPECT_EQ(packets, c.packets);

    // Every pair arrived with its value; pairs of one bank in list order.
    for (uint16_t bank : {0, 0x100}) {
        // Order is checked within one bank only, because bank-1 pairs can go out before or after
        // bank-0 pairs listed earlier.
        std::vector<RegisterWrite> sent, listed;
        for (const auto& w : dev->registerWrites())
            if ((w.reg & 0x100) == bank)
                sent.push_back(w);
        for (const auto& p : c.list)
            if ((p.reg & 0x100) == bank)
                listed.push_back({p.reg, uint8_t(p.value)});
        EXPECT_EQ(sent, listed) << "bank " << bank;
    }
    // The shadow records the low byte of every listed value.
    for (const auto& p : c.list)
        EXPECT_EQ(gRegisterShadow[p.reg], uint8_t(p.value));
}

INSTANTIATE_TEST_SUITE_P(Protocol, ListPackets, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The shadow on a failed send -------------------------------------------------

TEST_F(ProtocolTest, ShadowHoldsTheValueOfAFailedWrite)
{
    // Refused acknowledgement: the chip may have applied it; the shadow has it.
    dev->failAt(2, Fault::refuseAck());
    // failAt counts transactions from the last clearTrace, so 2 is the acknowledgement read after
    // the command.
    EXPECT_FALSE(writeRegister(0x21, 0x5A));
    EXPECT_EQ(gRegisterShadow[0x21], 0x5A);

    // Failed command: no acknowledgement is read; the shadow still has it.
    dev->clearTrace();
    // Transaction 1 is now the command itself, so the trace ends at the stalled OUT with no
    // acknowledgement read.
    dev->failAt(1, Fault::stall());
    EXPECT_FALSE(writeRegisterBits(0x21, 0, 4, 0x3));
    // 0x5A with bits 0-3 set to 3 gives 0x53, recorded even though the command stalled.
    EXPECT_EQ(gRegisterShadow[0x21], 0x53);
    EXPECT_EQ(dev->traceText(), (Trace{"OUT 0083 0000 [21 53] -> stall"}));

    // The next bit-field write builds on the shadow, not on what the chip holds.
    dev->clearTrace();
    // Bits 4-7 set to 0xC on the shadow's 0x53 give 0xC3.
    EXPECT_TRUE(writeRegisterBits(0x21, 4, 4, 0xC));
    EXPECT_EQ(dev->traceText(), (Trace{"OUT 0083 0000 [21 c3]", kAck}));
    EXPECT_EQ(gRegisterShadow.entries[0x21].reg, 0);  // the number field stays 0
}

TEST_F(ProtocolTest, AListStopsAtItsFirstFailedPacket)
{
    // A bank-1 pair waits in its buffer while bank 0 fills two packets; the
    // second packet fails.
    auto list = concat({pairs(0x110, 1, 0x77), pairs(0x00, 64, 1), pairs(0x50, 1, 0x99)});
    // Transactions are packet, acknowledgement, second packet; the third fails, so no
    // acknowledgement follows it.
    dev->failAt(3, Fault::error());
    EXPECT_FALSE(writeRegisterList(list.data(), list.size() * sizeof(RegisterPair)));
    EXPECT_EQ(dev->transactionCount(), 3u);
    // The shadow records each pair as it is buffered, before its packet is sent.
    EXPECT_EQ(gRegisterShadow[0x110], 0x77);  // handled, never sent
    // pairs(0x00, 64, 1) gives 0x3F the value 0x40, and it is recorded even though its packet
    // failed.
    EXPECT_EQ(gRegisterShadow[0x3F], 0x40);   // in the failed packet
    EXPECT_EQ(gRegisterShadow[0x50], 0x00);   // after the failure: not recorded
    // The bank-1 pair was still buffered when the list stopped, so the chip never received it.
    EXPECT_EQ(dev->registerValue(0x110), 0x00);
}

TEST_F(ProtocolTest, ShadowSurvivesAReopen)
{
    ASSERT_TRUE(writeRegister(0x0A, 0x3C));
    closeDeviceLink();
    ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
    dev->clearTrace();
    ASSERT_TRUE(writeRegisterBits(0x0A, 0, 1, 1));
    // The reopened link builds on the kept shadow value: 0x3C with bit 0 set gives 0x3D.
    EXPECT_EQ(dev->registerWrites(), (std::vector<RegisterWrite>{{0x0A, 0x3D}}));
}

// ---- Replies -------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    // Replaces the reply to the single IN that readRegister32 sends, transaction 1.
    Fault reply;  // the answer to the operation's IN request
    bool result;
    // The expected output after the call.
    uint32_t value;  // the output afterwards (preset to 0xEE... when untouched)
};

class RegisterReplies : public ProtocolTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RegisterReplies, Read32ChecksTheMarker)
{
    const ReplyCase& c = GetParam();
    // readRegister32 issues only this one IN, so failAt(1) targets its reply.
    dev->failAt(1, c.reply);
    uint32_t v = 0xEEEEEEEE;
    EXPECT_EQ(readRegister32(0x102, &v), c.result);
    EXPECT_EQ(v, c.value);
}

// Four value bytes most significant first, then a 0x55 marker; a wrong marker, a missing fifth
// byte (even when 0x55 appears earlier) or a failed transfer leaves the output untouched.
const ReplyCase kRegisterReplies[] = {
    {"Marked", Fault::answer({0x00, 0x01, 0x00, 0x00, 0x55}), true, 65536},
    {"MostSignificantFirst", Fault::answer({0x12, 0x34, 0x56, 0x78, 0x55}), true, 0x12345678},
    {"WrongMarker", Fault::answer({0x00, 0x01, 0x00, 0x00, 0x54}), false, 0xEEEEEEEE},
    {"ShortReply", Fault::answer({0x55, 0x55, 0x55, 0x55}), false, 0xEEEEEEEE},
    {"EmptyReply", Fault::shortTransfer(0), false, 0xEEEEEEEE},
    {"Stall", Fault::stall(), false, 0xEEEEEEEE},
};

INSTANTIATE_TEST_SUITE_P(Protocol, RegisterReplies, ::testing::ValuesIn(kRegisterReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, UnmarkedRepliesMustBeComplete)
{
    // The scan counter and the status byte carry no marker: only a full
    // reply counts, and a short one never leaves stale bytes behind.
    uint32_t count = 0xEEEE;
    // Two of four bytes arrive, which counts as a failure, and the output is zeroed rather than
    // left at 0xEEEE.
    dev->failAt(1, Fault::answer({0x01, 0x02}));
    EXPECT_FALSE(readScanCounter(&count));
    EXPECT_EQ(count, 0u);
    // Each read here is a single transaction and the trace is never cleared, so the fault numbers
    // 1 to 5 step through the calls in order.
    dev->failAt(2, Fault::error());
    count = 0xEEEE;
    EXPECT_FALSE(readScanCounter(&count));
    EXPECT_EQ(count, 0u);

    uint8_t status = 0xEE;
    dev->failAt(3, Fault::shortTransfer(0));
    EXPECT_FALSE(readStatusRequest(&status));
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    dev->failAt(4, Fault::answer({0x01}));
    // The one arrived byte lands in buffer[0]; the rest of the requested four are zeroed.
    EXPECT_FALSE(vendorReadRequest(0x8A, 5, 4, buffer));
    EXPECT_EQ(buffer[0], 0x01);
    EXPECT_EQ(buffer[1], 0x00);  // zeroed, not stale
    bool flag = false;
    dev->failAt(5, Fault::shortTransfer(0));
    EXPECT_FALSE(readStatusFlag(&flag));
}

TEST_F(ProtocolTest, AcknowledgementMustBe0x55)
{
    // Each non-0x55 byte, including values next to it and its complement 0xAA, fails the command.
    for (uint8_t ack : {0x00, 0x54, 0x56, 0xAA, 0xFF}) {
        dev->setAckByte(ack);
        EXPECT_FALSE(writeClockCode(19, 0x01)) << int(ack);
    }
    dev->setAckByte(0x55);
    EXPECT_TRUE(writeClockCode(19, 0x01));
}

// ---- Bulk transfers ----------------------------------------------------------------

TEST_F(ProtocolTest, MemoryWriteCarriesTheBytes)
{
    std::vector<uint8_t> table(1024);
    // Into bytes, iota wraps after 255, so the table holds 0 to 255 four times.
    std::iota(table.begin(), table.end(), 0);
    ASSERT_TRUE(writeDeviceMemory(0x00030000, table.data(), uint32_t(table.size())));
    auto writes = dev->memoryWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 0x00030000u);
    // A single memory write carries the whole kilobyte at its address.
    EXPECT_EQ(writes[0].bytes, table);
}

TEST_F(ProtocolTest, ImageDataArrivesInTheCallersBuffer)
{
    // Casting to uint8_t wraps the index past 255, so every byte of the 300 can be checked against
    // the same formula.
    dev->setBulkInPattern([](uint64_t i) { return uint8_t(0xA0 ^ i); });
    std::vector<uint8_t> buf(300, 0);
    ASSERT_TRUE(readImageData(buf.data(), uint32_t(buf.size())));
    for (size_t i = 0; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], uint8_t(0xA0 ^ i));
}

struct BulkFaultCase {
    const char* name;
    // The transaction number given to failAt.
    size_t at;
    Fault fault;
    Trace trace;
};

// writeDeviceMemory(0x1000, 16 bytes) sends a header with the address and then the length, each in
// four bytes least significant first, reads the acknowledgement and then sends the data by bulk. A
// refused acknowledgement stops before the bulk transfer, and a bulk write of 15 of 16 bytes still
// fails.
const BulkFaultCase kWriteFaults[] = {
    {"HeaderFails", 1, Fault::stall(), {"OUT 0082 0001 [00 10 00 00 10 00 00 00] -> stall"}},
    {"HeaderRefused", 2, Fault::refuseAck(), {"OUT 0082 0001 [00 10 00 00 10 00 00 00]", kAck}},
    {"ShortWrite", 3, Fault::shortTransfer(15),
     {"OUT 0082 0001 [00 10 00 00 10 00 00 00]", kAck, "BULK-OUT 02 (16)"}},
    {"WriteTimesOut", 3, Fault::timeout(8),
     {"OUT 0082 0001 [00 10 00 00 10 00 00 00]", kAck, "BULK-OUT 02 (16) -> timeout"}},
    {"DeviceGone", 3, Fault::gone(),
     {"OUT 0082 0001 [00 10 00 00 10 00 00 00]", kAck, "BULK-OUT 02 (16) -> no-device"}},
};

class MemoryWriteFaults : public ProtocolTest,
                          public ::testing::WithParamInterface<BulkFaultCase> {};

TEST_P(MemoryWriteFaults, FailAndStop)
{
    uint8_t data[16] = {};
    dev->failAt(GetParam().at, GetParam().fault);
    EXPECT_FALSE(writeDeviceMemory(0x1000, data, sizeof data));
    EXPECT_EQ(dev->traceText(), GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(Protocol, MemoryWriteFaults, ::testing::ValuesIn(kWriteFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, ShortImageReadFailsAndKeepsWhatArrived)
{
    std::vector<uint8_t> buf(64, 0xEE);
    // Transaction 3 is the bulk read; only 10 bytes arrive, so byte 9 is filled and byte 10 keeps
    // its 0xEE.
    dev->failAt(3, Fault::shortTransfer(10));
    EXPECT_FALSE(readImageData(buf.data(), 64));
    EXPECT_EQ(buf[9], 9);
    EXPECT_EQ(buf[10], 0xEE);
    // The second call's bulk read is transaction 6; a count of 6 shows it is not retried after the
    // timeout.
    dev->failAt(6, Fault::timeout(32));
    EXPECT_FALSE(readImageData(buf.data(), 64));
    EXPECT_EQ(dev->transactionCount(), 6u);
}

// ---- Fail the k-th transaction -------------------------------------------------------

struct Composite {
    const char* name;
    std::function<bool()> run;
};

// 33 bank-0 pairs and one bank-1 pair make three packets, each followed by its acknowledgement.
std::vector<RegisterPair> gLongList = concat({pairs(0x00, 33), pairs(0x110, 1)});
uint8_t gData[32];

const Composite kComposites[] = {
    {"WriteRegister", [] { return writeRegister(0x10, 1); }},
    {"WriteRegister24", [] { return writeRegister24(0x20, 0xABCDEF); }},
    {"RegisterList", [] {
         return writeRegisterList(gLongList.data(), gLongList.size() * sizeof(RegisterPair));
     }},
    {"DeviceMemoryWrite", [] { return writeDeviceMemory(0x4000, gData, sizeof gData); }},
    {"ImageData", [] { return readImageData(gData, sizeof gData); }},
    {"LatchScanCounter", [] { return latchScanCounter(kScanCounterLatchWord); }},
};

class FailKth : public ProtocolTest, public ::testing::WithParamInterface<Composite> {};

TEST_P(FailKth, StopsAtTheFailedTransaction)
{
    const Composite& op = GetParam();
    // A fault-free run gives the reference trace and the number of transactions to fail in turn.
    ASSERT_TRUE(op.run());
    const auto clean = dev->traceText();
    const auto cleanTrace = dev->trace();
    const size_t n = clean.size();
    ASSERT_GT(n, 0u);
    for (size_t k = 1; k <= n; ++k) {
        const auto type = cleanTrace[k - 1].type;
        // Faults that any transaction can suffer; a refused acknowledgement applies only to IN
        // requests and a short transfer only to bulk ones.
        std::vector<Fault> faults = {Fault::error(), Fault::stall(), Fault::gone()};
        if (type == kttest::Transaction::Type::ControlIn)
            faults.push_back(Fault::refuseAck());  // every IN here is an acknowledgement
        else if (type != kttest::Transaction::Type::ControlOut)
            faults.push_back(Fault::shortTransfer(1));
        for (const Fault& f : faults) {
            // A fresh device, so a vanished one does not carry over.
            closeDeviceLink();
            usbsim::SimBus::instance().clear();
            dev = std::make_shared<ScriptedDevice>();
            usbsim::SimBus::instance().attach(dev);
            ASSERT_TRUE(openDeviceLink(kScannerVendorID, kScannerProductID));
            dev->clearTrace();
            dev->failAt(k, f);
            EXPECT_FALSE(op.run()) << "k=" << k << " status=" << int(f.status);
            auto trace = dev->traceText();
            // Nothing after the failed transaction, and the same as the
            // clean run up to it.
            ASSERT_EQ(trace.size(), k) << "k=" << k;
            for (size_t i = 0; i + 1 < k; ++i)
                EXPECT_EQ(trace[i], clean[i]) << "k=" << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protocol, FailKth, ::testing::ValuesIn(kComposites),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A closed link -------------------------------------------------------------------

TEST_F(ProtocolTest, EveryOperationOnAClosedLinkAnswersFalse)
{
    // The device stays attached, so any traffic reaching it would show up in its trace.
    closeDeviceLink();
    dev->clearTrace();
    uint8_t b8 = 0;
    uint16_t b16 = 0;
    uint32_t b32 = 0;
    bool flag = false;
    RegisterPair p{0x01, 0x02};
    const std::function<bool()> ops[] = {
        [&] { return linkBulkRead(gData, 4); },
        [&] { return linkBulkWrite(gData, 4); },
        [&] { return sendCommand(0x8C, 16, 1, &b8); },
        [&] { return vendorReadRequest(0x8E, 0x21, 1, &b8); },
        [&] { return readAcknowledge(); },
        [&] { return readRegister(0x01, &b8); },
        [&] { return readRegister16(0x01, &b16); },
        [&] { return readRegister24(0x01, &b32); },
        [&] { return readRegister32(0x102, &b32); },
        [&] { return writeRegister(0x01, 1); },
        [&] { return writeRegisterBits(0x01, 0, 1, 1); },
        [&] { return writeRegister16(0x01, 1); },
        [&] { return writeRegister24(0x01, 1); },
        [&] { return writeRegisterList(&p, sizeof p); },
        [&] { return writeClockCode(16, 1); },
        [&] { return writeDeviceMemory(0, gData, 4); },
        [&] { return readDeviceMemory(0, gData, 4); },
        [&] { return readImageData(gData, 4); },
        [&] { return latchScanCounter(kScanCounterLatchWord); },
        [&] { return readScanCounter(&b32); },
        [&] { return readStatusRequest(&b8); },
        [&] { return readStatusFlag(&flag); },
        [&] { return sendCounterCommand3(1); },
        [&] { return sendCounterCommand5(1); },
        [&] { return readCounterIndex1(&b32); },
    };
    for (size_t i = 0; i < std::size(ops); ++i)
        EXPECT_FALSE(ops[i]()) << "operation " << i;
    // Every call was refused before touching the bus.
    EXPECT_TRUE(dev->trace().empty());
    // Closing a link that is already closed still returns true.
    EXPECT_TRUE(closeDeviceLink());
}

// ---- The link lock -------------------------------------------------------------------

TEST_F(ProtocolTest, ExchangesOfTwoThreadsNeverInterleave)
{
    // Each write is two transactions and each image read three, so 2000 rounds of both give 10000
    // entries.
    constexpr int kRounds = 2000;
    std::thread writer([] {
        // Masking with 0x7F keeps every register in bank 0, so each write starts with "OUT 0083
        // 0000".
        for (int i = 0; i < kRounds; ++i)
            writeRegister(uint16_t(i & 0x7F), uint8_t(i));
    });
    std::thread reader([] {
        uint8_t buf[16];
        for (int i = 0; i < kRounds; ++i)
            readImageData(buf, sizeof buf);
    });
    writer.join();
    reader.join();
    auto t = dev->traceText();
    ASSERT_EQ(t.size(), size_t(kRounds) * 5);
    // Walks exchange by exchange; an acknowledgement or bulk read from the other thread wedged
    // inside an exchange breaks the expected sequence.
    for (size_t i = 0; i < t.size();) {
        if (t[i].rfind("OUT 0082 0000", 0) == 0) {
            ASSERT_EQ(t[i + 1], kAck) << i;
            ASSERT_EQ(t[i + 2], "BULK-IN 81 (16)") << i;
            i += 3;
        } else {
            ASSERT_EQ(t[i].rfind("OUT 0083 0000", 0), 0u) << i;
            ASSERT_EQ(t[i + 1], kAck) << i;
            i += 2;
        }
    }
}

// ---- Timing ----------------------------------------------------------------------------

TEST(ProtocolTiming, DelayAndClockRunOnTheEngineClock)
{
    // Starts at 5000 microseconds, which clockMs reports as 5.
    VirtualClock clock(5000);
    ScopedEngineClock scoped(clock);
    EXPECT_EQ(clockMs(), 5u);
    // A zero delay does not advance the clock.
    delayMs(0);
    EXPECT_EQ(clock.nowUs(), 5000u);
    delayMs(250);
    EXPECT_EQ(clockMs(), 255u);
    // The 250 ms delay is counted as idle time in microseconds.
    EXPECT_EQ(clock.idleUs(), 250000u);
    // A minute-long delay advances the virtual clock without taking real time.
    delayMs(60000);
    EXPECT_EQ(clockMs(), 60255u);
}

} // namespace
