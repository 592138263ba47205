// The host's message decoder under arbitrary client bytes: framing, the
// property-list parser, the request checks and the record reader must answer
// every input with a result, never a crash, a hang or a leak.
#include "ica_wire.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CFSetLogHandler([](const std::string&) {});  // malformed lists are expected here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto check = [](const CFDictionaryRef& message) {
        icawire::Request request;
        std::string why;
        if (icawire::parseRequest(message, request, &why) != kICDNoErr && why.empty())
            __builtin_trap();  // every refusal says why
        ScannerObjectInfo info{};
        icawire::objectInfoFromDictionary(message, info);
        icawire::objectInfoFromDictionary(CFDictionaryCast(CFDictionaryGetValue(message, "info")), info);
    };

    // As a stream of frames, cut where the first byte says (so that the
    // reader sees frames split across reads).
    const size_t chunk = size > 0 ? size_t(data[0] % 17) + 1 : 1;
    icawire::FrameReader reader(icawire::kHostReceiveLimits);
    std::vector<icawire::Frame> frames;
    for (size_t at = 0; at < size; at += chunk) {
        std::string why;
        if (!reader.feed(data + at, std::min(chunk, size - at), frames, &why))
            break;
    }
    for (const auto& frame : frames) {
        std::string why;
        if (const CFDictionaryRef message = icawire::decodeMessage(frame.plist.data(), frame.plist.size(), &why))
            check(message);
    }

    // As a message body alone.
    std::string why;
    if (const CFDictionaryRef message = icawire::decodeMessage(data, size, &why))
        check(message);
    return 0;
}
