// The scan-session interface's own state: session parameters, image
// information, the session lock and the working folder.
#include "session.h"

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// One row of the parameterised table: the first group feeds setScanParameters, the rest is what
// gSession and getScanImageInfo must hold afterwards. The rows are built positionally, both in
// band() and in the literal rows below, so fields cannot be reordered or inserted without shifting
// every row.
struct ParamCase {
    const char* name;
    // setScanParameters arguments
    uint64_t type, xDpi, yDpi, xOrigin, width, height, gamma;
    uint8_t colourMatch;
    // expectations
    bool ok;
    // readOffset is expected to be xOrigin plus the band's dummy pixels; for example,
    // LetterPageAt600 has 10 + 511 = 521. bytesPerLine is the width times the bytes per pixel.
    uint64_t colourMode, bitsPerSample, bytesPerLine;
    // rawLineBytes is the whole sensor line, three segments times the bytes per pixel; for
    // example, Colour24_600 has 3 × 2592 × 3 = 23328.
    uint64_t pixelsPerSegment, readOffset, rawLineBytes;
    bool infoOk;
    // Every row's value equals 1048576 divided by rawLineBytes, rounded down; for example, 1048576
    // / 23328 = 44.9, giving 44, and Gray8_200 gives 1048576 / 2592 = 404.
    uint64_t linesPerBlock;
    float lineTimeMs, redMs, greenMs, blueMs;
    // Gamma is kept times ten, so 10 means 1.0 and 16 means 1.6.
    uint64_t storedGamma;
};

// Prints only the name, so gtest failure messages show which row failed instead of a byte dump of
// the struct.
std::ostream& operator<<(std::ostream& os, const ParamCase& c)
{
    return os << c.name;
}

// A window of 100 pixels at the left edge, 10 lines, gamma 1.0, for each
// image type in each resolution band.
constexpr ParamCase band(const char* name, uint64_t type, uint64_t dpi, uint64_t colourMode,
                         uint64_t bitsPerSample, uint64_t pixelBytes, uint64_t pixelsPerSegment,
                         uint64_t dummyPixels, uint64_t rawLineBytes, uint64_t linesPerBlock,
                         float lineTimeMs, float redMs, float greenMs, float blueMs)
{
    // Positional: both resolutions are the band dpi, origin 0, a 100 × 10 window, gamma 10, no
    // colour matching, accepted, and a stored gamma of 10. With origin 0, readOffset is just the
    // dummy pixels.
    return {name,          type,        dpi,          dpi,
            0,             100,         10,           10,
            0,             true,        colourMode,   bitsPerSample,
            100 * pixelBytes, pixelsPerSegment, dummyPixels, rawLineBytes,
            true,          linesPerBlock, lineTimeMs, redMs,
            greenMs,       blueMs,      10};
}

