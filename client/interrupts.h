// Ctrl-C in kt6581-scan (SIGINT, or SIGTERM).
//
// The first one is acknowledged at once on standard error. Until the
// document is complete (named in its folder, or on its way to standard
// output) it cancels the scan: at the reply to the next band while the
// module scans, or before the document takes its name. Once the document is
// complete it cancels nothing and says so. A second one ends the program at
// once, with the signal's own status, after removing the partial document
// that is being written (partial_document.h): nothing is left under a
// visible name, nor under the hidden one. What a program killed outright
// leaves under the hidden name, the next module removes.
#pragma once

#include "partial_document.h"

#include <atomic>
#include <functional>

#include <signal.h>

namespace ktscan::interrupts {

// Installs the handlers of SIGINT and SIGTERM, and ignores SIGPIPE (a
// reader of standard output that goes away is a failed write).
void install();

// Set by the first Ctrl-C that came before the document was complete.
const std::atomic<bool>& cancelRequested();

// The partial document that a second Ctrl-C removes (the remover of one
// that is being written), until forgetPartialDocument().
void watchPartialDocument(const PartialDocumentRemover& remover);
void forgetPartialDocument();

// The document is complete from now on: a Ctrl-C cancels nothing.
void documentComplete();

// Makes the document complete unless a Ctrl-C came first: runs complete
// (what makes it so, such as taking its name; none when nothing more is
// needed) and, when that answers true, marks the document complete.
// Ctrl-C is held back meanwhile: one that came before cancels the document,
// one that comes after finds it complete.
enum class Completion { Complete, Cancelled, Failed };
Completion completeDocument(const std::atomic<bool>& cancel, const std::function<bool()>& complete = {});

// While one lives, on the thread that made it, Ctrl-C is held back: a
// signal that comes meanwhile is handled when it ends. A thread started
// meanwhile holds Ctrl-C back for its whole life (it inherits the mask), so
// that the handlers always run on the main thread.
class HeldBack {
public:
    HeldBack();
    ~HeldBack();
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;

private:
    sigset_t previous_;
};

}  // namespace ktscan::interrupts
