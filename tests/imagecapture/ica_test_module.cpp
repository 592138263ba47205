// The fake module's host in a process of its own, for the host tests that
// signal a module before it serves or start two modules at once. It reports
// on standard output, one line each: "log: LINE" for every line of the
// host's log, "serving" once its socket accepts clients, then, once
// ICD_ScannerMain has returned, "call: CALL" for every callback the module
// got and "main: N" with the result.
//
//   ica_test_module SOCKET serve
//   ica_test_module SOCKET signal MOMENT TERM|INT
//
// MOMENT is when the process sends itself the signal, before any client's
// request: "bind" (the socket is bound, not listening yet), "ready" (the
// host's ready hook) or "open" (the module opens its device).
#include "ICDHost.h"
#include "fake_module.h"

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex gOutput;

void say(const std::string& line)
{
    std::lock_guard lock(gOutput);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: ica_test_module SOCKET serve | SOCKET signal bind|ready|open TERM|INT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage();
    const std::string mode = argv[2];
    std::string moment;
    int signalNumber = 0;
    if (mode == "signal") {
        if (argc != 5)
            return usage();
        moment = argv[3];
        signalNumber = std::string(argv[4]) == "TERM" ? SIGTERM : std::string(argv[4]) == "INT" ? SIGINT : 0;
        if (signalNumber == 0 || (moment != "bind" && moment != "ready" && moment != "open"))
            return usage();
    } else if (mode != "serve" || argc != 3) {
        return usage();
    }
    const auto signalItself = [signalNumber] { kill(getpid(), signalNumber); };
    // The signals as a module started afresh finds them, whatever the test
    // was started with.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);

    ICDHostSettings settings;
    settings.socketPath = argv[1];
    settings.log = [](const std::string& line) { say("log: " + line); };
    settings.onReady = [&] {
        say("serving");
        if (moment == "ready")
            signalItself();
    };
    if (moment == "bind")
        settings.socketBound = signalItself;
    ICDSetHostSettings(settings);
    fake::install();
    if (moment == "open") {
        std::lock_guard lock(fake::state().mutex);
        fake::state().at = [signalItself](const std::string& point) {
            if (point == "device open")
                signalItself();
        };
    }

    char name[] = "fake-module";
    char* args[] = {name, nullptr};
    const int result = ICD_ScannerMain(1, args);
    for (const auto& call : fake::calls())
        say("call: " + call);
    say("main: " + std::to_string(result));
    return 0;
}
