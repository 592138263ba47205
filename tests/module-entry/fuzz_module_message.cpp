// Fuzz target: the module's message callback with mutated messages. 'area'
// with any value (a dictionary of any entries, or no dictionary at all),
// 'btn?' and other types with any data size and buffer, on a device record
// or another record, with the inverted overview switched on or off and a
// sample image present, cut short or absent.
//
// Input layout (missing bytes read as 0):
//   byte 0    bits 0-1: message type (0 'area', 1 'btn?', 2 bytes 6-9, 3
//             'btn?' again); bit 2: no data pointer; bit 3: the record is
//             not a device record; bit 4: "KT_Invert" switched on; bit 5: a
//             sample image; bit 6: the sample image cut after byte 10 x 64
//             bytes; bit 7: a completion routine
//   byte 1    the last button pressed: 0, 'scan', 'copy', 'mail', 'web ' (mod 5)
//   bytes 2-5 data size, unsigned 32-bit little-endian ('area': any value
//             but kICDMessageValueDataSize counts only when byte 2 bit 7 is
//             clear; byte-buffer messages: at most 1 MiB, the buffer the
//             framework hands over is exactly that size)
//   bytes 6-9 the message type of case 2
//   byte 10   where the sample image is cut
//   then      'area': a property list, the message's value; other types:
//             the buffer's contents (zero-padded)
//
// What must hold (a failure aborts):
//   - the answer is the block's status; the completion routine runs once
//     exactly when the answer is 0 and one was given;
//   - a type other than 'area' and 'btn?' answers -50 in status and result;
//   - 'btn?' on a device record with a 4-byte buffer writes the last button
//     into it and into the block; otherwise -50 and the buffer untouched;
//   - an overlay is sent only with "KT_Invert" on and a readable sample
//     image, for the device, with 3 x width x height bytes: the sample
//     image (one colour) inverted, in every pixel;
//   - with "KT_Invert" on and the whole sample image, an area that gives no
//     overlay is refused with -50 (an area past the image among them);
//   - no crash, no sanitizer finding, no leak.
#include "module_entry.h"
#include "fuzz_support.h"
#include "icd_test_hooks.h"
#include "scan_support.h"

#include <CFBundle.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string home, sampleImage;
std::vector<uint8_t> sampleBytes;

// The sample image: one colour, 85 x 110 pixels.
constexpr uint8_t kSampleRed = 200, kSampleGreen = 100, kSampleBlue = 40;
// Overlays of more pixels than this are cut to this many rows and columns
// by the target (the module's own bound is far larger and slow to reach).
constexpr uint64_t kMostOverlayPixels = 1u << 20;
constexpr uint32_t kMostOverlaySide = 1024;

void check(bool condition, const char* what) { fuzzsupport::check(condition, "message", what); }

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t at(size_t i) const { return i < size ? data[i] : 0; }
    uint32_t u32(size_t i) const
    {
        return uint32_t(at(i)) | uint32_t(at(i + 1)) << 8 | uint32_t(at(i + 2)) << 16 | uint32_t(at(i + 3)) << 24;
    }
    const uint8_t* rest() const { return data + std::min<size_t>(size, 11); }
    size_t restSize() const { return size - std::min<size_t>(size, 11); }
};

struct Sent {
    CFDictionaryRef dictionary;
    int count = 0;
};
Sent sent;
int completions = 0;
ICD_ScannerSendMessagePB* expectedBlock = nullptr;

void completion(ICD_ScannerSendMessagePB* pb)
{
    check(pb == expectedBlock, "the completion routine gets the block");
    ++completions;
}

// The request with an overlay too large for a quick run cut down.
CFTypeRef withSmallArea(const CFTypeRef& value)
{
    const CFDictionaryRef request = CFDictionaryCast(value);
    const auto width = CFNumberGetUInt32(CFDictionaryGetValue(request, "width"));
    const auto height = CFNumberGetUInt32(CFDictionaryGetValue(request, "height"));
    if (!width || !height || uint64_t(*width) * *height <= kMostOverlayPixels)
        return value;
    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(request);
    CFDictionarySetValue(copy, "width", CFNumberCreate(std::min(*width, kMostOverlaySide)));
    CFDictionarySetValue(copy, "height", CFNumberCreate(std::min(*height, kMostOverlaySide)));
    return copy;
}

