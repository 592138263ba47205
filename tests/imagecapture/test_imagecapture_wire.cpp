// The wire format, request checks, records on the wire, socket locations,
// band entries and colour spaces.
#include "CFFolders.h"
#include "ICADevices.h"
#include "ICDHost.h"
#include "ica_socket.h"
#include "ica_wire.h"
#include "scoped_environment.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Encodes d as a frame that declares payload bytes of payload to follow, without appending them.
// If encoding fails, the failure is recorded and whatever out holds is still returned.
std::vector<uint8_t> frameFor(const CFDictionaryRef& d, uint32_t payload = 0)
{
    std::vector<uint8_t> out;
    EXPECT_TRUE(icawire::encodeFrame(d, payload, out));
    return out;
}

// Each request gets the id 3 as well as its name, because the "no id" case below shows that a
// request without one is rejected.
CFMutableDictionaryRef requestNamed(const char* name)
{
    CFMutableDictionaryRef r = CFDictionaryCreateMutable();
    CFDictionarySetValue(r, "request", CFStringCreate(name));
    CFDictionarySetValue(r, "id", CFNumberCreate(3));
    return r;
}

// With limits {100, 10}, a plist of 1 to 100 bytes and a payload of up to 10 bytes pass. An empty
// plist, 101 bytes, an 11-byte payload and UINT32_MAX all fail, and each failure must give a
// reason.
TEST(ImageCaptureWire, FrameHeaderLimits)
{
    struct Case {
        uint32_t plist, payload;
        bool ok;
    };
    const icawire::Limits limits{100, 10};
    const Case cases[] = {
        {1, 0, true}, {100, 10, true}, {0, 0, false}, {101, 0, false}, {50, 11, false}, {UINT32_MAX, 0, false},
    };
    for (const auto& c : cases) {
        const auto bytes = icawire::encodeFrameHeader(c.plist, c.payload);
        icawire::FrameHeader h;
        std::string why;
        EXPECT_EQ(icawire::decodeFrameHeader(bytes.data(), limits, h, &why), c.ok) << c.plist << " " << c.payload;
        if (c.ok)
            EXPECT_EQ(h.plistLength, c.plist);
        else
            EXPECT_FALSE(why.empty());
    }
    // Little-endian on the wire.
    const auto bytes = icawire::encodeFrameHeader(0x01020304, 5);
    // 0x01020304 is written low byte first, so byte 0 is 4 and byte 3 is 1. The payload length
    // starts at byte 4, which makes the header 8 bytes.
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[3], 1);
    EXPECT_EQ(bytes[4], 5);
}

