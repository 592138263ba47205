// The module-side records, constants, the callback table's start state and
// the record helpers.
#include "ICADevices.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The layout is checked only by the order of the fields and a few fixed sizes, so padding between
// fields may change without a failure; a reordered field makes the loop below fail and report the
// index of the later field.
TEST(ImageCaptureRecords, FieldsFollowOneAnotherInOrder)
{
    // Each field starts after the one before it, with the documented sizes.
    const size_t offsets[] = {
        offsetof(ScannerObjectInfo, icaObject),     offsetof(ScannerObjectInfo, reserved),
        offsetof(ScannerObjectInfo, icaObjectInfo), offsetof(ScannerObjectInfo, uniqueID),
        offsetof(ScannerObjectInfo, uniqueIDFireWire), offsetof(ScannerObjectInfo, thumbnailSize),
        offsetof(ScannerObjectInfo, dataSize),      offsetof(ScannerObjectInfo, dataWidth),
        offsetof(ScannerObjectInfo, dataHeight),    offsetof(ScannerObjectInfo, name),
        offsetof(ScannerObjectInfo, creationDate),  offsetof(ScannerObjectInfo, flags),
        offsetof(ScannerObjectInfo, privateData),   offsetof(ScannerObjectInfo, tag),
    };
    // Starting at 1 and comparing each offset with the one before it, the 14 offsets give 13
    // checks.
    for (size_t i = 1; i < std::size(offsets); ++i)
        EXPECT_LT(offsets[i - 1], offsets[i]) << "field " << i;
    ScannerObjectInfo info{};
    EXPECT_EQ(sizeof(info.name), 32u);
    EXPECT_EQ(sizeof(info.creationDate), 20u);
    // A difference of exactly 32, the size of name, means creationDate follows name with no
    // padding between them.
    EXPECT_EQ(offsetof(ScannerObjectInfo, creationDate) - offsetof(ScannerObjectInfo, name), 32u);
    EXPECT_EQ(sizeof(ICAObjectInfo), 8u);

    // sizeof on a member named through its type is allowed without an object, because sizeof does
    // not evaluate its operand.
    EXPECT_EQ(sizeof(ICDHeader::status), 2u);
    EXPECT_EQ(sizeof(ICDHeader::refCon), 8u);
    EXPECT_LT(offsetof(ICD_ScannerSendMessagePB, message), offsetof(ICD_ScannerSendMessagePB, totalDataSize));
    EXPECT_LT(offsetof(ICD_ScannerSendMessagePB, totalDataSize), offsetof(ICD_ScannerSendMessagePB, result));
    EXPECT_LT(offsetof(ICAMessage, dataSize), offsetof(ICAMessage, dataType));
    EXPECT_EQ(sizeof(ICDNotificationRequest::replyCode), 4u);
}

// Each code and status is pinned to an exact value, so any change to a constant shows up here.
TEST(ImageCaptureRecords, CodesAndStatuses)
{
    EXPECT_EQ(kICAObjectTypeDevice, 0x69636476u);
    EXPECT_EQ(kICAObjectSubtypeScanner, 0x7363616Eu);
    EXPECT_EQ(kICAObjectTypeFile, 0x66696C65u);
    EXPECT_EQ(kICAObjectSubtypeImage, 0x696D6167u);
    EXPECT_EQ(kICDMessageArea, 0x61726561u);
    EXPECT_EQ(kICDMessageLastButton, 0x62746e3fu);
    EXPECT_EQ(kICAButtonCopy, 0x636F7079u);
    EXPECT_EQ(kICAButtonMail, 0x6D61696Cu);
    EXPECT_EQ(kICAButtonWeb, 0x77656220u);
    EXPECT_EQ(kICDParamErr, -50);
    EXPECT_EQ(kICDIndexOutOfRangeErr, -9907);
    EXPECT_EQ(kICDImageUnreadableErr, -9912);
    EXPECT_EQ(kICDSessionStateErr, -9921);
    EXPECT_EQ(kICDNoParametersErr, -1);
    EXPECT_EQ(kICDUserCanceledReply, -128);
    // The framework's own statuses never collide with a module's.
    for (ICAError own : {kICDNotSupportedErr, kICDDeviceBusyErr, kICDNotHolderErr, kICDNoSuchObjectErr,
                         kICDNoClientErr, kICDBadMessageErr, kICDQuittingErr, kICDConnectionErr})
        for (ICAError module : {kICDParamErr, kICDIndexOutOfRangeErr, kICDImageUnreadableErr,
                                kICDSessionStateErr, kICDNoParametersErr})
            EXPECT_NE(own, module);
    // Keys and types are distinct strings.
    EXPECT_NE(CFStringGetString(kICANotificationTypeKey), CFStringGetString(kICANotificationSubTypeKey));
    EXPECT_FALSE(CFStringGetString(kICUTTypeRaw).empty());
    EXPECT_FALSE(CFStringGetString(kICAUserAssignedDeviceNameKey).empty());
}

