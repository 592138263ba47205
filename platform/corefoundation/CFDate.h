// Dates: an instant, as seconds since 2001-01-01 00:00:00 UTC.
#pragma once

#include "CFBase.h"

using CFAbsoluteTime = double;
using CFTimeInterval = double;

// Seconds from 1970-01-01 to 2001-01-01 (UTC).
constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

class CFDate final : public CFObject {
public:
    static std::shared_ptr<CFDate> make(CFAbsoluteTime time);
    CFAbsoluteTime time() const { return time_; }

private:
    explicit CFDate(CFAbsoluteTime time) : CFObject(kCFDateTypeID), time_(time) {}
    const CFAbsoluteTime time_;
};

using CFDateRef = std::shared_ptr<CFDate>;

inline CFTypeID CFDateGetTypeID() { return kCFDateTypeID; }

// The current time from the system's real-time clock.
CFAbsoluteTime CFAbsoluteTimeGetCurrent();
CFDateRef CFDateCreate(CFAbsoluteTime time);
// A date for now.
CFDateRef CFDateGetCurrent();
// 0 for a null reference.
CFAbsoluteTime CFDateGetAbsoluteTime(const CFDateRef& date);

// The value as this type, or null when it is of another type.
inline CFDateRef CFDateCast(const CFTypeRef& value)
{
    return CFGetTypeID(value) == kCFDateTypeID ? std::static_pointer_cast<CFDate>(value) : nullptr;
}
