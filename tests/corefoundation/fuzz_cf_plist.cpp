// Fuzz target: any bytes as a property list. Whatever parses must write
// back in both formats, and read back from binary equal to what was written
// (the first pass may round dates to what the format keeps).
#include "CoreFoundation.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CFSetLogHandler([](const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto value = CFPropertyListCreateWithBytes(data, size, nullptr, nullptr, 1 << 20);
    if (!value)
        return 0;
    const auto copy = CFPropertyListCreateDeepCopy(value);
    if (!CFEqual(copy, value))
        std::abort();
    const auto bin = CFPropertyListCreateData(value, kCFPropertyListBinaryFormat_v1_0);
    const auto xml = CFPropertyListCreateData(value, kCFPropertyListXMLFormat_v1_0);
    if (!bin || !xml)
        std::abort();  // what was read can be written
    const auto once = CFPropertyListCreateWithData(bin, nullptr, nullptr, 1 << 30);
    const auto twice =
        CFPropertyListCreateWithData(CFPropertyListCreateData(once, kCFPropertyListBinaryFormat_v1_0), nullptr,
                                     nullptr, 1 << 30);
    if (!once || !CFEqual(once, twice))
        std::abort();
    if (!CFPropertyListCreateWithData(xml, nullptr, nullptr, 1 << 30))
        std::abort();
    return 0;
}
