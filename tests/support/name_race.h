// Another program at the very moment a thread takes a file name.
//
// runStoppingBeforeEachName(fn, beforeNaming) runs fn on a thread of its own
// under a seccomp filter that stops the thread (and the threads it starts)
// before each system call that may create a file or give one a name: open
// and openat with O_CREAT, creat, rename, renameat, renameat2, link, linkat,
// symlink and symlinkat. While the thread waits, beforeNaming sees the name
// that the call is about to take (the new name of a rename or a link),
// resolved to an absolute path; then the call goes on as it was made. A test
// can so make a file appear, or swap one, exactly between a program's look
// at a name and its use of it: the race is the test's, not the scheduler's.
//
// The kernel must offer seccomp's user notifications (Linux 5.5 and later,
// where no seccomp policy of the machine refuses them); when it does not,
// fn does not run and the answer is false.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace namerace {

namespace detail {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;
#endif

// The calls stopped, and where each keeps the name it takes: the index of
// the path argument and of its directory descriptor (-1: relative to the
// working folder), and the index of a flags argument that must hold O_CREAT
// (-1: always).
struct NamingCall {
    long nr;
    int dirArg, pathArg, creatFlagsArg;
};

inline const std::vector<NamingCall>& namingCalls()
{
    static const std::vector<NamingCall> calls = {
        {SYS_openat, 0, 1, 2},
#ifdef SYS_open
        {SYS_open, -1, 0, 1},
#endif
#ifdef SYS_creat
        {SYS_creat, -1, 0, -1},
#endif
#ifdef SYS_rename
        {SYS_rename, -1, 1, -1},
#endif
        {SYS_renameat, 2, 3, -1},
#ifdef SYS_renameat2
        {SYS_renameat2, 2, 3, -1},
#endif
#ifdef SYS_link
        {SYS_link, -1, 1, -1},
#endif
        {SYS_linkat, 2, 3, -1},
#ifdef SYS_symlink
        {SYS_symlink, -1, 1, -1},
#endif
        {SYS_symlinkat, 1, 2, -1},
    };
    return calls;
}

// A filter that notifies the listener of every naming call and lets all
// other calls through.
inline std::vector<sock_filter> filterProgram()
{
    std::vector<sock_filter> p;
    const auto& calls = namingCalls();
    const auto n = uint8_t(calls.size());
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // Call i jumps to the notification, n - i instructions on.
    for (uint8_t i = 0; i < n; ++i)
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(calls[i].nr), uint8_t(n - i), 0));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    return p;
}

// A C string of the stopped thread, copied through the kernel (the thread
// wrote it; the copy is not a read that races with it).
inline std::string stringAt(uint64_t address)
{
    std::string out;
    char chunk[256];
    for (uint64_t at = address; address != 0 && out.size() < 8192; at += sizeof chunk) {
        iovec local{chunk, sizeof chunk};
        iovec remote{reinterpret_cast<void*>(at), sizeof chunk};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n <= 0) {
            // The string may end near the end of its page: a byte at a time.
            remote.iov_len = local.iov_len = 1;
            n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
            if (n <= 0)
                break;
        }
        const char* end = static_cast<const char*>(std::memchr(chunk, 0, size_t(n)));
        out.append(chunk, end ? size_t(end - chunk) : size_t(n));
        if (end || size_t(n) < sizeof chunk)
            break;
    }
    return out;
}

// The absolute path that a call with these arguments names, or "" when the
// call creates nothing (an open without O_CREAT).
inline std::string namedPath(const seccomp_data& data)
{
    for (const NamingCall& call : namingCalls()) {
        if (call.nr != data.nr)
            continue;
        if (call.creatFlagsArg >= 0 && (data.args[call.creatFlagsArg] & O_CREAT) == 0)
            return "";
        std::string path = stringAt(data.args[call.pathArg]);
        if (path.empty() || path[0] == '/')
            return path;
        const int dir = call.dirArg >= 0 ? int(data.args[call.dirArg]) : AT_FDCWD;
        const std::string link = dir == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/" + std::to_string(dir);
        char base[4096];
        const ssize_t n = readlink(link.c_str(), base, sizeof base - 1);
        return n > 0 ? std::string(base, size_t(n)) + "/" + path : path;
    }
    return "";
}

// Answers each notification from the listener (after beforeNaming) until
// the filter has no thread left or stop becomes readable.
inline void serve(int listener, int stop, const std::function<void(const std::string&)>& beforeNaming)
{
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        return;
    std::vector<unsigned char> request(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<unsigned char> response(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return;
        std::fill(request.begin(), request.end(), 0);
        auto* req = reinterpret_cast<seccomp_notif*>(request.data());
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0)
            continue;  // the stopped thread went away meanwhile
        const std::string path = namedPath(req->data);
        if (!path.empty())
            beforeNaming(path);
        std::fill(response.begin(), response.end(), 0);
        auto* resp = reinterpret_cast<seccomp_notif_resp*>(response.data());
        resp->id = req->id;
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
    }
}

}  // namespace detail

inline bool runStoppingBeforeEachName(const std::function<void()>& fn,
                                      const std::function<void(const std::string& path)>& beforeNaming)
{
    if (detail::kArch == 0)
        return false;
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0)
        return false;
    std::promise<int> listenerPromise;
    std::future<int> listenerFuture = listenerPromise.get_future();
    std::promise<void> goPromise;
    std::shared_future<void> go = goPromise.get_future().share();
    std::thread stopped([&] {
        std::vector<sock_filter> program = detail::filterProgram();
        sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
        int listener = -1;
        // The filter and the no-new-privileges bit are this thread's (and
        // its children's) only.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            listener = int(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
        listenerPromise.set_value(listener);
        if (listener < 0)
            return;
        go.wait();
        fn();
    });
    const int listener = listenerFuture.get();
    if (listener < 0) {
        stopped.join();
        close(stop[0]);
        close(stop[1]);
        return false;
    }
    std::thread server([&] { detail::serve(listener, stop[0], beforeNaming); });
    goPromise.set_value();
    stopped.join();
    // A thread that fn left behind would make its calls fail once the
    // listener is closed, never wait for an answer that cannot come.
    const char byte = 1;
    while (write(stop[1], &byte, 1) < 0 && errno == EINTR) {
    }
    server.join();
    close(listener);
    close(stop[0]);
    close(stop[1]);
    return true;
}

}  // namespace namerace
