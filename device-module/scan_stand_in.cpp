// Stands in for the scan transaction and the overview overlay while their
// own source files are not in the tree: a scan ends with "the captured image
// cannot be read" and no overlay is made.
#include "VirtualScanner.h"

ICAError VirtualScanner::startScanningWithParams(ICD_ScannerStartPB* /*pb*/)
{
    ktLogError("this build of the module cannot scan yet");
    return kICDImageUnreadableErr;
}

CFDataRef VirtualScanner::newInvertedRect(const CFDictionaryRef& /*request*/)
{
    return nullptr;
}
