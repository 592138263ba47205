// Shared pieces of the benchmarks: timing, the test page scaled to A4, the
// result line, and peak memory of a child process.
//
// Every benchmark compares two things in one run on the same input (absolute
// times are not stable on a shared machine) and ends with the line
//   ratio NAME = VALUE (goal OP VALUE)
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace bench {

inline double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds of one run of fn.
inline double timeOnce(const std::function<void()>& fn)
{
    const double t0 = nowSeconds();
    fn();
    return nowSeconds() - t0;
}

// The best of `runs` timings: the least disturbed one.
inline double bestOf(int runs, const std::function<void()>& fn)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, timeOnce(fn));
    return best;
}

// A4 in inches.
constexpr double kA4Width = 8.27;
constexpr double kA4Height = 11.69;

inline std::string pagePath(const char* name = "page.png")
{
    return std::string(KT_PAGES_DIR) + "/" + name;
}

// The real page (blue, green, red) scaled to A4 at dpi; exits when the page
// cannot be read.
inline cv::Mat pageAtA4(int dpi, const char* name = "page.png")
{
    cv::Mat page = cv::imread(pagePath(name), cv::IMREAD_COLOR);
    if (page.empty()) {
        std::fprintf(stderr, "cannot read %s\n", pagePath(name).c_str());
        std::exit(2);
    }
    cv::Mat scaled;
    cv::resize(page, scaled, cv::Size(int(kA4Width * dpi), int(kA4Height * dpi)), 0, 0,
               cv::INTER_LINEAR);
    return scaled;
}

// The last line of every benchmark.
inline void printRatio(const char* name, double value, const char* op, double goal)
{
    std::printf("ratio %s = %.3g (goal %s %g)\n", name, value, op, goal);
    std::fflush(stdout);
}

// Runs this same program again as a child with args (a fresh process, so
// no library state or thread pool of the parent leaks into it) and answers
// the child's peak resident memory in bytes, from wait4 (0 when the child
// failed). The child's standard output comes back in *output.
inline uint64_t peakRssOfSelf(const std::vector<std::string>& args, std::string* output = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        return 0;
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        std::vector<char*> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed: %s\n", out.c_str());
        return 0;
    }
    if (output)
        *output = out;
    return uint64_t(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

inline double megabytes(uint64_t bytes) { return double(bytes) / 1e6; }

// A fresh working folder under /tmp, removed afterwards.
struct WorkFolder {
    WorkFolder()
    {
        char pattern[] = "/tmp/kt-bench-XXXXXX";
        if (mkdtemp(pattern))
            path = pattern;
    }
    ~WorkFolder()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

} // namespace bench