// The WindowEnds and WindowPast rows bracket the limit: 7165 + 511 + 100 = 7776, which equals 3 ×
// 2592, while 7166 gives 7777. FullWidthAt2399 needs 1021 + 28740 pixels against 15552. In
// WindowOriginWraps, (2^64 − 101) + 511 wraps to 410. Refused rows that got past the type check
// keep their band fields and still answer image information.
const ParamCase kParamCases[] = {
    // name, type, dpi, mode, bits, pixel bytes, segment, dummy, raw, block, line time, r, g, b
    band("Colour24_2400", 0, 2400, 0, 8, 3, 10368, 2040, 93312, 11, 3.367f, 2.62f, 2.62f, 2.62f),
    band("Colour24_1200", 0, 1200, 0, 8, 3, 5184, 1021, 46656, 22, 1.683f, 1.315f, 1.315f, 0.65f),
    band("Colour24_600", 0, 600, 0, 8, 3, 2592, 511, 23328, 44, 0.717f, 0.67f, 0.67f, 0.35f),
    band("Colour24_300", 0, 300, 0, 8, 3, 1296, 256, 11664, 89, 0.387f, 0.35f, 0.33f, 0.16f),
    band("Colour24_200", 0, 200, 0, 8, 3, 864, 170, 7776, 134, 0.387f, 0.35f, 0.33f, 0.16f),
    band("Gray8_2400", 1, 2400, 1, 8, 1, 10368, 2040, 31104, 33, 10.101f, 2.62f, 2.62f, 2.62f),
    band("Gray8_1200", 1, 1200, 1, 8, 1, 5184, 1021, 15552, 67, 5.049f, 1.315f, 1.315f, 0.65f),
    band("Gray8_600", 1, 600, 1, 8, 1, 2592, 511, 7776, 134, 2.151f, 0.67f, 0.67f, 0.35f),
    band("Gray8_300", 1, 300, 1, 8, 1, 1296, 256, 3888, 269, 1.161f, 0.35f, 0.33f, 0.16f),
    band("Gray8_200", 1, 200, 1, 8, 1, 864, 170, 2592, 404, 1.161f, 0.35f, 0.33f, 0.16f),
    band("Colour48_2400", 3, 2400, 0, 16, 6, 10368, 2040, 186624, 5, 3.367f, 2.62f, 2.62f, 2.62f),
    band("Colour48_1200", 3, 1200, 0, 16, 6, 5184, 1021, 93312, 11, 1.683f, 1.315f, 1.315f, 0.65f),
    band("Colour48_600", 3, 600, 0, 16, 6, 2592, 511, 46656, 22, 0.717f, 0.67f, 0.67f, 0.35f),
    band("Colour48_300", 3, 300, 0, 16, 6, 1296, 256, 23328, 44, 0.387f, 0.35f, 0.33f, 0.16f),
    band("Colour48_200", 3, 200, 0, 16, 6, 864, 170, 15552, 67, 0.387f, 0.35f, 0.33f, 0.16f),
    band("Gray16_2400", 4, 2400, 1, 16, 2, 10368, 2040, 62208, 16, 10.101f, 2.62f, 2.62f, 2.62f),
    band("Gray16_1200", 4, 1200, 1, 16, 2, 5184, 1021, 31104, 33, 5.049f, 1.315f, 1.315f, 0.65f),
    band("Gray16_600", 4, 600, 1, 16, 2, 2592, 511, 15552, 67, 2.151f, 0.67f, 0.67f, 0.35f),
    band("Gray16_300", 4, 300, 1, 16, 2, 1296, 256, 7776, 134, 1.161f, 0.35f, 0.33f, 0.16f),
    band("Gray16_200", 4, 200, 1, 16, 2, 864, 170, 5184, 202, 1.161f, 0.35f, 0.33f, 0.16f),

    // name, type, xDpi, yDpi, xOrigin, width, height, gamma, colourMatch,
    //   ok, mode, bits, bytesPerLine, segment, readOffset, raw, infoOk, block,
    //   line time, r, g, b, stored gamma
    {"LetterPageAt600", 0, 600, 600, 10, 5100, 7020, 10, 0,
     true, 0, 8, 15300, 2592, 521, 23328, true, 44, 0.717f, 0.67f, 0.67f, 0.35f, 10},
    // 2399 dpi lies in the 1200 band but takes the times of "any other".
    {"Colour24At2399", 0, 2399, 2399, 0, 100, 10, 10, 0,
     true, 0, 8, 300, 5184, 1021, 46656, true, 22, 0.387f, 0.35f, 0.33f, 0.16f, 10},
    // Below 200 dpi: refused; the type fields stay set, the band's do not.
    {"Gray8At199", 1, 199, 199, 0, 100, 10, 10, 0,
     false, 1, 8, 100, 0, 0, 0, false, 0, 0.0f, 0.0f, 0.0f, 0.0f, 10},
    // Type 2 and types above 4: refused before the type fields.
    {"Type2", 2, 600, 600, 0, 100, 10, 10, 0,
     false, 0, 0, 0, 0, 0, 0, false, 0, 0.0f, 0.0f, 0.0f, 0.0f, 10},
    {"Type5", 5, 600, 600, 0, 100, 10, 10, 0,
     false, 0, 0, 0, 0, 0, 0, false, 0, 0.0f, 0.0f, 0.0f, 0.0f, 10},
    // Colour matching imposes the default gamma 1.6.
    {"GammaWithColourMatch", 0, 600, 600, 0, 100, 10, 22, 1,
     true, 0, 8, 300, 2592, 511, 23328, true, 44, 0.717f, 0.67f, 0.67f, 0.35f, 16},
    {"GammaWithoutColourMatch", 0, 600, 600, 0, 100, 10, 22, 0,
     true, 0, 8, 300, 2592, 511, 23328, true, 44, 0.717f, 0.67f, 0.67f, 0.35f, 22},
    // The vertical resolution is not checked and is reported as given.
    {"VerticalResolutionOfItsOwn", 1, 300, 600, 0, 100, 10, 10, 0,
     true, 1, 8, 100, 1296, 256, 3888, true, 269, 1.161f, 0.35f, 0.33f, 0.16f, 10},
    // The window's right edge at the end of the sensor line (7776 pixels at
    // 600 dpi, 511 of them ahead of the image), then one pixel beyond it:
    // stored all the same, but refused.
    {"WindowEndsAtLineEnd", 0, 600, 600, 7165, 100, 10, 10, 0,
     true, 0, 8, 300, 2592, 7676, 23328, true, 44, 0.717f, 0.67f, 0.67f, 0.35f, 10},
    {"WindowPastLineEnd", 0, 600, 600, 7166, 100, 10, 10, 0,
     false, 0, 8, 300, 2592, 7677, 23328, true, 44, 0.717f, 0.67f, 0.67f, 0.35f, 10},
    // The full scan width (11.98 inches) at 2399 dpi does not fit the 1200
    // band's line.
    {"FullWidthAt2399", 0, 2399, 2399, 0, 28740, 10, 10, 0,
     false, 0, 8, 86220, 5184, 1021, 46656, true, 22, 0.387f, 0.35f, 0.33f, 0.16f, 10},
    // A window origin so large that origin + dummy pixels wraps.
    {"WindowOriginWraps", 1, 600, 600, ~uint64_t(0) - 100, 50, 10, 10, 0,
     false, 1, 8, 50, 2592, 410, 7776, true, 134, 2.151f, 0.67f, 0.67f, 0.35f, 10},
    // Empty windows.
    {"NoPixels", 0, 600, 600, 0, 0, 10, 10, 0,
     false, 0, 8, 0, 2592, 511, 23328, true, 44, 0.717f, 0.67f, 0.67f, 0.35f, 10},
    {"NoLines", 0, 600, 600, 0, 100, 0, 10, 0,
     false, 0, 8, 300, 2592, 511, 23328, true, 44, 0.717f, 0.67f, 0.67f, 0.35f, 10},
};

