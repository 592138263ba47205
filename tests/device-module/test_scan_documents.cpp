#include "scan_test_support.h"