void setInvert(VirtualScanner& scanner, bool on)
{
    CFMutableDictionaryRef feature = CFDictionaryCreateMutable();
    CFDictionarySetValue(feature, "feature", CFStringCreate(std::string("KT_Invert")));
    CFDictionarySetValue(feature, "value", CFNumberCreate(uint32_t(on ? 1 : 0)));
    CFMutableArrayRef features = CFArrayCreateMutable();
    CFArrayAppendValue(features, feature);
    CFMutableDictionaryRef params = CFDictionaryCreateMutable();
    CFDictionarySetValue(params, "vendor features", features);
    ICD_ScannerSetParametersPB set{};
    set.theDict = CFDictionaryCreateMutable();
    CFDictionarySetValue(set.theDict, "userScanArea", params);
    check(scanner.setSelectedFunctionalUnitParams(&set) == kICDNoErr, "the feature is set");
    check(scanner.vendorFeatureValue("KT_Invert") == (on ? 1u : 0u), "the feature has its value");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsupport::quietProcess();
    cv::setNumThreads(0);

    const std::string root = fuzzsupport::runFolder("kt-fuzz-message");
    home = root + "/home";
    std::filesystem::create_directories(home);
    // The temporary folder, which the module's start clears of what a
    // killed module left, is the run's own too.
    std::filesystem::create_directories(root + "/tmp");
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    CFBundleSetMainBundle(CFBundleCreate(fuzzsupport::makeBundle(
        root, std::string(KT_SOURCE_DIR) + "/device-module/resources/ScannerProperties.plist")));

    const cv::Mat sample(110, 85, CV_8UC3, cv::Scalar(kSampleBlue, kSampleGreen, kSampleRed));
    std::vector<uchar> jpeg;
    if (!cv::imencode(".jpg", sample, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95}))
        std::abort();
    sampleBytes.assign(jpeg.begin(), jpeg.end());
    sampleImage = home + "/" + kWorkingFolderName + "/" + kSampleImageFileName;

    VirtualScannerServices services;
    services.sleep = [](std::chrono::seconds) {};
    services.homeFolder = []() -> std::optional<std::string> { return home; };
    services.notifyPost = [](const char*) { return uint32_t(0); };
    VirtualScannerSetServices(services);
    ICDTestHooks hooks;
    hooks.notification = [](const CFDictionaryRef& d, bool wait, int32_t& reply) {
        check(!wait, "an overlay is not awaited");
        reply = 0;
        sent.dictionary = CFDictionaryCast(CFPropertyListCreateDeepCopy(d));
        ++sent.count;
        return ICAError(kICDNoErr);
    };
    ICDSetTestHooks(hooks);
    KTModuleStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Input in{data, size};
    const uint8_t knobs = in.at(0);

    ScannerObjectInfo record{};
    check(_ICD_ScannerOpenUSBDevice(kVirtualScannerLocation, &record) == kICDNoErr, "the scanner opens");
    record.icaObject = 42;
    VirtualScanner& object = *static_cast<VirtualScanner*>(record.privateData);

    constexpr uint32_t kButtons[] = {0, kICAButtonScan, kICAButtonCopy,
                                     kICAButtonMail, kICAButtonWeb};
    const uint32_t button = kButtons[in.at(1) % 5];
    if (button != 0)
        object.setLastButtonPressed(button);
    const bool invert = knobs & 16;
    setInvert(object, invert);
    std::error_code ignored;
    std::filesystem::remove(sampleImage, ignored);
    const bool sample = knobs & 32;
    const bool cutShort = knobs & 64;
    if (sample) {
        const size_t length = cutShort ? std::min(sampleBytes.size(), size_t(in.at(10)) * 64) : sampleBytes.size();
        std::ofstream(sampleImage, std::ios::binary)
            .write(reinterpret_cast<const char*>(sampleBytes.data()), std::streamsize(length));
    }
    if (knobs & 8)
        record.icaObjectInfo.objectType = kICAObjectTypeFile;
    const bool deviceRecord = !(knobs & 8);

    OSType type = kICDMessageArea;
    switch (knobs & 3) {
    case 1:
    case 3:
        type = kICDMessageLastButton;
        break;
    case 2:
        type = in.u32(6);
        break;
    }
    const bool noData = knobs & 4;
    const bool withCompletion = knobs & 128;

    ICD_ScannerSendMessagePB pb{};
    pb.header.status = 12345;  // whatever the framework left there
    pb.result = 777;
    pb.message.messageType = type;
    expectedBlock = &pb;
    completions = 0;
    sent = Sent{};

    CFTypeRef value;
    std::vector<uint8_t> buffer;
    if (type == kICDMessageArea) {
        value = withSmallArea(CFPropertyListCreateWithBytes(in.rest(), in.restSize()));
        pb.message.dataPtr = noData ? nullptr : &value;
        const uint32_t sizeField = in.u32(2);
        pb.message.dataSize = (in.at(2) & 0x80) ? (sizeField == kICDMessageValueDataSize ? sizeField + 1 : sizeField)
                                                : kICDMessageValueDataSize;
    } else {
        buffer.assign(in.rest(), in.rest() + std::min<size_t>(in.restSize(), 1u << 20));
        buffer.resize(in.u32(2) % ((1u << 20) + 1), 0);
        pb.message.dataPtr = noData || buffer.empty() ? nullptr : buffer.data();
        pb.message.dataSize = uint32_t(buffer.size());
    }
    const std::vector<uint8_t> before = buffer;

    const ICAError answer = _ICD_ScannerHandleMessage(&record, &pb, withCompletion ? &completion : nullptr);

    if (std::getenv("KT_FUZZ_VERBOSE"))
        std::fprintf(stderr, "message %08x: answer %d, %d notification(s), %d completion(s)\n", type, answer, sent.count,
                     completions);
    check(pb.header.status == answer, "the answer is the block's status");
    check(completions == (withCompletion && answer == kICDNoErr ? 1 : 0),
          "the completion routine runs once exactly for an answer of 0");
    if (type == kICDMessageLastButton) {
        const bool valid = deviceRecord && pb.message.dataPtr != nullptr && pb.message.dataSize == 4;
        check(answer == (valid ? kICDNoErr : kICDParamErr), "'btn?' answers 0 exactly for a valid request");
        if (valid) {
            uint32_t written;
            std::memcpy(&written, buffer.data(), 4);
            check(written == button && pb.message.dataType == button, "'btn?' gives the last button");
        } else {
            check(buffer == before, "a refused 'btn?' leaves the buffer untouched");
        }
        check(sent.count == 0, "'btn?' sends nothing");
    } else if (type != kICDMessageArea) {
        check(answer == kICDParamErr && pb.result == kICDParamErr, "another type answers -50 in status and result");
        check(buffer == before && sent.count == 0, "another type touches nothing");
    } else {
        const bool dictionary = CFDictionaryCast(value) != nullptr && pb.message.dataPtr != nullptr &&
                                pb.message.dataSize == kICDMessageValueDataSize;
        check(dictionary || answer == kICDParamErr, "'area' without a dictionary is refused");
        check(answer == kICDNoErr || answer == kICDParamErr, "'area' answers 0 or -50");
        if (sent.count > 0) {
            check(sent.count == 1 && answer == kICDNoErr, "one overlay, answered 0");
            check(invert && sample, "an overlay needs the feature and the sample image");
            const CFDictionaryRef d = sent.dictionary;
            check(CFNumberGetUInt32(CFDictionaryGetValue(d, kICANotificationICAObjectKey)) == 42u,
                  "the overlay is the device's");
            check(CFStringGetOptionalValue(CFDictionaryGetValue(d, kICANotificationTypeKey)) ==
                      CFStringGetOptionalValue(kICANotificationTypeScannerOverviewOverlayAvailable),
                  "the overlay notification has its type");
            const CFDictionaryRef request = CFDictionaryCast(value);
            const uint64_t width = CFNumberGetUInt32(CFDictionaryGetValue(request, "width")).value_or(0);
            const uint64_t height = CFNumberGetUInt32(CFDictionaryGetValue(request, "height")).value_or(0);
            const CFDataRef overlay = CFDataCast(CFDictionaryGetValue(d, kICANotificationDataKey));
            check(overlay && uint64_t(CFDataGetLength(overlay)) == 3 * width * height,
                  "the overlay has 3 x width x height bytes");
            // Every pixel is the sample's one colour inverted (within what
            // JPEG and scaling leave).
            const uint8_t* p = CFDataGetBytePtr(overlay);
            const int want[3] = {255 - kSampleRed, 255 - kSampleGreen, 255 - kSampleBlue};
            for (uint64_t k = 0; k < width * height; ++k)
                for (int c = 0; c < 3; ++c)
                    check(std::abs(int(p[3 * k + size_t(c)]) - want[c]) <= 6, "the overlay is the sample inverted");
        } else if (answer == kICDNoErr) {
            check(dictionary, "'area' answers 0 only for a dictionary");
            // Nothing sent and 0: only when there is no overlay to give; a
            // refused area answers -50.
            check(!invert || !sample || cutShort, "an area that gives no overlay is refused with -50");
        }
    }

    record.icaObjectInfo.objectType = kICAObjectTypeDevice;
    check(_ICD_ScannerCloseDevice(&record) == kICDNoErr, "the scanner closes");
    check(KTOpenScannerKeys().empty(), "no scanner is left open");
    return 0;
}
