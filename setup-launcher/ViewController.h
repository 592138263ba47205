// The controller of the launcher's one view. Once the view has loaded, the
// thread "threadName_Setup" has four steps run one after another on the
// main thread, each awaited: miniaturise the window, open the installer
// package and wait for the installer, open the installed module bundle when
// it exists, and quit.
//
// The launcher opens both with the project's opener kt6581-open (Debian's
// /usr/bin/open, where it exists, is another tool altogether), which it
// finds in the bin/ folder of the installation that holds its bundle:
// PREFIX/Applications/KT6581 Setup.app runs PREFIX/bin/kt6581-open.
#pragma once

#include "AppKit.h"

class ViewController : public NSViewController {
public:
    void viewDidLoad() override;
    void setRepresentedObject(std::shared_ptr<NSObject> representedObject) override;

    // The folder that holds the launcher bundle, with its trailing slash;
    // unset when the bundle has no "Settings" resource. Written once, in
    // viewDidLoad, on the main thread; only logged.
    const std::optional<std::string>& strAppPath() const { return strAppPath_; }
    void setStrAppPath(const std::optional<std::string>& path) { strAppPath_ = path; }

    void threadFunc_Setup();
    void func_Setup_Miniaturize();
    void func_Setup_InstallPkg();
    void func_Setup_RunSelf();
    void func_Setup_ClosedApp();

    // Whether the setup since the last resetSetupOutcome has installed the
    // package and opened the installed module (each opener exited 0); the
    // launcher's exit status says so. Thread-safe.
    static void resetSetupOutcome();
    static bool setupSucceeded();

    // Not called by the launcher. Whether an application with the
    // installer's bundle identifier runs; the second form looks for the
    // identifier given.
    bool checkInstallerRunning();
    bool checkInstallerRunning(std::string_view bundleIdentifier);
    void threadFunc_Closed();

private:
    std::optional<std::string> strAppPath_;
};
