// Stand-ins for the framework's entry points, answered through the test
// hooks; built only while the framework host is not in the tree.
#include "icd_test_hooks.h"

#ifdef KT_DEVICE_MODULE_ICD_DOUBLES

#include <mutex>

namespace {
std::mutex hooksMutex;
ICDTestHooks hooks;

// Hands back a copy, so the hooks run outside the lock, and a hook that calls ICDSetTestHooks does
// not deadlock.
ICDTestHooks currentHooks()
{
    std::lock_guard lock(hooksMutex);
    return hooks;
}

// The reply code is cleared before anything else is checked. A missing hook answers
// kICDNoClientErr, and the hook's reply is copied back only for the waiting send.
ICAError send(ICDNotificationRequest* pb, bool wait)
{
    if (pb == nullptr || !pb->notificationDictionary)
        return kICDParamErr;
    pb->replyCode = 0;
    const auto h = currentHooks();
    if (!h.notification)
        return kICDNoClientErr;
    int32_t reply = 0;
    const ICAError status = h.notification(pb->notificationDictionary, wait, reply);
    if (wait)
        pb->replyCode = reply;
    return status;
}
}  // namespace

void ICDSetTestHooks(ICDTestHooks newHooks)
{
    std::lock_guard lock(hooksMutex);
    hooks = std::move(newHooks);
}

ICAError ICDConnectUSBDevice(uint32_t locationID)
{
    const auto h = currentHooks();
    // With no connect hook, connecting answers kICDQuittingErr.
    return h.connect ? h.connect(locationID) : kICDQuittingErr;
}

ICAError ICDSendNotification(ICDNotificationRequest* pb) { return send(pb, false); }
ICAError ICDSendNotificationAndWaitForReply(ICDNotificationRequest* pb) { return send(pb, true); }

ICAError ICDScannerNewObjectInfoCreated(const ScannerObjectInfo* parentRecord, uint32_t index, uint32_t* newICAObject)
{
    const auto h = currentHooks();
    // A missing newObject hook answers the same kICDParamErr as a null argument.
    if (parentRecord == nullptr || newICAObject == nullptr || !h.newObject)
        return kICDParamErr;
    return h.newObject(parentRecord, index, newICAObject);
}

#endif