TEST(ImageCaptureWire, ReaderCutsAnyChunkingIntoTheSameFrames)
{
    const auto a = frameFor(requestNamed("listDevices"));
    const auto b = frameFor(requestNamed("quit"));
    std::vector<uint8_t> stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    // Chunks of 1, 3 and 8 bytes split both the 8-byte header and the plist at many points; the
    // whole stream in one feed is the baseline.
    for (size_t chunk : {size_t(1), size_t(3), size_t(8), stream.size()}) {
        icawire::FrameReader reader(icawire::kHostReceiveLimits);
        std::vector<icawire::Frame> frames;
        for (size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_TRUE(reader.feed(stream.data() + at, std::min(chunk, stream.size() - at), frames, nullptr));
        ASSERT_EQ(frames.size(), 2u) << chunk;
        // Frame a has no payload, so its plist is everything after the 8-byte header.
        EXPECT_EQ(frames[0].plist, std::vector<uint8_t>(a.begin() + 8, a.end()));
        std::string why;
        const auto second = icawire::decodeMessage(frames[1].plist.data(), frames[1].plist.size(), &why);
        EXPECT_EQ(icawire::getString(second, "request"), std::string("quit"));
    }
    // Once broken, it stays broken.
    icawire::FrameReader reader(icawire::kHostReceiveLimits);
    std::vector<icawire::Frame> frames;
    // The test expects the host's receive limits to refuse a frame that declares even a 1-byte
    // payload. After that, the reader also refuses a valid frame and never emits either one.
    const auto payload = frameFor(requestNamed("quit"), 1);
    EXPECT_FALSE(reader.feed(payload.data(), payload.size(), frames, nullptr));
    EXPECT_FALSE(reader.feed(a.data(), a.size(), frames, nullptr));
    EXPECT_TRUE(frames.empty());
}

// Frames with payloads (as the host sends them to a client): however the
// stream is cut into reads, in two at any byte or in small chunks, the
// reader gives the same frames, each payload whole and no byte of the next
// frame in it.
TEST(ImageCaptureWire, ReaderCutsPayloadFramesAtAnyReadBoundary)
{
    struct Sent {
        std::vector<uint8_t> plist, payload;
    };
    std::vector<Sent> sent;
    std::vector<uint8_t> stream;
    // The three frames carry payloads of 300, 0 and 5 bytes. The empty one checks that a frame can
    // end right after its plist without the reader waiting for payload bytes.
    for (const auto& [name, payloadBytes] : {std::pair{"band", 300}, {"empty", 0}, {"tail", 5}}) {
        Sent s;
        const auto head = frameFor(requestNamed(name), uint32_t(payloadBytes));
        s.plist.assign(head.begin() + 8, head.end());
        for (int i = 0; i < payloadBytes; ++i)
            s.payload.push_back(uint8_t(i * 7 + payloadBytes));
        stream.insert(stream.end(), head.begin(), head.end());
        stream.insert(stream.end(), s.payload.begin(), s.payload.end());
        sent.push_back(std::move(s));
    }
    const auto expectSame = [&](const std::vector<icawire::Frame>& frames, const std::string& how) {
        ASSERT_EQ(frames.size(), sent.size()) << how;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(frames[i].plist, sent[i].plist) << how << ", frame " << i;
            EXPECT_EQ(frames[i].payload, sent[i].payload) << how << ", frame " << i;
        }
    };
    // Every cut from 0 to the stream's full length is tried, including an empty first feed and an
    // empty second feed.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // The client's receive limits must accept the 300-byte payload that the host's limits
        // would refuse.
        icawire::FrameReader reader(icawire::kClientReceiveLimits);
        std::vector<icawire::Frame> frames;
        ASSERT_TRUE(reader.feed(stream.data(), cut, frames, nullptr));
        ASSERT_TRUE(reader.feed(stream.data() + cut, stream.size() - cut, frames, nullptr));
        expectSame(frames, "two reads cut at " + std::to_string(cut));
    }
    for (size_t chunk : {size_t(1), size_t(7), size_t(64)}) {
        icawire::FrameReader reader(icawire::kClientReceiveLimits);
        std::vector<icawire::Frame> frames;
        for (size_t at = 0; at < stream.size(); at += chunk)
            ASSERT_TRUE(reader.feed(stream.data() + at, std::min(chunk, stream.size() - at), frames, nullptr));
        expectSame(frames, "chunks of " + std::to_string(chunk));
    }
}