// gSession and gColourMatchEnabled are globals shared by every test, so each row starts from a
// zeroed block. Otherwise the zeros expected by rows refused on type would fail after an earlier
// row.
class SessionParameters : public ::testing::TestWithParam<ParamCase> {
protected:
    void SetUp() override
    {
        gSession = SessionParameterBlock{};
        gColourMatchEnabled = false;
    }
};

TEST_P(SessionParameters, FillTheBlockAndAnswerTheImageInformation)
{
    const ParamCase& c = GetParam();
    // A fixed non-zero y origin, so a stored yOrigin of 0 cannot pass by accident.
    constexpr uint64_t kYOrigin = 7;
    EXPECT_EQ(setScanParameters(c.type, c.xDpi, c.yDpi, c.xOrigin, kYOrigin, c.width, c.height,
                                c.gamma, c.colourMatch),
              c.ok);

    const SessionParameterBlock& b = gSession;
    // Stored before any check.
    EXPECT_EQ(b.xDpi, c.xDpi);
    EXPECT_EQ(b.scanXDpi, c.xDpi);
    EXPECT_EQ(b.scanYDpi, c.yDpi);
    EXPECT_EQ(b.xOrigin, c.xOrigin);
    EXPECT_EQ(b.yOrigin, kYOrigin);
    EXPECT_EQ(b.pixelsPerLine, c.width);
    EXPECT_EQ(b.totalLines, c.height);
    EXPECT_EQ(b.gammaTimes10, c.storedGamma);
    EXPECT_EQ(gColourMatchEnabled, c.colourMatch != 0);
    // Type, band and timing fields.
    EXPECT_EQ(b.colourMode, c.colourMode);
    EXPECT_EQ(b.bitsPerSample, c.bitsPerSample);
    EXPECT_EQ(b.bytesPerLine, c.bytesPerLine);
    EXPECT_EQ(b.pixelsPerSegment, c.pixelsPerSegment);
    // The sensor line is three segments; at 600 dpi that is 3 × 2592 = 7776 pixels.
    EXPECT_EQ(b.sensorPixels, 3 * c.pixelsPerSegment);
    EXPECT_EQ(b.readOffset, c.readOffset);
    EXPECT_EQ(b.rawLineBytes, c.rawLineBytes);
    EXPECT_EQ(b.lineTimeMs, c.lineTimeMs);
    EXPECT_EQ(b.exposureLimitMs, c.lineTimeMs);
    EXPECT_EQ(b.exposureMs[0], c.redMs);
    EXPECT_EQ(b.exposureMs[1], c.greenMs);
    EXPECT_EQ(b.exposureMs[2], c.blueMs);
    // The AFE defaults are checked only where the band fields were filled; rows refused on type
    // leave pixelsPerSegment at 0 and skip these checks.
    if (c.pixelsPerSegment != 0) {
        EXPECT_EQ(b.afeGain, (std::array<uint16_t, 3>{41, 41, 41}));
        EXPECT_EQ(b.afeOffset, (std::array<uint16_t, 3>{128, 128, 128}));
        EXPECT_EQ(b.offsetSearchStart, (std::array<uint16_t, 3>{127, 127, 127}));
    }

    // A sentinel in every output shows that a failing getScanImageInfo writes none of them.
    constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5u;
    uint64_t out[6] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    // ASSERT, so the output checks never run against a status that already disagrees.
    ASSERT_EQ(getScanImageInfo(&out[0], &out[1], &out[2], &out[3], &out[4], &out[5]), c.infoOk);
    if (c.infoOk) {
        EXPECT_EQ(out[0], c.xDpi);
        EXPECT_EQ(out[1], c.yDpi);
        EXPECT_EQ(out[2], c.width);
        EXPECT_EQ(out[3], c.bytesPerLine);
        EXPECT_EQ(out[4], c.height);
        EXPECT_EQ(out[5], c.linesPerBlock);
    } else {
        for (uint64_t value : out)
            EXPECT_EQ(value, kUntouched);
    }
}

