/*
 * Holds the scan session's module-wide state and the entries that set it. The lock is taken by one
 * atomic test-and-set and released only through the token that won it. The working folder and its
 * files are created exclusively, and a file's stale entry is replaced without following a link.
 * setScanParameters fills gSession from an image type and a window, using three constant tables:
 * image types, resolution bands and timings. It then validates the block as a whole.
 * getScanImageInfo reads back whatever block the last setScanParameters left, even one that call
 * rejected.
 */
#include "session.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Module-wide state.

std::string gWorkingFolder;
bool gColourMatchEnabled = false;
// gBaseDpi is defined with the chip set-up (chip_init.cpp).
uint32_t gMotorStepType = 2;
// 16 means gamma 1.6; setScanParameters uses it in place of the caller's gamma whenever colour
// matching is on.
uint64_t gDefaultGammaTimes10 = 16;

SessionParameterBlock gSession;
std::atomic<bool> gStartPending{false};
std::atomic<bool> gCancelRequested{false};

// 0 while the interface does not hold the lock; acquireSessionLock sets it to 1.
uint8_t gInterfaceSessionToken = 0;

namespace {

// Free (clear) or held (set). Taken with one atomic test-and-set, so two
// callers can never both win it.
std::atomic_flag gSessionBusy;

struct ImageTypeRow {
    uint64_t code;
    uint64_t colourMode;
    uint64_t bitsPerPixel;
    uint64_t bitsPerSample;
    uint64_t pixelBytes; // bytes per delivered pixel, and raw bytes per sensor pixel
};

// findImageType finds no row for a code other than 0, 1, 3 or 4. Each (colourMode, bitsPerSample)
// pair appears once, which is why deliveredPixelBytes can look pixels up by that pair.
constexpr ImageTypeRow kImageTypes[] = {
    {0, 0, 24, 8, 3}, // Colour24
    {1, 1, 8, 8, 1},  // Gray8
    {3, 0, 48, 16, 6}, // Colour48
    {4, 1, 16, 16, 2}, // Gray16
};

// Resolution bands: the first row whose bound xDpi reaches.
struct BandRow {
    uint64_t minDpi;
    uint64_t pixelsPerSegment;
    uint64_t dummyPixels;
    uint64_t sensorPixels;
};

// The rows are ordered by falling minDpi, so the first match is the highest band reached; 400 dpi
// lands on the 300 row (1296, 256, 3888), and anything below 200 finds no band. In every row,
// sensorPixels is 3 × pixelsPerSegment.
constexpr BandRow kBands[] = {
    {2400, 10368, 2040, 31104},
    {1200, 5184, 1021, 15552},
    {600, 2592, 511, 7776},
    {300, 1296, 256, 3888},
    {200, 864, 170, 2592},
};

// Line time and exposures by the exact horizontal resolution; the last row
// serves every other resolution.
struct TimingRow {
    uint64_t xDpi;
    float grayLineTimeMs;
    float colourLineTimeMs;
    float redMs;
    float greenMs;
    float blueMs;
};

constexpr TimingRow kTimings[] = {
    {600, 2.151f, 0.717f, 0.67f, 0.67f, 0.35f},
    {1200, 5.049f, 1.683f, 1.315f, 1.315f, 0.65f},
    {2400, 10.101f, 3.367f, 2.62f, 2.62f, 2.62f},
};
// Its xDpi of 0 never matches; it serves 200, 300 and every resolution not listed above.
constexpr TimingRow kOtherTiming = {0, 1.161f, 0.387f, 0.35f, 0.33f, 0.16f};

const ImageTypeRow* findImageType(uint64_t code)
{
    for (const ImageTypeRow& row : kImageTypes)
        if (row.code == code)
            return &row;
    return nullptr;
}

const BandRow* findBand(uint64_t xDpi)
{
    for (const BandRow& row : kBands)
        if (xDpi >= row.minDpi)
            return &row;
    return nullptr;
}

const TimingRow& findTiming(uint64_t xDpi)
{
    for (const TimingRow& row : kTimings)
        if (row.xDpi == xDpi)
            return row;
    return kOtherTiming;
}

} // namespace

// ---------------------------------------------------------------------------
// Session lock.

