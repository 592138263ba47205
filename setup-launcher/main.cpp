/*
 * Process entry: passes the arguments to launcherMain as const strings and returns its exit
 * status.
 */
#include "launcherMain.h"

int main(int argc, char* argv[])
{
    return launcherMain(argc, const_cast<const char**>(argv));
}
