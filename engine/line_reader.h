// The line reader: the consumer side of a scan. readScanLines (kt6581.h)
// takes the raw blocks from the spool in order and turns each raw line into
// a delivered line of the page: the segment reorder, the rotation by one
// segment, the window cut, the optional red/blue swap and, for 8-bit colour,
// the colour correction.
//
// All but the colour correction only select bytes of the raw line, so the
// reader runs them as one pass: at the first read of a scan it derives, from
// the step-by-step definition itself, which raw byte each delivered byte
// comes from (deliveryMap), and each line is then a single gather. The
// buffers are allocated once per scan; nothing is allocated per line.
#pragma once

#include "session.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The step-by-step definition of one delivered line, without the colour
// correction: reorders raw (rawLineBytes bytes) in place, rotates it by one
// segment through lineCopy (rawLineBytes bytes), and writes the window of
// block.pixelsPerLine pixels from pixel block.readOffset into out, each
// colour pixel's samples reversed when swapRedBlue is set. False for a
// geometry the reorder refuses or a window outside the line.
bool deliverLineStepByStep(uint8_t* raw, uint8_t* lineCopy, uint8_t* out,
                           const SessionParameterBlock& block, bool swapRedBlue);

// For each delivered byte of a line, the raw byte it comes from, derived by
// running deliverLineStepByStep on probe lines. False when the definition
// refuses the geometry.
bool buildDeliveryMap(const SessionParameterBlock& block, bool swapRedBlue,
                      std::vector<uint32_t>* map);

// Forgets the reader's per-scan state (the partly used block, the map).
void resetLineReader();

// Size of the reader's block buffer: one spool block.
inline constexpr size_t kReaderBlockBytes = 1048576;

// After the worker has failed, the number of fruitless waits the reader
// allows before it gives up.
inline constexpr uint64_t gEmptyWaitLimit = 2;