TEST(ImageCaptureWire, RequestsAreCheckedBeforeAnythingRuns)
{
    auto with = [](const char* name, std::initializer_list<std::pair<const char*, CFTypeRef>> entries) {
        CFMutableDictionaryRef r = requestNamed(name);
        for (const auto& [k, v] : entries)
            CFDictionarySetValue(r, k, v);
        return r;
    };
    // noID has a request name but no id, and so it is refused even though "quit" needs nothing
    // else.
    CFMutableDictionaryRef noID = CFDictionaryCreateMutable();
    CFDictionarySetValue(noID, "request", CFSTR("quit"));
    struct Case {
        const char* what;
        CFDictionaryRef message;
        ICAError status;
    };
    // For the device field, text, -1, 2^32 and NaN are refused, while 4 is accepted, so device
    // must be a number that fits an unsigned 32-bit value. A parameters entry that is an array is
    // refused, but a missing one is accepted. Sizes just over kMaxMessageData and kMaxFileChunk
    // are refused, and a replyCode of 2^31 falls outside the signed 32-bit range.
    const Case cases[] = {
        {"quit", requestNamed("quit"), kICDNoErr},
        {"no id", noID, kICDBadMessageErr},
        {"unknown", requestNamed("eraseAll"), kICDBadMessageErr},
        {"no device", requestNamed("openSession"), kICDBadMessageErr},
        {"device text", with("openSession", {{"device", CFSTR("1")}}), kICDBadMessageErr},
        {"device -1", with("openSession", {{"device", CFNumberCreate(-1)}}), kICDBadMessageErr},
        {"device 2^32", with("openSession", {{"device", CFNumberCreate(uint64_t(1) << 32)}}), kICDBadMessageErr},
        {"device NaN", with("openSession", {{"device", CFNumberCreate(std::nan(""))}}), kICDBadMessageErr},
        {"device", with("openSession", {{"device", CFNumberCreate(4)}}), kICDNoErr},
        {"parameters array", with("setParameters", {{"device", CFNumberCreate(1)}, {"parameters", CFArrayCreateMutable()}}),
         kICDBadMessageErr},
        {"no parameters", with("setParameters", {{"device", CFNumberCreate(1)}}), kICDNoErr},
        {"message data text",
         with("sendMessage", {{"device", CFNumberCreate(1)}, {"messageType", CFNumberCreate(1)},
                              {"messageData", CFSTR("x")}}),
         kICDBadMessageErr},
        {"message buffer too big",
         with("sendMessage", {{"device", CFNumberCreate(1)}, {"messageType", CFNumberCreate(1)},
                              {"messageDataSize", CFNumberCreate(icawire::kMaxMessageData + 1)}}),
         kICDBadMessageErr},
        {"read too long",
         with("readImageFileData", {{"object", CFNumberCreate(2)}, {"offset", CFNumberCreate(0)},
                                    {"length", CFNumberCreate(icawire::kMaxFileChunk + 1)}}),
         kICDBadMessageErr},
        {"read", with("readImageFileData", {{"object", CFNumberCreate(2)}, {"offset", CFNumberCreate(0)},
                                            {"length", CFNumberCreate(10)}}),
         kICDNoErr},
        {"object info by index", with("imageObjectInfo", {{"device", CFNumberCreate(1)}, {"index", CFNumberCreate(0)}}),
         kICDNoErr},
        {"object info without either", requestNamed("imageObjectInfo"), kICDBadMessageErr},
        {"reply without code", with("notificationReply", {{"replyID", CFNumberCreate(1)}}), kICDBadMessageErr},
        {"reply code 2^31", with("notificationReply", {{"replyID", CFNumberCreate(1)},
                                                       {"replyCode", CFNumberCreate(int64_t(1) << 31)}}),
         kICDBadMessageErr},
        {"reply", with("notificationReply", {{"replyID", CFNumberCreate(1)}, {"replyCode", CFNumberCreate(-128)}}),
         kICDNoErr},
    };
    for (const auto& c : cases) {
        icawire::Request rq;
        std::string why;
        EXPECT_EQ(icawire::parseRequest(c.message, rq, &why), c.status) << c.what;
        // Each refusal must come with a reason, and an accepted request is not checked for one.
        if (c.status != kICDNoErr) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
    // The message buffer is at least as large as the data.
    icawire::Request rq;
    // Here the 3 bytes of messageData are larger than the messageDataSize of 2, and the parser
    // raises the size to 3 instead of refusing the request.
    ASSERT_EQ(icawire::parseRequest(with("sendMessage", {{"device", CFNumberCreate(1)}, {"messageType", CFNumberCreate(1)},
                                                         {"messageData", CFDataCreate("abc", 3)},
                                                         {"messageDataSize", CFNumberCreate(2)}}),
                                    rq, nullptr),
              kICDNoErr);
    EXPECT_EQ(rq.messageDataSize, 3u);
}

TEST(ImageCaptureWire, OnlyBinaryDictionariesAreMessages)
{
    std::string why;
    // A valid request is refused when it is encoded as XML, so only the binary form counts.
    const CFDataRef xml = CFPropertyListCreateData(requestNamed("quit"), kCFPropertyListXMLFormat_v1_0);
    EXPECT_FALSE(icawire::decodeMessage(CFDataGetBytePtr(xml), size_t(CFDataGetLength(xml)), &why));
    // A binary plist that is not a dictionary is refused with this exact reason.
    const CFDataRef array = CFPropertyListCreateData(CFArrayCreateMutable(), kCFPropertyListBinaryFormat_v1_0);
    EXPECT_FALSE(icawire::decodeMessage(CFDataGetBytePtr(array), size_t(CFDataGetLength(array)), &why));
    EXPECT_EQ(why, "the message is not a dictionary");
    // Two bytes are too short to be a binary plist.
    const uint8_t shortBytes[] = {'b', 'p'};
    EXPECT_FALSE(icawire::decodeMessage(shortBytes, sizeof(shortBytes), &why));
}

TEST(ImageCaptureWire, RecordsTravelWholeAndNamesStayValidText)
{
    ScannerObjectInfo info{};
    info.icaObject = 7;
    info.icaObjectInfo = {kICAObjectTypeFile, kICAObjectSubtypeImage};
    // 2^40 and 0xFFFFFFFF check that wide values survive the round trip without being cut or
    // changing sign.
    info.uniqueIDFireWire = uint64_t(1) << 40;
    info.dataSize = 0xFFFFFFFFu;
    info.dataWidth = 2550;
    info.dataHeight = 3300;
    info.tag = 9;
    ICDSetObjectName(info, "page.tiff");
    ICDSetCreationDate(info, 0);
    // privateData is given a non-null address so that the null read back proves the pointer is
    // dropped rather than left as zero.
    info.privateData = &info;
    ScannerObjectInfo back{};
    ASSERT_TRUE(icawire::objectInfoFromDictionary(icawire::objectInfoToDictionary(info), back));
    EXPECT_EQ(back.icaObject, 7u);
    EXPECT_EQ(back.icaObjectInfo.objectType, kICAObjectTypeFile);
    EXPECT_EQ(back.icaObjectInfo.objectSubtype, kICAObjectSubtypeImage);
    EXPECT_EQ(back.uniqueIDFireWire, uint64_t(1) << 40);
    EXPECT_EQ(back.dataSize, 0xFFFFFFFFu);
    EXPECT_EQ(back.dataWidth, 2550u);
    EXPECT_EQ(back.dataHeight, 3300u);
    EXPECT_EQ(back.tag, 9u);
    EXPECT_STREQ(back.name, "page.tiff");
    EXPECT_STREQ(back.creationDate, info.creationDate);
    EXPECT_EQ(back.privateData, nullptr);  // never crosses the wire

    // A module's name cut inside a character still goes out as text.
    char field[32] = "ab\xC3";
    EXPECT_EQ(icawire::textOfField(field, sizeof(field)), "ab?");
    // With no terminator, exactly sizeof(full) bytes are read and nothing past the field.
    char full[4] = {'a', 'b', 'c', 'd'};  // no terminator inside the field
    EXPECT_EQ(icawire::textOfField(full, sizeof(full)), "abcd");
    // Removing one required entry makes the whole decode fail.
    CFMutableDictionaryRef broken = icawire::objectInfoToDictionary(info);
    CFDictionaryRemoveValue(broken, "dataSize");
    EXPECT_FALSE(icawire::objectInfoFromDictionary(broken, back));
}

TEST(ImageCaptureWire, SocketNames)
{
    // Only the last path component is kept. '$' and ';' become '_', as in "a/b$c;d" giving
    // "b_c_d.sock", and ".." or an empty name falls back to "module.sock".
    EXPECT_EQ(icasocket::socketNameForModule("/Library/X/KT6581 Scanner.app/Contents/MacOS/KT6581 Scanner"),
              "KT6581 Scanner.sock");
    EXPECT_EQ(icasocket::socketNameForModule("a/b$c;d"), "b_c_d.sock");
    EXPECT_EQ(icasocket::socketNameForModule(".."), "module.sock");
    EXPECT_EQ(icasocket::socketNameForModule(""), "module.sock");
    // A path that is passed in comes back unchanged, while a bare module name, as below, is placed
    // in the sockets' folder with ".sock" added.
    EXPECT_EQ(icasocket::socketPathFor("/run/x.sock"), "/run/x.sock");
}

// Without $XDG_RUNTIME_DIR the sockets' folder is in the user's caches
// folder, made private, never in a shared temporary folder; what is in the
// way is an error that names it.
TEST(ImageCaptureWire, SocketFolderWithoutARuntimeFolder)
{
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    {
        // With XDG_CACHE_HOME also unset, the folder falls back to ".cache/imagecapture" under the
        // home folder.
        ScopedEnvironment cache("XDG_CACHE_HOME", std::nullopt);
        const std::optional<std::string> home = CFCopyHomeDirectoryPath();
        ASSERT_TRUE(home);
        EXPECT_EQ(icasocket::socketFolder(), *home + "/.cache/imagecapture");
    }
    TempFolder base;
    const std::string caches = base.file("cache");
    ScopedEnvironment cache("XDG_CACHE_HOME", caches);
    const std::string expected = caches + "/imagecapture";
    EXPECT_EQ(icasocket::socketFolder(), expected);
    EXPECT_EQ(icasocket::socketPathFor("KT6581 Scanner"), expected + "/KT6581 Scanner.sock")
        << "a folder not made yet is no error: no module runs";

    std::string why;
    // Preparing creates both the caches folder and imagecapture and returns the latter's path.
    EXPECT_EQ(icasocket::prepareSocketFolder(&why), expected) << why;
    for (const auto& folder : {caches, expected}) {
        struct stat st {};
        // lstat is used so that a symbolic link would be seen as a link and not as the folder it
        // points to.
        ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_EQ(icasocket::socketPathFor("KT6581 Scanner"), expected + "/KT6581 Scanner.sock");

    // A caches folder that others can write: they could swap the sockets'
    // folder for their own.
    chmod(caches.c_str(), 0777);
    // On refusal the result is an empty path, and the reason gives the folder and its mode in
    // octal.
    EXPECT_EQ(icasocket::prepareSocketFolder(&why), "");
    EXPECT_EQ(why, caches + " can be written by other users (mode 0777)");
    // The caches folder is made private again so that the next check reaches the link.
    chmod(caches.c_str(), 0700);

    // A link in the sockets' place, for the host and the client alike.
    fs::remove(expected);
    const std::string elsewhere = base.file("elsewhere");
    fs::create_directory(elsewhere);
    chmod(elsewhere.c_str(), 0700);
    fs::create_directory_symlink(elsewhere, expected);
    // Both preparing the folder and building a socket path refuse the link. Afterwards the target
    // folder must still be empty, so nothing was created through the link.
    EXPECT_EQ(icasocket::prepareSocketFolder(&why), "");
    EXPECT_EQ(why, expected + " is a symbolic link");
    why.clear();
    EXPECT_EQ(icasocket::socketPathFor("KT6581 Scanner", &why), "");
    EXPECT_EQ(why, expected + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(ImageCaptureWire, BandEntriesReferToThePixels)
{
    uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
    CFMutableDictionaryRef d = CFDictionaryCreateMutable();
    const ICDAddBandInfoProc addBand = ICDLookUpAddBandInfoFunction();
    ASSERT_EQ(addBand, &ICDAddBandInfoToNotificationDictionary);
    // The data entry must point at pixels itself, with a length of 6 bytes, not at a copy.
    ASSERT_EQ(addBand(d, 2, 9, 24, 8, 3, 0, 2, 6, 4, 1, 6, pixels), kICDNoErr);
    const CFDataRef data = CFDataCast(CFDictionaryGetValue(d, kICANotificationImageDataKey));
    EXPECT_EQ(CFDataGetBytePtr(data), pixels);  // not a copy
    EXPECT_EQ(CFDataGetLength(data), 6);
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(d, kICANotificationImageStartRowKey)), 4u);
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(d, kICANotificationImageSamplesPerPixelKey)), 3u);
    EXPECT_EQ(CFNumberGetUInt32(CFDictionaryGetValue(d, kICANotificationImagePixelDataTypeKey)), 2u);
    // Without data (the mode that writes the file itself) there is no entry.
    ASSERT_EQ(ICDAddImageInfoToNotificationDictionary(d, 2, 9, 6, 5, 1, 0, nullptr), kICDNoErr);
    // d already held a data entry from addBand, so image info without data removes that entry
    // rather than leaving it.
    EXPECT_FALSE(CFDictionaryContainsKey(d, kICANotificationImageDataKey));
    // A null dictionary is refused with kICDParamErr.
    EXPECT_EQ(ICDAddImageInfoToNotificationDictionary(nullptr, 2, 9, 6, 5, 1, 0, nullptr), kICDParamErr);

    // After overriding the lookup with null it returns null; the real function is then put back so
    // later tests see it.
    ICDOverrideAddBandInfoFunctionForTesting(nullptr);
    EXPECT_EQ(ICDLookUpAddBandInfoFunction(), nullptr);
    ICDOverrideAddBandInfoFunctionForTesting(&ICDAddBandInfoToNotificationDictionary);
}

TEST(ImageCaptureWire, ColourSpacesBySamples)
{
    struct Case {
        uint32_t bits, samples;
        CGColorSpaceModel model;
    };
    // One sample gives monochrome, three give RGB and four give CMYK. Two samples, zero bits, zero
    // samples, and 25 bits over 3 samples (which do not divide evenly) all give an unknown model.
    const Case cases[] = {
        {8, 1, kCGColorSpaceModelMonochrome}, {1, 1, kCGColorSpaceModelMonochrome}, {24, 3, kCGColorSpaceModelRGB},
        {48, 3, kCGColorSpaceModelRGB},       {32, 4, kCGColorSpaceModelCMYK},      {16, 2, kCGColorSpaceModelUnknown},
        {0, 3, kCGColorSpaceModelUnknown},    {8, 0, kCGColorSpaceModelUnknown},    {25, 3, kCGColorSpaceModelUnknown},
    };
    for (const auto& c : cases) {
        const CGColorSpaceRef space = ICDCreateColorSpace(c.bits, c.samples, 1, nullptr, nullptr, "/tmp/vs-1");
        EXPECT_EQ(CGColorSpaceGetModel(space), c.model) << c.bits << "/" << c.samples;
    }
}

}  // namespace