bool acquireSessionLock(uint8_t& token)
{
    // test_and_set answers the flag's previous value, so true means another holder has it, and
    // token is left unchanged.
    if (gSessionBusy.test_and_set(std::memory_order_acquire))
        return false;
    // A token of 1 marks its owner, the only one whose release clears the flag.
    token = 1;
    return true;
}

bool releaseSessionLock(uint8_t& token)
{
    // A token of 0 either never acquired the lock or already released it, so a repeated or stray
    // release leaves the flag alone.
    if (token == 0)
        return true;
    token = 0;
    gSessionBusy.clear(std::memory_order_release);
    return true;
}

bool isSessionBusy()
{
    // Only reads the flag and never takes it.
    return gSessionBusy.test(std::memory_order_acquire);
}

bool lockScanSession()
{
    return acquireSessionLock(gInterfaceSessionToken);
}

bool unlockScanSession()
{
    return releaseSessionLock(gInterfaceSessionToken);
}

// ---------------------------------------------------------------------------
// Working folder.

void setWorkingFolder(const char* path)
{
    // A null path clears the folder, and createWorkingFolder then fails.
    gWorkingFolder = path ? path : "";
}

bool createWorkingFolder()
{
    if (gWorkingFolder.empty())
        return false;
    // mkdir creates only the last component, so the parent must already exist; the process umask
    // may narrow mode 0700.
    if (mkdir(gWorkingFolder.c_str(), 0700) == 0)
        return true;
    // An existing entry is accepted only if it is a folder; any other mkdir error fails.
    if (errno != EEXIST)
        return false;
    struct stat info;
    return stat(gWorkingFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int createWorkingFile(const char* path, bool readable)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int flags = (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // With O_EXCL and O_NOFOLLOW, creation fails with EEXIST when anything holds the name, even a
    // link that points nowhere.
    int fd = ::open(path, flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        struct stat st {};
        // lstat looks at the entry itself. Only a regular file or a link is unlinked, and creation
        // is retried once. A retry that fails answers -1 with open's errno, and otherwise errno is
        // set back to EEXIST after lstat or unlink may have changed it.
        if (::lstat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && ::unlink(path) == 0)
            fd = ::open(path, flags, 0600);
        else
            errno = EEXIST;
    }
    return fd;
}

// ---------------------------------------------------------------------------
// Session parameters.

bool resetSessionDefaults()
{
    // Same values as at start-up, so a session never inherits another caller's base resolution or
    // step type.
    gBaseDpi = 1200;
    gMotorStepType = 2;
    return true;
}

bool endScanSession()
{
    return true;
}

uint64_t deliveredPixelBytes(uint64_t colourMode, uint64_t bitsPerSample)
{
    for (const ImageTypeRow& row : kImageTypes)
        if (row.colourMode == colourMode && row.bitsPerSample == bitsPerSample)
            return row.pixelBytes;
    // 0 marks an unknown pair; isSessionBlockScannable and getScanImageInfo both treat it as not
    // scannable.
    return 0;
}

bool isSessionBlockScannable(const SessionParameterBlock& b)
{
    const uint64_t pixelBytes = deliveredPixelBytes(b.colourMode, b.bitsPerSample);
    const BandRow* band = findBand(b.xDpi);
    if (pixelBytes == 0 || band == nullptr)
        return false;
    // The band values must be exactly those of the band xDpi reaches. At 600 dpi in 24-bit colour
    // that means 2592, 511 and 7776, with a raw line of 7776 × 3 = 23328 bytes.
    if (b.pixelsPerSegment != band->pixelsPerSegment || b.dummyPixels != band->dummyPixels ||
        b.sensorPixels != band->sensorPixels || b.rawLineBytes != b.sensorPixels * pixelBytes)
        return false;
    if (b.pixelsPerLine == 0 || b.totalLines == 0)
        return false;
    // readOffset = xOrigin + dummyPixels, and readOffset + pixelsPerLine must
    // not pass the end of the sensor line; checked without overflow.
    const uint64_t line = b.sensorPixels;
    // Each check subtracts instead of adding, so no sum can wrap. At 300 dpi with xOrigin 100,
    // readOffset must be 356, and the width may be at most 3888 − 356 = 3532 pixels.
    if (b.dummyPixels > line || b.xOrigin > line - b.dummyPixels ||
        b.readOffset != b.xOrigin + b.dummyPixels)
        return false;
    return b.pixelsPerLine <= line - b.readOffset;
}

bool setScanParameters(uint64_t imageType, uint64_t xDpi, uint64_t yDpi, uint64_t xOrigin,
                       uint64_t yOrigin, uint64_t width, uint64_t height, uint64_t gammaTimes10,
                       uint8_t colourMatch)
{
    SessionParameterBlock& b = gSession;

    gColourMatchEnabled = colourMatch != 0;
    // Colour matching overrides the caller's gamma with the default, as scanToFile also does
    // before its call.
    if (colourMatch != 0)
        gammaTimes10 = gDefaultGammaTimes10;

    // Stored before any check; they stay when the call answers false.
    b.xDpi = xDpi;
    // scanXDpi and scanYDpi are what getScanImageInfo later reports as the resolutions.
    b.scanXDpi = xDpi;
    b.scanYDpi = yDpi;
    b.xOrigin = xOrigin;
    b.yOrigin = yOrigin;
    b.pixelsPerLine = width;
    b.totalLines = height;
    b.gammaTimes10 = gammaTimes10;

    const ImageTypeRow* type = findImageType(imageType);
    if (type == nullptr)
        return false;
    b.colourMode = type->colourMode;
    b.bitsPerPixel = type->bitsPerPixel;
    b.bitsPerSample = type->bitsPerSample;
    // For example, 1000 pixels of Colour24 at 3 bytes each give 3000 bytes per line.
    b.bytesPerLine = width * type->pixelBytes;

    const BandRow* band = findBand(xDpi);
    if (band == nullptr)
        return false;
    b.pixelsPerSegment = band->pixelsPerSegment;
    b.dummyPixels = band->dummyPixels;
    b.sensorPixels = band->sensorPixels;

    // Counts from the start of the raw sensor line, past the band's dummy pixels.
    b.readOffset = xOrigin + band->dummyPixels;
    b.rawLineBytes = band->sensorPixels * type->pixelBytes;

    // Each call resets these to fixed starting values, whatever the previous scan used.
    b.afeGain = {41, 41, 41};
    b.afeOffset = {128, 128, 128};
    b.offsetSearchStart = {127, 127, 127};

    const TimingRow& timing = findTiming(xDpi);
    // Colour mode 0 takes the colour line time, so 1200 dpi gives 1.683 ms in colour and 5.049 ms
    // in gray; the exposure search is then bounded by that line time.
    b.lineTimeMs = type->colourMode == 0 ? timing.colourLineTimeMs : timing.grayLineTimeMs;
    b.exposureMs = {timing.redMs, timing.greenMs, timing.blueMs};
    b.exposureLimitMs = b.lineTimeMs;

    // An empty window, or one that reaches past the sensor line, would make
    // the line reader read outside the line.
    return isSessionBlockScannable(b);
}

bool getScanImageInfo(uint64_t* xDpi, uint64_t* yDpi, uint64_t* pixelsPerLine,
                      uint64_t* bytesPerLine, uint64_t* totalLines, uint64_t* linesPerBlock)
{
    const SessionParameterBlock& b = gSession;
    // Any null output pointer fails before anything is written.
    if (!xDpi || !yDpi || !pixelsPerLine || !bytesPerLine || !totalLines || !linesPerBlock)
        return false;
    const uint64_t pixelBytes = deliveredPixelBytes(b.colourMode, b.bitsPerSample);
    // A rawLineBytes of 0 means no setScanParameters ever reached the band step. Lines per block
    // is the whole number of raw lines in one block: at 300 dpi colour that is 1048576 / 11664, or
    // 89.
    if (pixelBytes == 0 || b.rawLineBytes == 0)
        return false;
    *xDpi = b.scanXDpi;
    *yDpi = b.scanYDpi;
    *pixelsPerLine = b.pixelsPerLine;
    *bytesPerLine = b.pixelsPerLine * pixelBytes;
    *totalLines = b.totalLines;
    *linesPerBlock = kScanBlockBytes / b.rawLineBytes;
    return true;
}
