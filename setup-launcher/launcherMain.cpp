#include "launcherMain.h"

#include "AppKit.h"
#include "ViewController.h"

int launcherMain(int argc, const char* argv[])
{
    {
        // The autorelease pool of the entry: nothing is autoreleased here,
        // since every object is owned by whoever holds it.
    }
    ViewController::resetSetupOutcome();
    const int status = NSApplicationMain(argc, argv);
    // 0 only when the package installed and the installed module opened.
    return status != 0 ? status : ViewController::setupSucceeded() ? 0 : 1;
}
