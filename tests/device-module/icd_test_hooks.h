// The framework's test hooks: notifications, new image objects and
// connections answered by the test instead of a running framework
// (ICDHost.h).
#pragma once

#include <ICDHost.h>
