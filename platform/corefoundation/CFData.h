// Data: an immutable run of bytes.
#pragma once

#include "CFBase.h"

#include <cstdint>
#include <functional>
#include <vector>

class CFData final : public CFObject {
public:
    using Deallocator = std::function<void(uint8_t*)>;
    static std::shared_ptr<CFData> copy(const void* bytes, std::size_t length);
    static std::shared_ptr<CFData> adopt(std::vector<uint8_t>&& bytes);
    static std::shared_ptr<CFData> adopt(uint8_t* bytes, std::size_t length, Deallocator deallocator);
    ~CFData() override;

    const uint8_t* bytes() const { return bytes_; }
    std::size_t length() const { return length_; }

private:
    CFData() : CFObject(kCFDataTypeID) {}
    std::vector<uint8_t> storage_;
    uint8_t* adopted_ = nullptr;
    Deallocator deallocator_;
    const uint8_t* bytes_ = nullptr;
    std::size_t length_ = 0;
};

using CFDataRef = std::shared_ptr<CFData>;

inline CFTypeID CFDataGetTypeID() { return kCFDataTypeID; }

// A copy of the bytes. A negative length, or a null pointer with a length,
// makes nothing.
CFDataRef CFDataCreate(const void* bytes, CFIndex length);
// Takes the vector's buffer over without copying.
CFDataRef CFDataCreateWithVector(std::vector<uint8_t>&& bytes);
// Takes a caller's buffer over without copying: the data covers the first
// length bytes of it, and deallocator(bytes) frees the whole buffer when the
// last holder lets go (it is called even when no data can be made). A null
// deallocator leaves the buffer to the caller, who must keep it alive.
CFDataRef CFDataCreateWithBytesNoCopy(uint8_t* bytes, CFIndex length, CFData::Deallocator deallocator);

// Null and 0 for a null reference.
const uint8_t* CFDataGetBytePtr(const CFDataRef& data);
CFIndex CFDataGetLength(const CFDataRef& data);

// The value as this type, or null when it is of another type.
inline CFDataRef CFDataCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFDataTypeID ? std::static_pointer_cast<CFData>(value) : nullptr;
}
