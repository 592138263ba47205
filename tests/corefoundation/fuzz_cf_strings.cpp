// Fuzz target: any bytes as a strings file. Every key and value read must
// be valid UTF-8.
#include "CFString.h"
#include "CFStringsFile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto table = CFStringsFileParse(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& [key, value] : table.entries)
        if (!CFStringIsValidUTF8(key) || !CFStringIsValidUTF8(value))
            std::abort();
    return 0;
}