// The name generator uses each row's name, so names must be unique and hold only letters, digits
// and underscores, as gtest requires for parameter names.
INSTANTIATE_TEST_SUITE_P(TypesBandsAndWindows, SessionParameters,
                         ::testing::ValuesIn(kParamCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bitsPerSample of 12 is forced into an otherwise accepted block. getScanImageInfo refuses it
// with all six outputs given and also with the last one null. The block is left dirty, which the
// SessionParameters fixture clears before its own rows.
TEST(SessionImageInfo, RefusesAStoredModeThatIsNoImageType)
{
    ASSERT_TRUE(setScanParameters(0, 600, 600, 0, 0, 100, 10, 10, 0));
    gSession.bitsPerSample = 12;
    uint64_t v[6] = {};
    EXPECT_FALSE(getScanImageInfo(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]));
    EXPECT_FALSE(getScanImageInfo(&v[0], &v[1], &v[2], &v[3], &v[4], nullptr));
}

// Starts from non-default values, 2400 and 8, so the test shows the reset really writes 1200 and 2
// back.
TEST(SessionDefaults, ResetRestoresBaseResolutionAndStepType)
{
    gBaseDpi = 2400;
    gMotorStepType = 8;
    EXPECT_TRUE(resetSessionDefaults());
    EXPECT_EQ(gBaseDpi, 1200u);
    EXPECT_EQ(gMotorStepType, 2u);
}

// ---------------------------------------------------------------------------
// Session lock.

class SessionLock : public ::testing::Test {
protected:
    // The lock is process-wide, so it is freed first in case an earlier test left it held.
    void SetUp() override
    {
        unlockScanSession();
        ASSERT_FALSE(isSessionBusy());
    }
    // Frees the lock so that a failing test cannot leave the next one facing a busy session.
    void TearDown() override { unlockScanSession(); }
};

TEST_F(SessionLock, TakenOnceAndFreedByItsHolder)
{
    EXPECT_TRUE(lockScanSession());
    EXPECT_TRUE(isSessionBusy());
    // The lock is not re-entrant: the same interface taking it twice is refused, and the lock
    // stays held.
    EXPECT_FALSE(lockScanSession());
    EXPECT_TRUE(isSessionBusy());

    EXPECT_TRUE(unlockScanSession());
    EXPECT_FALSE(isSessionBusy());
    // Releasing a free lock answers true and leaves it free.
    EXPECT_TRUE(unlockScanSession());
    EXPECT_FALSE(isSessionBusy());

    EXPECT_TRUE(lockScanSession());
    EXPECT_TRUE(unlockScanSession());
}

// acquireSessionLock marks its token 1 on success. A release frees the lock only through the token
// that took it, and then sets that token back to 0.
TEST_F(SessionLock, OnlyTheHoldersTokenReleasesIt)
{
    uint8_t other = 0;
    ASSERT_TRUE(acquireSessionLock(other));
    EXPECT_EQ(other, 1);

    EXPECT_FALSE(lockScanSession());
    EXPECT_TRUE(unlockScanSession()); // the interface's token holds nothing
    EXPECT_TRUE(isSessionBusy());

    // A token that never took the lock answers true on release, but the lock stays busy.
    uint8_t stray = 0;
    EXPECT_TRUE(releaseSessionLock(stray));
    EXPECT_TRUE(isSessionBusy());

    EXPECT_TRUE(releaseSessionLock(other));
    EXPECT_EQ(other, 0);
    EXPECT_FALSE(isSessionBusy());
    EXPECT_TRUE(lockScanSession());
}

// Eight threads wait at a spin barrier and then all try to take the lock at once; exactly one may
// win, each writing only its own token slot.
TEST_F(SessionLock, OneOfManyRacingHoldersWinsIt)
{
    constexpr int kHolders = 8;
    std::vector<uint8_t> tokens(kHolders, 0);
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back([&, i] {
            ready.fetch_add(1);
            // Yields until all eight threads have arrived, so the acquires overlap instead of
            // running one after another.
            while (ready.load() < kHolders)
                std::this_thread::yield();
            if (acquireSessionLock(tokens[i]))
                winners.fetch_add(1);
        });
    }
    for (auto& t : holders)
        t.join();
    EXPECT_EQ(winners.load(), 1);
    // Every token is released, the winner's among them, and the lock must end up free whatever the
    // losers' tokens hold.
    for (auto& token : tokens)
        releaseSessionLock(token);
    EXPECT_FALSE(isSessionBusy());
}

