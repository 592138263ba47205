// The launcher's application delegate: no state.
#pragma once

#include "AppKit.h"

class AppDelegate : public NSObject, public NSApplicationDelegate {
public:
    void applicationDidFinishLaunching(const NSNotification& notification) override;
    void applicationWillTerminate(const NSNotification& notification) override;
    bool applicationSupportsSecureRestorableState(NSApplication& app) override;
    // YES: closing the window quits the launcher.
    bool applicationShouldTerminateAfterLastWindowClosed(NSApplication& sender) override;
};
