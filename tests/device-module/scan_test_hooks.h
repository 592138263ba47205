// The framework's seams that the scan's tests use besides the notification
// hooks: the band-information function can be replaced (or taken away).
// They come from the framework host when it is in the tree; until then
// icd_band_doubles.cpp stands in.
#pragma once

#include "icd_test_hooks.h"

#ifdef KT_DEVICE_MODULE_ICD_DOUBLES
// Makes ICDLookUpAddBandInfoFunction answer proc from now on (null: the
// framework has no band-information function).
void ICDOverrideAddBandInfoFunctionForTesting(ICDAddBandInfoProc proc);
#endif
