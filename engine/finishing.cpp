#include "finishing.h"

#include "session.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// A 256 x 256 table of the result of a two-sample operation, indexed
// [first sample][second sample].
using PairTable = std::array<uint8_t, 256 * 256>;
// A 256-entry table of the result of a one-sample operation.
using SampleTable = std::array<uint8_t, 256>;

// ---------------------------------------------------------------------------
// Reading a page.
//
// Decoding a page writes every byte of a fresh buffer the size of the page.
// Faulting that memory in one small page at a time, on first write, costs
// more than the decoding itself: about twice as much for an A4 page at 1200
// dpi (418 MB) on an idle machine, and far more on a busy one. So the decoded
// image goes into memory of its own: mapped here, offered to the kernel for
// huge pages, and faulted in whole by one call before the decoder writes to
// it. The decoder is the library's own, given the file's bytes (imdecode is
// imread's decoder over memory), so the pixels are exactly imread's.

// Images smaller than this take the library's ordinary memory.
constexpr size_t kMappedImageBytes = 1024 * 1024;
// The huge page size the mappings are aligned to.
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Hands out image memory as described above; anything it does not map
// itself (a small image, memory the caller owns, a failed mapping) goes to
// the library's standard allocator, which then also frees it.
class MappedImageAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
    {
        cv::MatAllocator* standard = cv::Mat::getStdAllocator();
        if (data != nullptr)
            return standard->allocate(dims, sizes, type, data, step, flags, usage);
        // Continuous rows, as the standard allocator lays them out.
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr)
                step[i] = total;
            total *= static_cast<size_t>(sizes[i]);
        }
        uint8_t* mapped = total >= kMappedImageBytes ? map(total) : nullptr;
        if (mapped == nullptr)
            return standard->allocate(dims, sizes, type, nullptr, step, flags, usage);
        cv::UMatData* u = new cv::UMatData(this);
        u->data = u->origdata = mapped;
        u->size = total;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override
    {
        return u != nullptr;
    }

    void deallocate(cv::UMatData* u) const override
    {
        if (u == nullptr)
            return;
        munmap(u->origdata, mappedLength(u->size));
        delete u;
    }

