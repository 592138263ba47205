// The framework's test hooks: notifications, new image objects and
// connections answered by the test instead of a running framework. They come
// from the framework host when it is in the tree (ICDHost.h); until then
// icd_doubles.cpp stands in for the entry points that the scanner object
// calls.
#pragma once

#if __has_include(<ICDHost.h>) && !defined(KT_DEVICE_MODULE_ICD_DOUBLES)
#include <ICDHost.h>
#else
#ifndef KT_DEVICE_MODULE_ICD_DOUBLES
#define KT_DEVICE_MODULE_ICD_DOUBLES 1
#endif
#include <ICADevices.h>

#include <functional>

struct ICDTestHooks {
    std::function<ICAError(uint32_t location)> connect;
    std::function<ICAError(const CFDictionaryRef& notification, bool waitsForReply, int32_t& reply)>
        notification;
    std::function<ICAError(const ScannerObjectInfo* parent, uint32_t index, uint32_t* newICAObject)> newObject;
};
void ICDSetTestHooks(ICDTestHooks hooks);
#endif
