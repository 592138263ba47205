// The framework's seams that the scan's tests use besides the notification
// hooks (the band-information function can be replaced or taken away):
// ICDHost.h.
#pragma once

#include "icd_test_hooks.h"
