// Plain types shared by the simulated KT6581's protocol front, its chip
// model and the tests that inspect them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "usb_sim_device.h"

namespace ktsim {

// How the sensor turns light into numbers.
enum class SensorModel {
    Ideal,     // a raw sample is the page value (8 bits, or x 257 for 16 bits)
    Physical,  // AFE, exposure, lamp, non-uniformity, noise, shading, gamma
};

struct Kt6581Options {
    uint32_t seed = 1;
    // A page on the glass: any image OpenCV reads, placed at the glass's
    // top-left, widthInches x heightInches. Empty: no page (the lid only).
    std::string pagePath;
    double pageWidthInches = 0;
    double pageHeightInches = 0;
    SensorModel sensor = SensorModel::Physical;

    // Variants, so tests can show they notice a chip that behaves otherwise.
    bool swapLaneChannels = false;  // lanes 0 and 2 swap their AFE channels
    bool skipShading = false;       // the chip never applies shading
    // Dead sensor pixels (no sensitivity), placed by the seed. A healthy unit
    // has none; tests that need them ask for them.
    uint32_t deadPixels = 0;

    // Failure knobs.
    bool deadLamp = false;           // lamp gives no light, sensor reads off
    bool unreachableOffset = false;  // pedestals beyond what the offset reaches
    bool homeSensorStuck = false;    // home sensor never reads 1
    bool dataNeverReady = false;     // a scan never produces a line
    int64_t goneAfterScanLines = -1; // device leaves the bus after that many lines (-1: never)
    double bulkReadFailRate = 0;     // chance that an image bulk read times out

    // USB identity and open behaviour.
    uint16_t vendorId = 0x2E5A;
    uint16_t productId = 0xD011;
    usbsim::OpenResult openResult = usbsim::OpenResult::Ok;
    // Endpoints of interface 0: bulk IN 0x81 and bulk OUT 0x02 by default.
    std::vector<usbsim::EndpointDescriptor> endpoints{{0x81, 2, 512}, {0x02, 2, 512}};
    size_t traceDataLimit = 96;  // data bytes kept per trace entry
    bool keepTrace = true;       // false: no trace is kept (long scans in benchmarks)
    // Called with every control IN reply before it reaches the host (data
    // holds the n bytes that will be sent): lets a test corrupt status bits,
    // register values and reply markers.
    std::function<void(const usbsim::ControlSetup& setup, uint8_t* data, uint32_t n)> tamperReply;
};

enum class TraceKind { ControlOut, ControlIn, BulkOut, BulkIn, Open, Close, Reset, SetConfiguration };

struct TraceEntry {
    uint64_t index = 0;  // transfer number (0, 1, ...); events carry the next number
    TraceKind kind = TraceKind::ControlOut;
    usbsim::ControlSetup setup;
    uint8_t endpoint = 0;
    uint32_t length = 0;       // requested length (control wLength or bulk length)
    uint32_t transferred = 0;
    usbsim::TransferStatus status = usbsim::TransferStatus::Ok;
    std::vector<uint8_t> data;  // OUT data or IN reply, at most traceDataLimit bytes
    uint64_t timeUs = 0;        // simulated time at the start of the transfer
    std::string note;           // the front's reading: "reg-write b0 x3", "refused: ...", ...
};

enum class FaultKind {
    None,         // no fault
    RefuseAck,    // the command is not applied; its acknowledgement reads 0x00
    FailControl,  // the control request fails (Error), nothing applied
    ShortBulk,    // the bulk transfer moves half of its bytes and reports success
    Stall,        // the request or transfer stalls, nothing applied
    DeviceGone,   // the device leaves the bus: this and every later transfer fail
    Timeout,      // times out after moving half of the data (an OUT is not applied)
};

// Which transfers a fault rule matches.
enum class FaultMatch { Any, ControlOut, ControlIn, BulkOut, BulkIn, Ack };

struct FaultRule {
    FaultKind kind = FaultKind::Stall;
    FaultMatch match = FaultMatch::Any;
    int32_t wValue = -1;     // for control matches: only this wValue (-1 any)
    uint64_t skip = 0;       // matching transfers to let pass first
    uint32_t count = 1;      // transfers to fault (0: every one from then on)
};

// A chip-memory area with its bounds.
enum class RegionKind { None, ScanTable, FeedTable, Shading, GammaSram, ImageStream };

struct MemoryRegion {
    RegionKind kind = RegionKind::None;
    int index = 0;  // table copy, shading area
    uint32_t base = 0;
    uint32_t size = 0;
};

struct MemoryWrite {
    uint32_t address = 0;
    uint32_t length = 0;
    MemoryRegion region;
};

struct MoveRecord {
    int64_t startSixteenths = 0;
    int64_t targetSixteenths = 0;  // where the move would end without a stop
    int64_t endSixteenths = 0;     // where it ended (home or end stop included)
    uint32_t microsteps = 0;
    int stepType = 0;
    bool towardHome = false;
    bool fastFeed = false;
    uint64_t startUs = 0, endUs = 0;
};

// The scan geometry as the chip derives it from its registers.
struct ScanGeometry {
    bool valid = false;
    std::string problem;         // why not valid
    bool sixteenBit = false;
    bool mono = false;
    uint32_t subLines = 0;
    uint32_t baseDpi = 0;
    uint32_t pixelsPerSegment = 0;  // s
    uint32_t samplesPerSubLine = 0; // 3 s
    // Pixels the sensor reads per segment (the pixel range, last - first);
    // s unless the resolution factor scales them (rule E9).
    uint32_t sensorPixelsPerSegment = 0;
    double xDpi = 0;                // s / 4.32
    uint32_t lines = 0;
    uint32_t rawLineBytes = 0;
    uint32_t lineTicks = 0;
    uint32_t linePeriodTicks = 0;
    bool motor = false;
    bool shading = false;
    bool gamma = false;
};

struct ChipCounters {
    uint32_t ignoredTriggers = 0;
    uint32_t refusedScans = 0;
    uint32_t endStopHits = 0;
    uint32_t droppedBytes = 0;  // buffered data dropped by a stop
};

} // namespace ktsim
