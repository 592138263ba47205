#include "ViewController.h"

#include "Installer.h"

#include <atomic>
#include <filesystem>

NS_REGISTER_CLASS(ViewController);

namespace {

// The two steps that must succeed for the launcher to exit with 0.
std::atomic<bool> gPackageInstalled{false};
std::atomic<bool> gModuleOpened{false};

// The opener: "bin/kt6581-open" in the installation that holds the launcher
// bundle, PREFIX/Applications/KT6581 Setup.app running PREFIX/bin/kt6581-open
// (the build tree holds them the same way). Empty when the launcher does not
// know its own bundle.
std::string openToolPath()
{
    std::shared_ptr<NSBundle> bundle = NSBundle::mainBundle();
    if (!bundle)
        return "";
    return (std::filesystem::path(bundle->bundlePath()).parent_path().parent_path() / "bin/kt6581-open").string();
}

// Runs the opener with the arguments and waits until it has exited; true
// when it exited with 0. A tool that cannot be launched is logged, with the
// path it was looked for at, and ends only this step; the exit status is
// logged.
bool runOpenerAndWait(const std::vector<std::string>& arguments)
{
    NSTask task;
    task.setLaunchPath(openToolPath());
    task.setArguments(arguments);
    std::string error;
    if (!task.launch(&error)) {
        NSLog("*** Orvex: can't launch task: %@", error);
        return false;
    }
    task.waitUntilExit();
    if (task.terminationReason() == NSTaskTerminationReason::UncaughtSignal) {
        NSLog("*** Orvex: task ended by signal %@", task.terminationStatus());
        return false;
    }
    NSLog("*** Orvex: task exit status %@", task.terminationStatus());
    return task.terminationStatus() == 0;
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
        gPackageInstalled = runOpenerAndWait({"-n", "-W", *strPkgPath});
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
        gModuleOpened = runOpenerAndWait({strICAPath});
    } else {
        NSLog("*** Orvex: can't find ica.app file.");
    }
    NSLog("*** Orvex: end call ica.app");
}

void ViewController::func_Setup_ClosedApp()
{
    NSApplication::sharedApplication()->terminate(weak_from_this().lock());
}

void ViewController::resetSetupOutcome()
{
    gPackageInstalled = false;
    gModuleOpened = false;
}

bool ViewController::setupSucceeded()
{
    return gPackageInstalled && gModuleOpened;
}

bool ViewController::checkInstallerRunning()
{
    return checkInstallerRunning(kKTInstallerBundleIdentifier);
}

bool ViewController::checkInstallerRunning(std::string_view bundleIdentifier)
{
    for (const NSRunningApplication& app : NSWorkspace::sharedWorkspace().runningApplications()) {
        if (app.bundleIdentifier == bundleIdentifier)
            return true;
    }
    return false;
}

void ViewController::threadFunc_Closed()
{
    performSelectorOnMainThread(&ViewController::func_Setup_ClosedApp, true);
}
