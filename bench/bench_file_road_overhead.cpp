// file-road-overhead: a 600 dpi colour scan of an A4 window on the file road,
// through the simulated module in a process of its own into a TIFF document
// (the progress mode without data). The module's own work on that road runs
// from the moment the finishing steps leave the finished image
// "ScanImage.jpg" in the working folder to page done: reading the finished
// image back, cutting and drawing the bands (each announced and answered),
// writing the raw file and converting it into the TIFF document; the
// prescribed pause between the two warm-up notifications is not work and
// is left out. The floor is one decode of the same finished image plus one
// TIFF encode of its pixels, through the same image I/O layer and the same
// libraries, in this process. Ratio: own work / floor.
//
// The finished image is caught as it appears (inotify on the working
// folder) by a hard link, which keeps it after the module deletes it. The
// document must hold the finished image's pixels (drawn to the window's
// size: within 2 levels on average of the image scaled by OpenCV).
//
// --runs N: scans (default 2) and floor runs (N + 1); the best of each.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>

#include "CoreGraphics.h"
#include "ImageIO.h"
#include "module_bench.h"

namespace {

constexpr uint32_t kDpi = 600;

// Watches the working folder for the finished image; links it to keepAs
// and records when it came.
class FinishedImageCatcher {
public:
    FinishedImageCatcher(const std::string& folder, std::string keepAs) : folder_(folder), keepAs_(std::move(keepAs))
    {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0)
            thread_ = std::thread([this] { run(); });
    }
    ~FinishedImageCatcher()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool watching() const { return fd_ >= 0; }
    // Seconds on the steady clock when the finished image was last caught; 0 before.
    double caught() const { return caught_.load(); }
    void reset()
    {
        caught_ = 0;
        ::unlink(keepAs_.c_str());
    }

private:
    void run()
    {
        alignas(inotify_event) char buffer[4096];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->len > 0 && std::strcmp(e->name, "ScanImage.jpg") == 0) {
                    const double now = bench::nowSeconds();
                    ::unlink(keepAs_.c_str());
                    if (::link((folder_ + "/ScanImage.jpg").c_str(), keepAs_.c_str()) == 0)
                        caught_ = now;
                }
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
    }
    std::string folder_, keepAs_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<double> caught_{0};
    std::thread thread_;
};

// One decode of the finished image and one TIFF encode of its pixels; the
// seconds of each.
bool floorOnce(const std::string& jpeg, const std::string& tiff, double* decode, double* encode)
{
    const double t0 = bench::nowSeconds();
    const CGImageSourceRef source =
        CGImageSourceCreateWithURL(CFURLCreateWithFileSystemPath(jpeg, kCFURLPOSIXPathStyle, false), nullptr);
    const CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    if (!image)
        return false;
    const double t1 = bench::nowSeconds();
    const CGImageDestinationRef destination = CGImageDestinationCreateWithURL(
        CFURLCreateWithFileSystemPath(tiff, kCFURLPOSIXPathStyle, false), CFStringCreate("public.tiff"), 1, nullptr);
    if (!destination)
        return false;
    CGImageDestinationAddImage(destination, image, nullptr);
    const bool ok = CGImageDestinationFinalize(destination);
    *decode = t1 - t0;
    *encode = bench::nowSeconds() - t1;
    std::remove(tiff.c_str());
    return ok;
}

// The mean absolute difference of two images' pixels; -1 when their sizes differ.
double meanDifference(const cv::Mat& a, const cv::Mat& b)
{
    if (a.empty() || a.size() != b.size() || a.type() != b.type())
        return -1;
    cv::Mat d;
    cv::absdiff(a, b, d);
    const cv::Scalar m = cv::mean(d);
    return (m[0] + m[1] + m[2]) / 3;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
            return 2;
        }
    }
    const uint32_t width = uint32_t(bench::kA4Width * kDpi), height = uint32_t(bench::kA4Height * kDpi);
    std::printf("file-road-overhead: %u dpi colour, A4 window %u x %u pixels, into TIFF without data\n", kDpi, width,
                height);

    bench::ModuleFolders folders;
    const std::string working = folders.home + "/KT6581";
    ::mkdir(working.c_str(), 0700);
    const std::string finished = folders.root.path + "/finished.jpg";
    FinishedImageCatcher catcher(working, finished);
    if (!catcher.watching()) {
        std::printf("cannot watch the working folder\n");
        return 1;
    }
    bench::ModuleProcess module(folders, bench::pagePath(), bench::kA4Width);
    uint32_t device = 0;
    auto client = module.connect(device);
    if (!client)
        return 1;

    bench::ScanRequest request;
    request.dpi = kDpi;
    request.width = width;
    request.height = height;
    request.folder = folders.out;
    request.name = "page";
    double best = 1e300;
    cv::Mat document, image;
    bool ok = true;
    for (int run = 0; ok && run < runs; ++run) {
        catcher.reset();
        const bench::ScanRecord r = bench::scanThroughModule(*client, device, request);
        const double warmUp = r.warmUpDone - r.warmUpStarted;
        const double own = r.pageDone - catcher.caught() - warmUp;
        ok = r.status == kICDNoErr && catcher.caught() > 0 && r.pageDone > catcher.caught() && !r.document.empty();
        if (!ok) {
            std::printf("the scan failed: status %d, document \"%s\"; log %s\n", int(r.status), r.document.c_str(),
                        module.logPath().c_str());
            break;
        }
        std::printf("scan %d: finished image to page done %.3f s, less the warm-up pause %.3f s: %.3f s, %llu bands\n",
                    run + 1, r.pageDone - catcher.caught(), warmUp, own, (unsigned long long)r.bands);
        best = std::min(best, own);
        document = cv::imread(r.document, cv::IMREAD_COLOR);
        std::remove(r.document.c_str());
    }
    module.stop(client.get());
    if (!ok)
        return 1;

    // The module draws the finished image scaled to the window (the engine
    // may make a row more or less than asked).
    image = cv::imread(finished, cv::IMREAD_COLOR);
    cv::Mat scaled;
    if (!image.empty() && !document.empty())
        cv::resize(image, scaled, document.size(), 0, 0, cv::INTER_LINEAR);
    const double difference = meanDifference(document, scaled);
    std::printf("finished image %d x %d, document %d x %d, mean pixel difference %.3f\n", image.cols, image.rows,
                document.cols, document.rows, difference);
    if (difference < 0 || difference > 2) {
        std::printf("the document does not hold the finished image's pixels\n");
        return 1;
    }

    const std::string tiff = folders.root.path + "/floor.tiff";
    double floor = 1e300, bestDecode = 0, bestEncode = 0;
    for (int run = 0; run < runs + 1; ++run) {
        double decode = 0, encode = 0;
        if (!floorOnce(finished, tiff, &decode, &encode)) {
            std::printf("the floor's decode or encode failed\n");
            return 1;
        }
        if (decode + encode < floor) {
            floor = decode + encode;
            bestDecode = decode;
            bestEncode = encode;
        }
    }
    std::printf("module's own work %.3f s (best of %d); floor %.3f s: decode %.3f s + TIFF encode %.3f s "
                "(best of %d)\n",
                best, runs, floor, bestDecode, bestEncode, runs + 1);
    bench::printRatio("file-road-overhead", best / floor, "<=", 1.3);
    return 0;
}
