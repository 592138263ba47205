// The spool's start in a scan, bound to the driver's line read. Kept apart
// from spool.cpp so that the spool and its worker depend on no driver code
// and run with any line source (tests give their own).
#include "driver.h"
#include "spool.h"

bool startSpoolAndWorker()
{
    if (gWorkerLineSource)
        return startSpoolAndWorkerWith(gWorkerLineSource);
    return startSpoolAndWorkerWith(readLines);
}
