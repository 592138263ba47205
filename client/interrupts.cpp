// Ctrl-C in kt6581-scan (interrupts.h). The handler touches only lock-free
// atomics and calls that are safe in a signal handler.
#include "interrupts.h"

#include <csignal>

#include <pthread.h>
#include <unistd.h>

namespace ktscan::interrupts {

namespace {

// gInterrupted makes any later Ctrl-C the second one, even when the first came after the document
// was complete and so cancelled nothing.
std::atomic<bool> gInterrupted{false};  // a first Ctrl-C came
std::atomic<bool> gCancel{false};
std::atomic<bool> gComplete{false};
// gRemover is written only while gWatching is false.
std::atomic<bool> gWatching{false};
PartialDocumentRemover gRemover;

static_assert(std::atomic<bool>::is_always_lock_free);

void say(const char* text, size_t length)
{
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, length);
}

void onInterrupt(int signal)
{
    // A second signal removes the watched partial document, then restores the default action and
    // raises the signal again, so the program ends with that signal's own status.
    if (gInterrupted.exchange(true)) {
        if (gWatching.load())
            gRemover.remove();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    if (gComplete.load()) {
        static const char kComplete[] = "\nkt6581-scan: the document was already complete\n";
        say(kComplete, sizeof kComplete - 1);
        return;
    }
    gCancel.store(true);
    static const char kCancelling[] = "\nkt6581-scan: cancelling\u2026\n";
    say(kCancelling, sizeof kCancelling - 1);
}

sigset_t interruptSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void install()
{
    // sa_flags stay 0: without SA_RESTART a blocking call the signal interrupts fails with EINTR,
    // which writeAll and the pread loop retry.
    struct sigaction action {};
    action.sa_handler = &onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

const std::atomic<bool>& cancelRequested() { return gCancel; }

void watchPartialDocument(const PartialDocumentRemover& remover)
{
    // gWatching goes false before gRemover is copied, so the handler never reads a remover that is
    // half written.
    gWatching.store(false);
    gRemover = remover;
    gWatching.store(true);
}

void forgetPartialDocument() { gWatching.store(false); }

void documentComplete() { gComplete.store(true); }

Completion completeDocument(const std::atomic<bool>& cancel, const std::function<bool()>& complete)
{
    // Held for the whole function, so the cancel check, complete() and the mark happen with no
    // handler running between them on this thread.
    const HeldBack held;
    if (cancel.load())
        return Completion::Cancelled;
    if (complete && !complete())
        return Completion::Failed;
    documentComplete();
    return Completion::Complete;
}

HeldBack::HeldBack()
{
    const sigset_t held = interruptSignals();
    // previous_ keeps the mask as it was, so signals already blocked before stay blocked after the
    // destructor's restore.
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

HeldBack::~HeldBack() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace ktscan::interrupts