private:
    static size_t mappedLength(size_t bytes)
    {
        return roundUp(bytes, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    }

    // Maps `bytes` starting on a huge page boundary (null when the mapping
    // fails): a larger mapping is made and trimmed at both ends.
    static uint8_t* map(size_t bytes)
    {
        const size_t length = mappedLength(bytes), reserved = length + kHugePageBytes;
        void* base = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
        if (base == MAP_FAILED)
            return nullptr;
        const auto start = reinterpret_cast<uintptr_t>(base);
        const uintptr_t aligned = roundUp(start, kHugePageBytes);
        if (aligned > start)
            munmap(base, aligned - start);
        if (const size_t tail = start + reserved - (aligned + length); tail > 0)
            munmap(reinterpret_cast<void*>(aligned + length), tail);
        auto* memory = reinterpret_cast<uint8_t*>(aligned);
        // Both are requests only: without huge pages, or on a kernel that
        // cannot fault a range in ahead, the memory fills on first write.
#ifdef MADV_HUGEPAGE
        madvise(memory, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
        madvise(memory, length, MADV_POPULATE_WRITE);
#endif
        return memory;
    }
};

// The one allocator, never destroyed: a Mat may be freed at any time.
cv::MatAllocator* mappedImageAllocator()
{
    static MappedImageAllocator* const allocator = new MappedImageAllocator;
    return allocator;
}

bool sameFile(const char* a, const char* b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

// The input is passed on unchanged: whatever a failed write left at `to`
// goes, and `from` takes its place.
bool passOnAfterFailure(const char* from, const char* to)
{
    std::remove(to);
    std::rename(from, to);
    return false;
}

// Writes the result as the library's writer would for the extension of
// `to` (the same encoder, the same bytes), but into a file of mode 0600
// created anew (createWorkingFile), never through a symbolic link planted at
// `to`. The library throws for an extension it has no writer for.
bool writeStepOutput(const char* to, const cv::Mat& result)
{
    const char* dot = std::strrchr(to, '.');
    if (dot == nullptr || std::strchr(dot, '/') != nullptr)
        return false;
    std::vector<uchar> bytes;
    if (!cv::imencode(dot, result, bytes, {cv::IMWRITE_JPEG_QUALITY, 95}))
        return false;
    const int fd = createWorkingFile(to);
    if (fd < 0)
        return false;
    const uchar* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= size_t(n);
    }
    return (::close(fd) == 0) && left == 0;
}

// The frame of every step. compute turns the image into the result; it may
// release the image (and its own temporaries) as soon as it no longer needs
// them, and answers false when it cannot produce a result.
template <typename Compute>
bool runStep(bool on, const char* from, const char* to, Compute compute) noexcept
{
    if (from == nullptr || to == nullptr)
        return false;
    if (!on) {
        std::rename(from, to);
        return true;
    }
    // Writing the output would overwrite the only copy of the input.
    if (sameFile(from, to))
        return false;

    try {
        cv::Mat image = readFinishingInput(from);
        if (image.empty()) {
            std::rename(from, to);
            return false;
        }
        cv::Mat result;
        if (!compute(image, result))
            return passOnAfterFailure(from, to);
        image.release();
        if (!writeStepOutput(to, result))
            return passOnAfterFailure(from, to);
    } catch (...) { // cv::Exception, std::bad_alloc, anything from the codecs
        return passOnAfterFailure(from, to);
    }
    std::remove(from);
    return true;
}

// ---------------------------------------------------------------------------
// Blurring in place.
//
// A blurred page needs a second page-sized buffer, and filling a fresh
// buffer of that size (the kernel maps and zeroes every page of it) takes
// several times the blur's own arithmetic. So the blurring steps work strip
// by strip, from the top, and write each strip's result back into the
// decoded image itself. A strip is blurred through a window: the strip with
// the `halo` rows above and below it that the kernel reaches (fewer at the
// page's top and bottom), taken as an image of its own (the library's
// BORDER_ISOLATED), so that the border rule applies at the window's edges
// exactly where it applies on the whole page, at the page's edges, and the
// strip's rows come out as on the whole page. (A window that is a plain view
// into the page would let the library reach past it, by another and not
// bit-exact code path.) A strip's result waits in a buffer until the next
// strip has been blurred, since that one's window still reaches into it.
// The library spreads each strip's blur over its threads.

// Bytes of one strip: large enough that a strip's blur is worth spreading
// over threads, small against a page.
constexpr size_t kStripBytes = 1024 * 1024;

// The radius of the library's Gaussian kernel for 8-bit samples when its
// size is derived from sigma: size = round(6 sigma + 1), made odd.
int gaussianRadius(double sigma)
{
    return (cvRound(sigma * 3 * 2 + 1) | 1) / 2;
}

// Runs a blur over image in place. blur(window, blurred) blurs a window (an
// image of its own) into blurred, of the same size; finish(blurred, top,
// rows) then turns rows [top, top + rows.rows) of the blurred window into the
// result over `rows`, rows of the image that still hold the original pixels
// until finish overwrites them.
template <typename Blur, typename Finish>
void blurInPlace(cv::Mat& image, int halo, Blur blur, Finish finish)
{
    const int rows = image.rows, cols = image.cols, type = image.type();
    const size_t rowBytes = static_cast<size_t>(cols) * image.elemSize();
    // A window reaches no further back than the strip before it, whose
    // result has not been written yet.
    const int stripRows =
        std::max(halo + 1, static_cast<int>(kStripBytes / std::max<size_t>(rowBytes, 1)));
    const size_t windowBytes = rowBytes * size_t(std::min(rows, stripRows + 2 * halo));
    std::unique_ptr<uint8_t[]> storage[2] = {std::unique_ptr<uint8_t[]>(new uint8_t[windowBytes]),
                                             std::unique_ptr<uint8_t[]>(new uint8_t[windowBytes])};

    // The strip whose result waits: its blurred window and its rows.
    cv::Mat waiting;
    int waitingTop = 0, waitingFirst = 0, waitingEnd = 0;
    const auto finishWaiting = [&] {
        if (waiting.empty())
            return;
        cv::Mat out = image.rowRange(waitingFirst, waitingEnd);
        finish(waiting, waitingTop, out);
    };
    int which = 0;
    for (int s0 = 0; s0 < rows; s0 += stripRows) {
        const int s1 = std::min(rows, s0 + stripRows);
        const int w0 = std::max(0, s0 - halo), w1 = std::min(rows, s1 + halo);
        cv::Mat blurred(w1 - w0, cols, type, storage[which].get());
        blur(image.rowRange(w0, w1), blurred);
        finishWaiting();
        waiting = blurred;
        waitingTop = s0 - w0;
        waitingFirst = s0;
        waitingEnd = s1;
        which ^= 1;
    }
    finishWaiting();
}

// Runs fn(first, end) over the rows [0, count), spread over the library's
// threads.
template <typename RowsFn>
void forRows(int count, RowsFn fn)
{
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& r) { fn(r.start, r.end); });
}

