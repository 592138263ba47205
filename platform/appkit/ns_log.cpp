// The system log: syslog(3) with the process's identity, or a sink.
#include "Foundation.h"

#include <cerrno>
#include <syslog.h>

namespace {

std::mutex gLogMutex;
// When set, lines go to this sink instead of syslog.
std::shared_ptr<const NSLogSink> gSink;
// openlog keeps the pointer it is given: every identity ever set stays alive.
std::vector<std::unique_ptr<std::string>> gIdentities;
// True once openlog has run for the newest identity.
bool gOpened = false;

void openLocked()
{
    if (gOpened)
        return;
    // The default identity is stored too, so the pointer openlog keeps stays valid.
    if (gIdentities.empty())
        gIdentities.push_back(std::make_unique<std::string>(program_invocation_short_name));
    // LOG_PID adds the process number and LOG_PERROR echoes each line to standard error.
    openlog(gIdentities.back()->c_str(), LOG_PID | LOG_PERROR, LOG_USER);
    gOpened = true;
}

} // namespace

void NSSetLogSink(NSLogSink sink)
{
    std::lock_guard lock(gLogMutex);
    gSink = sink ? std::make_shared<const NSLogSink>(std::move(sink)) : nullptr;
}

void NSSetLogIdentity(const std::string& identity)
{
    std::lock_guard lock(gLogMutex);
    // Repeating the newest identity adds nothing; a new one reopens the log only if it was open,
    // otherwise the next line opens it with that identity.
    if (!gIdentities.empty() && *gIdentities.back() == identity)
        return;
    gIdentities.push_back(std::make_unique<std::string>(identity));
    if (gOpened) {
        gOpened = false;
        openLocked();
    }
}

std::string NSLogIdentity()
{
    std::lock_guard lock(gLogMutex);
    return gIdentities.empty() ? std::string(program_invocation_short_name) : *gIdentities.back();
}

void NSLogLine(const std::string& line)
{
    std::shared_ptr<const NSLogSink> sink;
    {
        std::lock_guard lock(gLogMutex);
        // The sink is copied under the lock and called outside it, so a sink may log or replace
        // the sink without blocking, and a replaced sink stays alive while it runs.
        sink = gSink;
        if (!sink) {
            openLocked();
            syslog(LOG_NOTICE, "%s", line.c_str());
            return;
        }
    }
    (*sink)(line);
}
