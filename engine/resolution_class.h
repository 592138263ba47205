// The register bits that depend on a scan's resolution class, shared by the
// final scan set-up, the calibration scans and the self-test.
#pragma once

#include <cstdint>

// 2400, 1200 and 600 dpi have classes of their own; every other resolution
// (200 and 300 dpi among them) takes the "other" class.
enum class ResolutionClass : uint8_t { Dpi2400, Dpi1200, Dpi600, Other };
ResolutionClass resolutionClassOf(uint64_t xDpi);

// Writes the register bits of the resolution class, in their fixed order;
// false at the first failing write.
bool writeResolutionClassBits(ResolutionClass cls);
