#include "ViewController.h"

#include "Installer.h"

#ifndef KT_OPEN_TOOL_PATH
#error "KT_OPEN_TOOL_PATH names the opener at build time"
#endif

NS_REGISTER_CLASS(ViewController);

std::string gOpenToolPath = KT_OPEN_TOOL_PATH;

namespace {

// Runs the opener with the arguments and waits until it has exited. A tool
// that cannot be launched is logged and ends only this step; the exit
// status is logged and otherwise not acted on.
void runOpenerAndWait(const std::vector<std::string>& arguments)
{
    NSTask task;
    task.setLaunchPath(gOpenToolPath);
    task.setArguments(arguments);
    std::string error;
    if (!task.launch(&error)) {
        NSLog("*** Orvex: can't launch task: %@", error);
        return;
    }
    task.waitUntilExit();
    if (task.terminationReason() == NSTaskTerminationReason::UncaughtSignal)
        NSLog("*** Orvex: task ended by signal %@", task.terminationStatus());
    else
        NSLog("*** Orvex: task exit status %@", task.terminationStatus());
}

} // namespace

void ViewController::viewDidLoad()
{
    NSViewController::viewDidLoad();

    std::shared_ptr<NSBundle> bundle = NSBundle::mainBundle();
    std::optional<std::string> settings = bundle ? bundle->pathForResource("Settings", "plist") : std::nullopt;
    if (settings)
        setStrAppPath(NSStringComponentsSeparatedByString(*settings, "KT6581 Setup.app").front());
    NSLog("*** Orvex, AppPath: %@", strAppPath());

    auto self = std::dynamic_pointer_cast<ViewController>(weak_from_this().lock());
    std::shared_ptr<NSThread> thread = NSThread::threadWithTarget(self, &ViewController::threadFunc_Setup);
    thread->setName("threadName_Setup");
    if (!thread->start())
        NSLog("*** Orvex: can't start the setup thread.");
}

void ViewController::setRepresentedObject(std::shared_ptr<NSObject> representedObject)
{
    NSViewController::setRepresentedObject(std::move(representedObject));
}

void ViewController::threadFunc_Setup()
{
    performSelectorOnMainThread(&ViewController::func_Setup_Miniaturize, true);
    performSelectorOnMainThread(&ViewController::func_Setup_InstallPkg, true);
    performSelectorOnMainThread(&ViewController::func_Setup_RunSelf, true);
    performSelectorOnMainThread(&ViewController::func_Setup_ClosedApp, true);
}

void ViewController::func_Setup_Miniaturize()
{
    if (std::shared_ptr<NSWindow> window = view()->window())
        window->miniaturize(window);
}

void ViewController::func_Setup_InstallPkg()
{
    NSLog("*** Orvex: start task, install pkg");
    std::shared_ptr<NSBundle> bundle = NSBundle::mainBundle();
    std::optional<std::string> strPkgPath =
        bundle ? bundle->pathForResource("KT6581_Scanner", "pkg") : std::nullopt;
    NSLog("*** Orvex: PKG: %@", strPkgPath);
    if (strPkgPath)
        runOpenerAndWait({"-n", "-W", *strPkgPath});
    else
        NSLog("*** Orvex: can't find pkg file.");
    NSLog("*** Orvex: end task, install pkg");
}

void ViewController::func_Setup_RunSelf()
{
    NSLog("*** Orvex: start call ica.app");
    // Under the install root ("/" unless KT6581_INSTALL_ROOT names another).
    std::string strICAPath =
        KTPathUnderInstallRoot(NSStringWithFormat("/Library/Image Capture/Devices/%@", "KT6581 Scanner.app"));
    NSLog("*** Orvex: ICA: %@", strICAPath);
    if (NSFileManager::defaultManager().fileExistsAtPath(strICAPath)) {
        NSLog("*** Orvex: ica.app file exist.");
        runOpenerAndWait({strICAPath});
    } else {
        NSLog("*** Orvex: can't find ica.app file.");
    }
    NSLog("*** Orvex: end call ica.app");
}

void ViewController::func_Setup_ClosedApp()
{
    NSApplication::sharedApplication()->terminate(weak_from_this().lock());
}

bool ViewController::checkInstallerRunning()
{
    for (const NSRunningApplication& app : NSWorkspace::sharedWorkspace().runningApplications()) {
        if (app.bundleIdentifier == kKTInstallerBundleIdentifier)
            return true;
    }
    return false;
}

void ViewController::threadFunc_Closed()
{
    performSelectorOnMainThread(&ViewController::func_Setup_ClosedApp, true);
}
