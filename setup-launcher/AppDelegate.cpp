/*
 * Implements the launcher's delegate: the launch and terminate hooks do nothing, it accepts secure
 * restorable state, and it quits once the last window closes.
 */
#include "AppDelegate.h"

NS_REGISTER_CLASS(AppDelegate);

void AppDelegate::applicationDidFinishLaunching(const NSNotification&) {}

void AppDelegate::applicationWillTerminate(const NSNotification&) {}

bool AppDelegate::applicationSupportsSecureRestorableState(NSApplication&)
{
    return true;
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(NSApplication&)
{
    return true;
}
