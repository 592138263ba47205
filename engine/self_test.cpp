/*
 * Runs a fixed self-test of the scanner. runSelfTestEntry holds the session lock for the whole
 * run. runSelfTest opens and initialises the scanner and switches the lamp on if it reports off.
 * runTestScan then programs a 300 dpi colour scan of 900 lines at 8 bits per sample, reads it ten
 * reordered lines at a time and appends each batch to a raw dump file. The dump path comes from
 * selfTestDumpFolder, which prefers gSelfTestDumpFolder when that is set. Every failure path
 * undoes what is open: the scanner through closeScanner, and a started scan through endScan.
 */
#include "self_test.h"

#include "driver.h"
#include "kt6581.h"
#include "protocol.h"
#include "scan_control.h"
#include "scan_program.h"
#include "session.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// The embedder sets this to redirect the dump; while it stays empty, selfTestDumpFolder picks the
// shared folder or the temporary folder.
std::string gSelfTestDumpFolder;

namespace {

constexpr uint32_t kTestPixelsPerSegment = 1296;
constexpr uint32_t kTestLines = 900;
constexpr uint32_t kTestBitsPerSample = 8;
constexpr uint32_t kTestPixelsPerLine = 3 * kTestPixelsPerSegment;              // 3888
constexpr uint32_t kTestBitsPerPixel = 3 * kTestBitsPerSample;                   // 24
// 3888 pixels × 24 bits / 8 gives 11664 bytes per line, so one read of ten lines fills 116640
// bytes of the buffer.
constexpr uint32_t kTestLineBytes = kTestPixelsPerLine * kTestBitsPerPixel / 8;  // 11664
constexpr uint32_t kTestLinesPerRead = 10;
// 117152 − 116640 leaves 512 spare bytes beyond the ten lines that readLinesReordered fills.
constexpr size_t kTestBufferBytes = 117152;  // ten lines and some room

// The record setupScan programs: a window at the origin, 1296 pixels in each of three segments
// (the 3888-pixel line), 900 lines at 300 dpi, colour mode 0 and 8 bits per sample.
ScanParameterRecord testScanRecord()
{
    ScanParameterRecord r{};
    r.xStart = 0;
    r.yStart = 0;
    r.pixelsPerSegment = kTestPixelsPerSegment;
    r.lineCount = kTestLines;
    r.xDpi = 300;
    r.yDpi = 300;
    r.colourMode = 0;
    r.monoChannel = 0;
    r.bitsPerSample = kTestBitsPerSample;
    r.lineTimeMs = 0.387f;
    r.exposureMs[0] = 0.35f;
    r.exposureMs[1] = 0.35f;
    r.exposureMs[2] = 0.16f;
    r.pixelDivisor = 4;
    r.register02Bit5 = 1;
    return r;
}

// Writes all of data to fd; false on any error.
bool writeAll(int fd, const uint8_t* data, size_t length)
{
    while (length > 0) {
        // write may store fewer bytes than asked, so the loop advances by n and writes the rest;
        // an EINTR retries the same write.
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Creates the dump file anew: a stale entry of that name is removed first,
// and the file is created exclusively without following a symbolic link,
// since the shared folder is writable by every user.
int createDumpFile(const std::string& path)
{
    ::unlink(path.c_str());
    // Answers -1 when the name cannot be taken, which runTestScan treats as a failed test.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

} // namespace

std::string selfTestDumpFolder()
{
    if (!gSelfTestDumpFolder.empty())
        return gSelfTestDumpFolder;
    std::error_code ec;
    // The error_code overloads answer false or set ec instead of throwing, so a failed check just
    // falls through to the next choice.
    if (std::filesystem::is_directory("/Users/Shared", ec))
        return "/Users/Shared";
    const auto temp = std::filesystem::temp_directory_path(ec);
    // When the temporary folder cannot be found, "/tmp" is used.
    return ec ? std::string("/tmp") : temp.string();
}

std::string selfTestDumpPath()
{
    char name[64];
    // The name comes from the constants and reads out_x3888_y900_b24.raw; 64 bytes hold it with
    // room to spare.
    std::snprintf(name, sizeof name, "out_x%u_y%u_b%u.raw", kTestPixelsPerLine, kTestLines,
                  kTestBitsPerPixel);
    return selfTestDumpFolder() + "/" + name;
}

bool runTestScan()
{
    // These engine-wide values are set before setupScan reads them, and they stay set after the
    // test ends.
    gBaseDpi = 1200;
    gMotorStepType = 2;
    const ScanParameterRecord record = testScanRecord();
    if (!setupScan(&record))
        return false;
    if (!writeResolutionClassBits(ResolutionClass::Other))
        return false;
    if (!setAfeGain(38, 38, 38) || !setAfeOffset(180, 180, 180) || !startScan())
        return false;

    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kTestBufferBytes]);
    if (!buffer) {
        endScan();
        return false;
    }
    const int fd = createDumpFile(selfTestDumpPath());
    if (fd < 0) {
        endScan();
        waitMotorIdle();
        return false;
    }

    bool written = true;
    uint32_t remaining = kTestLines;
    while (remaining > 0) {
        // 900 is a multiple of ten, so every read here takes ten lines; the min only matters if
        // the line count changes.
        const uint32_t n = remaining < kTestLinesPerRead ? remaining : kTestLinesPerRead;
        // A dump cut short is no passed test.
        if (readLinesReordered(buffer.get(), kTestBufferBytes, int32_t(n), kTestLineBytes) !=
            kLinesOk) {
            written = false;
            break;
        }
        // Only the n lines just read are written, never the spare bytes at the end of the buffer.
        if (!writeAll(fd, buffer.get(), size_t(n) * kTestLineBytes)) {
            written = false;
            break;
        }
        remaining -= n;
    }
    // An error from close also fails the test.
    if (::close(fd) != 0)
        written = false;
    // Runs after success and after a failed read or write alike, so the scan is ended and the
    // motor is idle before the scanner closes.
    endScan();
    waitMotorIdle();
    return written;
}

bool runSelfTest()
{
    gBaseDpi = 1200;
    if (!openScanner(kScannerVendorID, kScannerProductID))
        return false;
    if (!initScanner()) {
        closeScanner();
        return false;
    }
    // The lamp is powered only when it reports off; a failed state query prints Test Error(0), and
    // a failed test scan prints Test Error(1).
    int lampOn = 0;
    if (!getLampState(0, &lampOn)) {
        closeScanner();
        std::printf("...Test Error(0)!!\n");
        return false;
    }
    if (lampOn == 0 && !setLampPower(0, 1)) {
        closeScanner();
        return false;
    }
    if (!runTestScan()) {
        closeScanner();
        std::printf("...Test Error(1)!!\n");
        return false;
    }
    driverNoOp();
    closeScanner();
    return true;
}

bool runSelfTestEntry()
{
    // Like the status query, the self-test holds the session lock for its
    // whole run, so it never talks to the scanner while a session runs.
    uint8_t token = 0;
    // False when another holder, such as a scan session, has the lock; the scanner is then never
    // touched.
    if (!acquireSessionLock(token))
        return false;
    const bool ok = runSelfTest();
    // Runs whatever runSelfTest answered, so the lock never stays held after the self-test.
    releaseSessionLock(token);
    return ok;
}
