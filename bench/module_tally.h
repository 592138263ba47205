// The tally that the bench module host keeps in a file mapped by both the
// module and the benchmark: real nanoseconds, added up since the module
// started.
#pragma once

#include <atomic>
#include <cstdint>

namespace bench {

struct ModuleTally {
    // The threads other than the engine's worker (the scan's thread):
    // blocked in the engine's clock (waiting for the worker's lines, a
    // sleep), and inside the simulated device.
    std::atomic<uint64_t> scanThreadBlockedNs{0};
    std::atomic<uint64_t> scanThreadInDeviceNs{0};
    // The worker inside the simulated device (making lines).
    std::atomic<uint64_t> workerInDeviceNs{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the tally is shared between processes");

} // namespace bench