// Writes rows [top, top + out.rows) of blurred over out.
void copyRows(const cv::Mat& blurred, int top, cv::Mat& out)
{
    const size_t rowBytes = static_cast<size_t>(out.cols) * out.elemSize();
    forRows(out.rows, [&](int first, int end) {
        for (int y = first; y < end; ++y)
            std::memcpy(out.ptr<uint8_t>(y), blurred.ptr<uint8_t>(top + y), rowBytes);
    });
}

// Combines the image's rows in `rows` with rows [top, top + rows.rows) of
// their blur, in place: where the two differ by less than 2 the image's
// sample is kept, elsewhere the table's value.
void applyPairTable(const cv::Mat& blurred, int top, cv::Mat& rows, const PairTable& table)
{
    const size_t rowSamples = static_cast<size_t>(rows.cols) * rows.channels();
    forRows(rows.rows, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            uint8_t* a = rows.ptr<uint8_t>(y);
            const uint8_t* b = blurred.ptr<uint8_t>(top + y);
            for (size_t k = 0; k < rowSamples; ++k) {
                const int difference = a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
                a[k] = difference < 2 ? a[k] : table[a[k] * 256 + b[k]];
            }
        }
    });
}

// The sharpened sample 2.5 x image - 1.5 x blurred, rounded and saturated,
// for every pair of samples: made once by the library's own weighted sum, so
// the table holds exactly what that call gives.
const PairTable& sharpenTable()
{
    static const PairTable table = [] {
        cv::Mat image(256, 256, CV_8UC1), blurred(256, 256, CV_8UC1);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                image.at<uint8_t>(a, b) = static_cast<uint8_t>(a);
                blurred.at<uint8_t>(a, b) = static_cast<uint8_t>(b);
            }
        cv::Mat sharpened;
        cv::addWeighted(image, 2.5, blurred, -1.5, 0.0, sharpened);
        PairTable t;
        std::copy(sharpened.datastart, sharpened.dataend, t.begin());
        return t;
    }();
    return table;
}

// Every sample x 1.1, rounded and saturated, made by the library's own
// conversion.
const SampleTable& textEnhanceTable()
{
    static const SampleTable table = [] {
        cv::Mat samples(1, 256, CV_8UC1);
        for (int v = 0; v < 256; ++v)
            samples.at<uint8_t>(0, v) = static_cast<uint8_t>(v);
        cv::Mat enhanced;
        samples.convertTo(enhanced, -1, 1.1, 0.0);
        SampleTable t;
        std::copy(enhanced.datastart, enhanced.dataend, t.begin());
        return t;
    }();
    return table;
}

double unsharpSigma(UnsharpLevel level)
{
    switch (level) {
    case UnsharpLevel::High:
        return 0.9;
    case UnsharpLevel::Middle:
        return 0.6;
    default:
        return 0.3;
    }
}

} // namespace

cv::Mat readFinishingInput(const char* path)
{
    std::error_code error;
    if (path == nullptr || !std::filesystem::is_regular_file(path, error))
        return {}; // not handed to the library, which would print a warning
    try {
        cv::Mat image;
        {
            std::ifstream in(path, std::ios::binary);
            const uintmax_t size = std::filesystem::file_size(path, error);
            if (!in || error || size == 0 || size > uintmax_t(INT32_MAX))
                return {};
            cv::Mat bytes(1, static_cast<int>(size), CV_8UC1);
            if (!in.read(reinterpret_cast<char*>(bytes.data), std::streamsize(size)))
                return {};
            image.allocator = mappedImageAllocator();
            cv::imdecode(bytes, cv::IMREAD_COLOR, &image);
        }
        // A format the library decodes only from a file of its own.
        if (image.empty())
            image = cv::imread(path, cv::IMREAD_COLOR);
        return image;
    } catch (...) { // cv::Exception, std::bad_alloc
        return {};
    }
}

