// The AppKit half of the application layer: the application and its
// delegate, windows, views and view controllers, the running applications,
// and the application's entry, which runs the main run loop of the
// CoreFoundation layer.
//
// Nothing here needs a display: a window records what is done to it
// (ordered front, miniaturised, closed), so that an application runs
// headless. Every method that touches the application or a window belongs
// on the main thread.
//
// The interface description. NSApplicationMain reads the main bundle's
// Info.plist key "NSMainStoryboardFile" (for example "Main") and loads the
// property list of that name from the bundle's resources ("Main.plist"):
//   NSApplicationDelegate   the class name of the application's delegate
//   windows                 an array of dictionaries, one per window:
//       title                  the window's title
//       contentViewController  the class name of its view controller
// Classes are named as they were registered with NS_REGISTER_CLASS.
#pragma once

#include "Foundation.h"

#include <map>

class NSApplication;
class NSWindow;

struct NSNotification {
    std::string name;
    std::shared_ptr<NSObject> object;
};

inline constexpr const char* NSApplicationDidFinishLaunchingNotification =
    "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char* NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

// The application delegate's protocol; every method has the default answer.
class NSApplicationDelegate {
public:
    virtual ~NSApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(const NSNotification&) {}
    virtual void applicationWillTerminate(const NSNotification&) {}
    virtual bool applicationSupportsSecureRestorableState(NSApplication&) { return false; }
    virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication&) { return false; }
};

class NSResponder : public NSObject {};

class NSView : public NSResponder {
public:
    // The window that shows the view; null when it is in none.
    std::shared_ptr<NSWindow> window() const { return window_.lock(); }

private:
    friend class NSWindow;
    std::weak_ptr<NSWindow> window_;
};

class NSViewController : public NSResponder {
public:
    // The view, loaded on first use: loadView, then viewDidLoad.
    std::shared_ptr<NSView> view();
    bool isViewLoaded() const { return view_ != nullptr; }
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void setRepresentedObject(std::shared_ptr<NSObject> object) { representedObject_ = std::move(object); }
    std::shared_ptr<NSObject> representedObject() const { return representedObject_; }

protected:
    void setView(std::shared_ptr<NSView> view) { view_ = std::move(view); }

private:
    std::shared_ptr<NSView> view_;
    std::shared_ptr<NSObject> representedObject_;
};

class NSWindow : public NSResponder {
public:
    explicit NSWindow(std::string title = {}) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    // Shows the controller's view, loading it first.
    void setContentViewController(std::shared_ptr<NSViewController> controller);
    std::shared_ptr<NSViewController> contentViewController() const { return contentViewController_; }

    void makeKeyAndOrderFront(const std::shared_ptr<NSObject>& sender);
    bool isVisible() const { return visible_; }
    void miniaturize(const std::shared_ptr<NSObject>& sender);
    void deminiaturize(const std::shared_ptr<NSObject>& sender);
    bool isMiniaturized() const { return miniaturized_; }
    // Times the window was miniaturised, and by whom the last time.
    int miniaturizeCount() const { return miniaturizeCount_; }
    std::shared_ptr<NSObject> lastMiniaturizeSender() const { return lastMiniaturizeSender_.lock(); }
    // Takes the window off the screen and out of the application; closing
    // the last window quits an application whose delegate asks for it.
    void close();

private:
    std::string title_;
    std::shared_ptr<NSViewController> contentViewController_;
    bool visible_ = false;
    bool miniaturized_ = false;
    int miniaturizeCount_ = 0;
    std::weak_ptr<NSObject> lastMiniaturizeSender_;
};

class NSApplication : public NSResponder {
public:
    static std::shared_ptr<NSApplication> sharedApplication();

    void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<NSApplicationDelegate> delegate() const { return delegate_; }

    // Adds a window to the application's list (NSApplicationMain adds the
    // interface description's windows).
    void addWindow(const std::shared_ptr<NSWindow>& window);
    std::vector<std::shared_ptr<NSWindow>> windows() const { return windows_; }

    // Finishes launching (the delegate's did-finish-launching) and runs the
    // main run loop until terminate ends it.
    void run();
    bool isRunning() const { return running_; }
    // Runs the delegate's will-terminate and ends the main run loop; once.
    void terminate(const std::shared_ptr<NSObject>& sender);

    // Lets go of the delegate and the windows, so that a process can run an
    // application again (NSApplicationMain does it when the loop has ended).
    void reset();

private:
    friend class NSWindow;
    void windowDidClose(NSWindow* window);

    std::shared_ptr<NSApplicationDelegate> delegate_;
    std::vector<std::shared_ptr<NSWindow>> windows_;
    bool running_ = false;
    bool terminating_ = false;
};

// Loads the interface description from the main bundle, runs the shared
// application and answers 0 once it has terminated; 1 when the interface
// cannot be loaded (the reason is logged).
int NSApplicationMain(int argc, const char* argv[]);

// ---------------------------------------------------------------------------
// Classes that the interface description can name.

using NSClassFactory = std::function<std::shared_ptr<NSObject>()>;
bool NSRegisterClass(const std::string& name, NSClassFactory factory);
// A new object of the registered class; null for an unknown name.
std::shared_ptr<NSObject> NSCreateObjectOfClass(const std::string& name);

#define NS_REGISTER_CLASS(T)                                                                                    \
    static const bool ns_class_registered_##T [[maybe_unused]] =                                              \
        NSRegisterClass(#T, [] { return std::static_pointer_cast<NSObject>(std::make_shared<T>()); })

// ---------------------------------------------------------------------------
// Running applications: the processes of this user whose executable lies in
// an application bundle ("NAME.app/Contents/MacOS/").

struct NSRunningApplication {
    pid_t processIdentifier = 0;
    std::string bundlePath;
    // CFBundleIdentifier of the bundle's Info.plist; empty when it has none.
    std::string bundleIdentifier;
};

class NSWorkspace {
public:
    static NSWorkspace& sharedWorkspace();
    std::vector<NSRunningApplication> runningApplications() const;
};
