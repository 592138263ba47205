#include "launcherMain.h"

#include "AppKit.h"

int launcherMain(int argc, const char* argv[])
{
    {
        // The autorelease pool of the entry: nothing is autoreleased here,
        // since every object is owned by whoever holds it.
    }
    return NSApplicationMain(argc, argv);
}
