// A host that has just started serves its socket a moment before its module
// has opened the device (the open runs on the framework thread, after the
// start-up open of location 0): a client's scenario begins once the device
// is listed.
#pragma once

#include "ICAClient.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

// The device that the host lists first, once it lists one; 0 when the host
// fails to answer or lists none within a minute.
inline uint32_t listedDevice(ica::Client& client)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::vector<ica::DeviceInfo> devices; std::chrono::steady_clock::now() < deadline;) {
        if (client.listDevices(devices) != kICDNoErr)
            return 0;
        if (!devices.empty())
            return devices[0].objectID;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