bool descreenImage(int32_t requestedXDpi, int32_t requestedYDpi, int32_t scannedXDpi,
                   int32_t scannedYDpi, const char* from, const char* to, int32_t descreenLevel)
{
    const bool on = descreenLevel == 1;
    const bool resize = requestedXDpi != scannedXDpi && requestedYDpi != scannedYDpi;
    // The reduction factors, in integer arithmetic; 0 when a resolution is
    // missing or a requested one lies above the scanned one.
    uint32_t fx = 0, fy = 0;
    if (resize && requestedXDpi > 0 && requestedYDpi > 0 && scannedXDpi > 0 && scannedYDpi > 0) {
        fx = static_cast<uint32_t>(scannedXDpi) / static_cast<uint32_t>(requestedXDpi);
        fy = static_cast<uint32_t>(scannedYDpi) / static_cast<uint32_t>(requestedYDpi);
    }
    if (on && resize && (fx == 0 || fy == 0)) {
        if (from != nullptr && to != nullptr && !sameFile(from, to))
            passOnAfterFailure(from, to);
        return false;
    }

    return runStep(on, from, to, [&](cv::Mat& image, cv::Mat& result) {
        // The channels are blurred together: the same pixels as blurring each
        // channel on its own.
        // The kernel's weights derived from its size alone, as sigma 0 asks.
        blurInPlace(
            image, 3,
            [](const cv::Mat& window, cv::Mat& blurred) {
                cv::GaussianBlur(window, blurred, cv::Size(7, 7), 0, 0,
                                 cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
            },
            copyRows);
        if (!resize) {
            result = image;
            return true;
        }
        // A page smaller than the factors still keeps one pixel.
        const int width = std::max(1, static_cast<int>(static_cast<uint32_t>(image.cols) / fx));
        const int height = std::max(1, static_cast<int>(static_cast<uint32_t>(image.rows) / fy));
        cv::resize(image, result, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        return true;
    });
}

bool unsharpMaskImage(const char* from, const char* to, UnsharpLevel unsharpLevel)
{
    const double sigma = unsharpSigma(unsharpLevel);
    return runStep(unsharpLevel != UnsharpLevel::None, from, to,
                   [&](cv::Mat& image, cv::Mat& result) {
                       const PairTable& table = sharpenTable();
                       blurInPlace(
                           image, gaussianRadius(sigma),
                           [&](const cv::Mat& window, cv::Mat& blurred) {
                               cv::GaussianBlur(window, blurred, cv::Size(0, 0), sigma, sigma,
                                                cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
                           },
                           [&](const cv::Mat& blurred, int top, cv::Mat& rows) {
                               applyPairTable(blurred, top, rows, table);
                           });
                       result = image; // sharpened in place
                       return true;
                   });
}

bool enhanceTextImage(const char* from, const char* to, int32_t textEnhanceLevel)
{
    return runStep(textEnhanceLevel == 1, from, to, [](cv::Mat& image, cv::Mat& result) {
        const SampleTable& table = textEnhanceTable();
        const size_t rowSamples = static_cast<size_t>(image.cols) * image.channels();
        cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& range) {
            for (int y = range.start; y < range.end; ++y) {
                uint8_t* row = image.ptr<uint8_t>(y);
                for (size_t k = 0; k < rowSamples; ++k)
                    row[k] = table[row[k]];
            }
        });
        result = image; // the same pixels, enhanced in place
        return true;
    });
}

bool applyDescreenStep(int32_t requestedXDpi, int32_t requestedYDpi, int32_t scannedXDpi,
                       int32_t scannedYDpi, const char* from, const char* to,
                       int32_t descreenLevel)
{
    return descreenImage(requestedXDpi, requestedYDpi, scannedXDpi, scannedYDpi, from, to,
                         descreenLevel);
}

bool applyUnsharpStep(const char* from, const char* to, UnsharpLevel unsharpLevel)
{
    return unsharpMaskImage(from, to, unsharpLevel);
}

bool applyTextEnhanceStep(const char* from, const char* to, int32_t textEnhanceLevel)
{
    return enhanceTextImage(from, to, textEnhanceLevel);
}
