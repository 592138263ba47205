// kt-confined: runs a program that reaches only some folders of the file
// system (a Landlock ruleset, which binds root too), so that a test proves
// the program needs nothing else.
//
//   kt-confined [--allow FOLDER]... [--hide FOLDER]... [--log FILE] -- PROGRAM [ARGUMENT...]
//
// The program, and everything it starts, may read, write and run what lies
// in the --allow folders; it may read and run what lies in the system's own
// folders (/usr, /bin, /sbin, /lib, /lib64, /etc, /run, /sys), read and
// write in /dev and /proc, and read the files that the sanitizers' options
// name (suppressions=FILE). Nothing else is within its reach. A --hide
// folder must lie outside all of them (else kt-confined refuses: it could
// not hide it). --log FILE sends the program's standard output and error
// to the end of FILE.
//
// Exits 125 when it cannot confine the program (no Landlock, a refused
// folder, a wrong command line), 127 when the program cannot be started;
// otherwise the program's exit is its own.
#include <linux/landlock.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kCannotConfine = 125;

constexpr __u64 kRead = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr __u64 kReadWrite = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE;
// What a rule on a file (not a folder) can grant.
constexpr __u64 kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE;

int refuse(const std::string& why)
{
    std::fprintf(stderr, "kt-confined: %s\n", why.c_str());
    return kCannotConfine;
}

bool within(const fs::path& path, const fs::path& folder)
{
    const auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end();
}

// The files that the sanitizers' options name.
std::vector<std::string> sanitizerFiles()
{
    std::vector<std::string> files;
    for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* value = std::getenv(variable);
        std::string options = value != nullptr ? value : "";
        for (std::size_t start = 0; start < options.size();) {
            std::size_t end = options.find_first_of(": ,", start);
            if (end == std::string::npos)
                end = options.size();
            const std::string option = options.substr(start, end - start);
            if (option.rfind("suppressions=", 0) == 0)
                files.push_back(option.substr(std::strlen("suppressions=")));
            start = end + 1;
        }
    }
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::pair<std::string, __u64>> reach = {
        {"/usr", kRead}, {"/bin", kRead},  {"/sbin", kRead},      {"/lib", kRead},      {"/lib64", kRead},
        {"/etc", kRead}, {"/run", kRead}, {"/sys", kRead}, {"/dev", kReadWrite}, {"/proc", kReadWrite},
    };
    std::vector<std::string> hidden;
    std::string log;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (i + 1 >= argc)
            return refuse("usage: kt-confined [--allow FOLDER]... [--hide FOLDER]... [--log FILE] -- PROGRAM...");
        if (std::strcmp(argv[i], "--allow") == 0)
            reach.emplace_back(argv[++i], 0);  // everything, below
        else if (std::strcmp(argv[i], "--hide") == 0)
            hidden.emplace_back(argv[++i]);
        else if (std::strcmp(argv[i], "--log") == 0)
            log = argv[++i];
        else
            return refuse(std::string("unknown option ") + argv[i]);
    }
    if (i + 1 >= argc)
        return refuse("no program given");
    char** program = argv + i + 1;

    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return refuse(std::string("the kernel offers no Landlock: ") + std::strerror(errno));
    // Every right on the file system that this kernel and these headers know.
    __u64 all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (abi >= 2)
        all |= LANDLOCK_ACCESS_FS_REFER;
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = all;
    const int ruleset = int(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0)
        return refuse(std::string("cannot make a Landlock ruleset: ") + std::strerror(errno));

    std::vector<fs::path> reachable;
    const auto add = [&](const std::string& path, __u64 rights, bool required) {
        const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0)
            return !required;  // a system folder that this system lacks
        struct stat st {};
        fstat(fd, &st);
        landlock_path_beneath_attr rule{};
        rule.allowed_access = (rights == 0 ? all : rights) & (S_ISDIR(st.st_mode) ? all : kFileRights);
        rule.parent_fd = fd;
        const bool ok = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
        close(fd);
        std::error_code error;
        if (S_ISDIR(st.st_mode))
            reachable.push_back(fs::weakly_canonical(path, error));
        return ok;
    };
    for (const auto& [path, rights] : reach)
        if (!add(path, rights, rights == 0))
            return refuse("cannot give the program " + path + ": " + std::strerror(errno));
    for (const std::string& file : sanitizerFiles())
        add(file, LANDLOCK_ACCESS_FS_READ_FILE, false);
    for (const std::string& folder : hidden) {
        std::error_code error;
        const fs::path path = fs::weakly_canonical(folder, error);
        for (const fs::path& reached : reachable)
            if (within(path, reached))
                return refuse("cannot hide " + folder + ": it lies within " + reached.string());
    }

    if (!log.empty()) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
            return refuse("cannot write " + log + ": " + std::strerror(errno));
        close(fd);
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        return refuse(std::string("cannot confine this process: ") + std::strerror(errno));
    close(ruleset);
    execv(program[0], program);
    std::fprintf(stderr, "kt-confined: cannot start %s: %s\n", program[0], std::strerror(errno));
    return 127;
}
