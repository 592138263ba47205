// Scanner sessions (with the Darwin notifications that tell the rest of the
// system whether the scanner is free), the device-status notifications of a
// scan, and the scanner's buttons.
#include "VirtualScanner.h"

#include <CFRunLoop.h>
#include <notify.h>

#include <array>
#include <cstring>

namespace {

struct ButtonName {
    const char* notification;
    OSType code;
};
// In the order in which the observers are registered and removed.
constexpr std::array<ButtonName, 4> kButtonNames{{
    {kScanButtonPressedNotification, kICAButtonScan},
    {kCopyButtonPressedNotification, kICAButtonCopy},
    {kEmailButtonPressedNotification, kICAButtonMail},
    {kWebButtonPressedNotification, kICAButtonWeb},
}};

void postSessionState(const char* notification)
{
    if (VirtualScannerGetServices().notifyPost(notification) != NOTIFY_STATUS_OK)
        ktLogLine("Scanner Notification Failed.");
}

// A notification to the client about the device; nothing while there is no
// device record. Its status is not needed by any caller.
void sendDeviceNotification(const std::optional<uint32_t>& device, const CFStringRef& type,
                            const CFStringRef& extraKey, const CFTypeRef& extraValue)
{
    if (!device)
        return;
    ICDNotificationRequest request{};
    request.notificationDictionary = CFDictionaryCreateMutable();
    CFDictionarySetValue(request.notificationDictionary, kICANotificationICAObjectKey, CFNumberCreate(*device));
    CFDictionarySetValue(request.notificationDictionary, kICANotificationTypeKey, type);
    CFDictionarySetValue(request.notificationDictionary, extraKey, extraValue);
    ICDSendNotification(&request);
}

}  // namespace

ICAError VirtualScanner::openSessionWithParams(ICD_ScannerOpenSessionPB* /*pb*/)
{
    if (scannerSessionOpened())
        return kICDSessionStateErr;
    postSessionState(kScannerUnavailableNotification);
    setScannerSessionOpened(true);
    return kICDNoErr;
}

ICAError VirtualScanner::closeSessionWithParams(ICD_ScannerCloseSessionPB* /*pb*/)
{
    if (!scannerSessionOpened())
        return kICDSessionStateErr;
    postSessionState(kScannerAvailableNotification);
    setScannerSessionOpened(false);
    removeFilesOfScannedImages();
    return kICDNoErr;
}

void VirtualScanner::showWarmUpMsg()
{
    sendDeviceNotification(deviceObjectID(), kICANotificationTypeDeviceStatusInfo, kICANotificationSubTypeKey,
                           kICANotificationSubTypeWarmUpStarted);
}

void VirtualScanner::doneWarmUpMsg()
{
    sendDeviceNotification(deviceObjectID(), kICANotificationTypeDeviceStatusInfo, kICANotificationSubTypeKey,
                           kICANotificationSubTypeWarmUpDone);
}

void VirtualScanner::requestOverviewScanMsg()
{
    sendDeviceNotification(deviceObjectID(), kICANotificationTypeDeviceStatusInfo, kICANotificationSubTypeKey,
                           kICANotificationSubTypePerformOverviewScan);
}

void VirtualScanner::feederNoPaperMsg()
{
    sendDeviceNotification(deviceObjectID(), kICANotificationTypeDeviceStatusError, kICANotificationSubTypeKey,
                           CFSTR("kICAErrStrDFEmptyErr"));
}

void VirtualScanner::startReceivingButtonPressesFromDevice()
{
    const CFNotificationCenterRef center = CFNotificationCenterGetDarwinNotifyCenter();
    if (center == nullptr)
        return;
    for (const ButtonName& button : kButtonNames)
        CFNotificationCenterAddObserver(center, this, &VirtualScanner::buttonNotificationCallback,
                                        button.notification, nullptr,
                                        CFNotificationSuspensionBehaviorDeliverImmediately);
    _receivingButtonPresses.store(true);
}

void VirtualScanner::stopReceivingButtonPressesFromDevice()
{
    if (!_receivingButtonPresses.exchange(false))
        return;
    const CFNotificationCenterRef center = CFNotificationCenterGetDarwinNotifyCenter();
    if (center == nullptr)
        return;
    // Each removal waits for a callback of the object that is running now.
    for (const ButtonName& button : kButtonNames)
        CFNotificationCenterRemoveObserver(center, this, button.notification, nullptr);
}

void VirtualScanner::buttonNotificationCallback(CFNotificationCenterRef /*center*/, void* observer, const char* name,
                                                const void* /*object*/, const void* /*userInfo*/)
{
    if (observer == nullptr || name == nullptr)
        return;
    // The centre runs no callback of an object once its observers are
    // removed, which its destruction does first; so the object is here. The
    // press queued for the main thread holds only a weak reference and is
    // skipped when the object is gone by the time it runs.
    const std::weak_ptr<VirtualScanner> scanner = static_cast<VirtualScanner*>(observer)->weak_from_this();
    for (const ButtonName& button : kButtonNames)
        if (std::strcmp(name, button.notification) == 0)
            performSelectorOnMainThread(scanner, &VirtualScanner::buttonPressed, CFNumberCreate(button.code),
                                        false);
}

void VirtualScanner::buttonPressed(const CFNumberRef& code)
{
    if (const auto value = CFNumberGetUInt32(code))
        setLastButtonPressed(*value);
}

void VirtualScanner::setLastButtonPressed(uint32_t code)
{
    _lastButtonPressed.store(code);
    sendDeviceNotification(deviceObjectID(), kICANotificationTypeScannerButtonPressed,
                           kICANotificationScannerButtonTypeKey, CFNumberCreate(code));
}

void VirtualScanner::acquireButtonPress()
{
    // The module never polls the device for buttons.
    (void)devicePollsForButtonPresses();
}