// ---------------------------------------------------------------------------
// Working folder.

TEST(WorkingFolder, KeepsAPathOfAnyLength)
{
    // A 5000-character name is kept whole by setWorkingFolder; only createWorkingFolder fails on
    // it.
    const std::string longPath = "/tmp/" + std::string(5000, 'k');
    setWorkingFolder(longPath.c_str());
    EXPECT_EQ(gWorkingFolder, longPath);
    EXPECT_FALSE(createWorkingFolder()); // too long for the file system
    // A null path clears the folder to an empty string, and creating an empty folder fails.
    setWorkingFolder(nullptr);
    EXPECT_EQ(gWorkingFolder, "");
    EXPECT_FALSE(createWorkingFolder());
}

// The created folder must be a directory with no group or other permission bits. Calling create
// again on an existing directory succeeds, but a path naming a regular file fails.
TEST(WorkingFolder, IsCreatedPrivate)
{
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const std::string folder = temp.file("KT6581");
    setWorkingFolder(folder.c_str());
    ASSERT_TRUE(createWorkingFolder());
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0077, 0u);
    EXPECT_TRUE(createWorkingFolder()); // already there

    const std::string file = temp.file("plain");
    std::ofstream(file) << "x";
    setWorkingFolder(file.c_str());
    EXPECT_FALSE(createWorkingFolder());
    // Clears the global so no later test sees a path inside this test's temporary folder.
    setWorkingFolder("");
}

} // namespace
