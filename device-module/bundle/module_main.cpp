// "KT6581 Scanner": the Image Capture device module. It serves the first
// KT6581 on the USB host that it can open.
#include "module_entry.h"

int main(int argc, char* argv[])
{
    return KTModuleMain(argc, argv);
}