TEST(ImageCaptureRecords, TableStartsWithTheFrameworkDefaultsOnly)
{
    // The table is read as a flat run of pointers, kICDScannerCallbackSlots long. Only slots 1, 12
    // and 21 may be set at the start, and every other slot must be null.
    const auto& t = gICDScannerCallbackFunctions;
    const void* const* slots = reinterpret_cast<const void* const*>(&t);
    for (size_t slot = 0; slot < kICDScannerCallbackSlots; ++slot) {
        const bool framework = slot == 1 || slot == 12 || slot == 21;
        EXPECT_EQ(slots[slot] != nullptr, framework) << "slot " << slot;
    }
    // Without an open callback the path open is not supported; the others
    // are never supported.
    ScannerObjectInfo record{};
    // The device number 7 and the empty path are arbitrary, because the defaults refuse before
    // they use them.
    EXPECT_EQ(t.openUSBDeviceWithPath(7, "", &record), kICDNotSupportedErr);
    EXPECT_EQ(t.openGUIDDevice(7, &record), kICDNotSupportedErr);
    EXPECT_EQ(t.openNetworkDevice(CFDictionaryCreateMutable(), &record), kICDNotSupportedErr);
    EXPECT_EQ(gArgc, 0);
}

TEST(ImageCaptureRecords, NameIsCutAtACharacterBoundary)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Thirty-one bytes is the most the 32-byte field holds beside its terminator.
    const std::string thirtyOne(31, 'a');
    const Case cases[] = {
        {"KT6581", "KT6581"},
        {"", ""},
        {thirtyOne, thirtyOne},
        {thirtyOne + "b", thirtyOne},
        // 30 bytes and a two-byte character: it does not fit whole.
        {std::string(30, 'a') + "\xC3\xA9", std::string(30, 'a')},
        // 29 bytes and a two-byte character: it fits exactly.
        {std::string(29, 'a') + "\xC3\xA9" + "z", std::string(29, 'a') + "\xC3\xA9"},
    };
    // Each record is first filled with 0x5A bytes, so a short name passes only if the helper
    // writes the terminator at byte 31 itself. Take 30 'a' plus the two-byte é: that is 32 bytes,
    // and a cut at 31 would split the é, so the whole character is dropped and 30 bytes remain.
    // With 29 'a', the é ends at byte 31 and fits.
    for (const auto& c : cases) {
        ScannerObjectInfo record;
        std::memset(&record, 0x5A, sizeof(record));
        ICDSetObjectName(record, c.in);
        EXPECT_EQ(std::string(record.name), c.out) << c.in;
        EXPECT_EQ(record.name[31], '\0');
    }
}

TEST(ImageCaptureRecords, CreationDateFormOrZeros)
{
    ScannerObjectInfo record{};
    ICDSetCreationDate(record, std::time(nullptr));
    const std::string date = record.creationDate;
    // A 'd' stands for any digit, and every other character must match exactly. That makes 19
    // characters, which with the terminator fill the 20-byte field.
    const std::string form = "dddd:dd:dd dd:dd:dd";
    ASSERT_EQ(date.size(), form.size()) << date;
    for (size_t i = 0; i < form.size(); ++i)
        EXPECT_TRUE(form[i] == 'd' ? std::isdigit(uint8_t(date[i])) != 0 : date[i] == form[i]) << date;
    // A time whose year does not fit four digits forms no date.
    ICDSetCreationDate(record, std::time_t(400000000000LL));
    // 400000000000 seconds is about 12,700 years after 1970, which gives a five-digit year, so the
    // helper writes the all-zero form instead.
    EXPECT_STREQ(record.creationDate, "0000:00:00 00:00:00");
}

}  // namespace
