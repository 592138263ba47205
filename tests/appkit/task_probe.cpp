// A program for the task tests: "task_probe FILE CODE ARG..." writes its
// arguments after CODE to FILE, one a line, followed by "sigterm-blocked" or
// "sigterm-unblocked" and "sigterm-default" or "sigterm-ignored", then exits
// with CODE; a CODE of "kill" ends it with SIGKILL instead.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 100;
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr)
        return 101;
    for (int i = 3; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::fprintf(out, "%s\n", sigismember(&mask, SIGTERM) ? "sigterm-blocked" : "sigterm-unblocked");
    struct sigaction action{};
    sigaction(SIGTERM, nullptr, &action);
    std::fprintf(out, "%s\n", action.sa_handler == SIG_IGN ? "sigterm-ignored" : "sigterm-default");
    std::fclose(out);
    if (std::strcmp(argv[2], "kill") == 0)
        raise(SIGKILL);
    return std::atoi(argv[2]);
}
