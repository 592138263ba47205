// finishing: each finishing step, file to file, on an A4 page at 600 and
// 1200 dpi, against the codec floor: OpenCV's imread plus imwrite (quality
// 95) of the same file with no processing. Every run is a fresh child
// process, so its peak resident memory (from wait4) is its own; memory is
// reported in decoded pages (columns x rows x 3 bytes). The floor and the
// steps run in turns over several rounds and each keeps its best time.
// For information, a second floor reads the file as the steps do (the same
// decoder into memory faulted in ahead; see readFinishingInput): the steps
// against it show what their own image work costs.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "finishing.h"

namespace {

// The child: runs one step (or the floor) on a copy of `input`, prints the
// seconds it took.
int child(const std::string& what, const std::string& input, const std::string& folder)
{
    const std::string from = folder + "/from.jpg", to = folder + "/to.jpg";
    std::filesystem::copy_file(input, from, std::filesystem::copy_options::overwrite_existing);
    bool ok = true;
    const double t = bench::timeOnce([&] {
        if (what == "floor") {
            const cv::Mat m = cv::imread(from, cv::IMREAD_COLOR);
            ok = !m.empty() && cv::imwrite(to, m, {cv::IMWRITE_JPEG_QUALITY, 95});
        } else if (what == "reader-floor") {
            const cv::Mat m = readFinishingInput(from.c_str());
            ok = !m.empty() && cv::imwrite(to, m, {cv::IMWRITE_JPEG_QUALITY, 95});
        } else if (what == "descreen") {
            ok = descreenImage(600, 600, 600, 600, from.c_str(), to.c_str(), 1);
        } else if (what == "unsharp-high") {
            ok = unsharpMaskImage(from.c_str(), to.c_str(), UnsharpLevel::High);
        } else if (what == "unsharp-low") {
            ok = unsharpMaskImage(from.c_str(), to.c_str(), UnsharpLevel::Low);
        } else if (what == "text") {
            ok = enhanceTextImage(from.c_str(), to.c_str(), 1);
        } else {
            ok = false;
        }
    });
    std::remove(from.c_str());
    std::remove(to.c_str());
    std::printf("%.6f\n", t);
    return ok ? 0 : 1;
}

struct Run {
    double seconds = 1e300;
    uint64_t peak = 0;
    bool failed = false;
};

// One child run of `what`, folded into r: the best time, the largest peak.
void measureOnce(const std::string& what, const std::string& input, const std::string& folder,
                 Run& r)
{
    std::string out;
    const uint64_t peak = bench::peakRssOfSelf({"--child", what, input, folder}, &out);
    if (peak == 0) {
        r.failed = true;
        return;
    }
    r.seconds = std::min(r.seconds, std::stod(out));
    r.peak = std::max(r.peak, peak);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], argv[3], argv[4]);

    char pattern[] = "/tmp/kt-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string folder = pattern;
    double worstTime = 0, worstMemory = 0;
    bool ok = true;
    std::printf("finishing: each step file to file against imread + imwrite of the same file\n");
    for (int dpi : {600, 1200}) {
        const std::string input = folder + "/page" + std::to_string(dpi) + ".jpg";
        double pageBytes;
        {
            const cv::Mat page = bench::pageAtA4(dpi);
            pageBytes = double(page.total()) * 3;
            cv::imwrite(input, page, {cv::IMWRITE_JPEG_QUALITY, 100});
        }
        // The floor and the steps take turns, round after round, so that a
        // spell of load on the machine falls on all of them alike; each keeps
        // its best round.
        const char* steps[] = {"descreen", "unsharp-high", "unsharp-low", "text"};
        Run floor, readerFloor, runs[4];
        const int rounds = dpi == 600 ? 7 : 4;
        for (int round = 0; round < rounds; ++round) {
            measureOnce("floor", input, folder, floor);
            measureOnce("reader-floor", input, folder, readerFloor);
            for (int k = 0; k < 4; ++k)
                measureOnce(steps[k], input, folder, runs[k]);
        }
        ok = ok && !floor.failed && !readerFloor.failed;
        std::printf("%4d dpi (decoded page %.0f MB): floor %.3f s, peak %.0f MB = %.2f pages; "
                    "with the steps' reader %.3f s\n",
                    dpi, pageBytes / 1e6, floor.seconds, bench::megabytes(floor.peak),
                    double(floor.peak) / pageBytes, readerFloor.seconds);
        for (int k = 0; k < 4; ++k) {
            const Run& r = runs[k];
            if (r.failed) {
                std::printf("  %-13s FAILED\n", steps[k]);
                ok = false;
                continue;
            }
            const double time = r.seconds / floor.seconds, mem = double(r.peak) / pageBytes;
            std::printf("  %-13s %.3f s = %.2fx floor (%.2fx with the steps' reader); peak %.0f "
                        "MB = %.2f pages\n",
                        steps[k], r.seconds, time, r.seconds / readerFloor.seconds,
                        bench::megabytes(r.peak), mem);
            worstTime = std::max(worstTime, time);
            worstMemory = std::max(worstMemory, mem);
        }
        std::remove(input.c_str());
    }
    std::filesystem::remove_all(folder);
    if (!ok)
        return 1;
    bench::printRatio("finishing-memory", worstMemory, "<=", 3);
    bench::printRatio("finishing", worstTime, "<=", 1.3);
    return 0;
}
