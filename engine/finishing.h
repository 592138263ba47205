// Finishing steps: each reads one image file and writes the next one as a
// JPEG file of quality 95 (the output path's extension chooses the format).
//
//   descreen          7 x 7 Gaussian blur, then, when neither requested
//                     resolution equals the scanned one, a linear resize by
//                     the integer factors scanned / requested; on at level 1
//   unsharp mask      2.5 x image - 1.5 x Gaussian blur (sigma 0.9, 0.6 or
//                     0.3 for levels 3, 2, any other), except where image and
//                     blur differ by less than 2; on at every level but 0
//   text enhancement  every sample x 1.1; on at level 1
//
// Every step leaves nothing at `from` afterwards and loses no page:
//   - off: `from` is renamed to `to`; true;
//   - `from` cannot be read as an image: renamed to `to`; false;
//   - the step fails once the image is read (no memory, a library error,
//     an output that cannot be written, resize factors of 0): any partial
//     `to` is removed and `from` renamed onto it; false;
//   - otherwise `to` is written and `from` removed; true.
// An output is created anew with mode 0600, never through a symbolic link
// (as the image writers create theirs); `from` renamed keeps its mode.
// Nothing is printed; no exception leaves a step.
//
// The scan-session entries applyDescreenStep, applyUnsharpStep and
// applyTextEnhanceStep (kt6581.h) forward to these unchanged.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "kt6581.h"

bool descreenImage(int32_t requestedXDpi, int32_t requestedYDpi, int32_t scannedXDpi,
                   int32_t scannedYDpi, const char* from, const char* to, int32_t descreenLevel);
bool unsharpMaskImage(const char* from, const char* to, UnsharpLevel unsharpLevel);
bool enhanceTextImage(const char* from, const char* to, int32_t textEnhanceLevel);

// The image in the file at path as cv::imread(path, cv::IMREAD_COLOR) shows
// it (the same decoder, the same pixels), read as every step reads its
// input: a large page is decoded into memory mapped for huge pages and
// faulted in ahead, not a small page at a time. Empty when the file is
// missing, holds no image the library knows, or cannot be decoded (no
// memory, a library error); nothing is thrown.
cv::Mat readFinishingInput(const char* path);
