// The application, its windows and view controllers, and its entry.
#include "AppKit.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// View controllers and windows.

std::shared_ptr<NSView> NSViewController::view()
{
    // The view is built on first request: loadView runs first, a plain NSView stands in if it left
    // none, and viewDidLoad then runs once with a view in place, since later calls find view_ set.
    if (!view_) {
        loadView();
        if (!view_)
            view_ = std::make_shared<NSView>();
        viewDidLoad();
    }
    return view_;
}

// The default loadView gives an empty NSView; an override that sets no view still gets one from
// view().
void NSViewController::loadView()
{
    view_ = std::make_shared<NSView>();
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller)
{
    // isViewLoaded is checked first so that clearing the old view's window link never calls
    // view(), which would build and load a view only to detach it.
    if (contentViewController_ && contentViewController_->isViewLoaded())
        contentViewController_->view()->window_.reset();
    contentViewController_ = std::move(controller);
    if (!contentViewController_)
        return;
    // Asking for the view here loads it if needed, so viewDidLoad runs before the view learns its
    // window.
    std::shared_ptr<NSView> view = contentViewController_->view();
    // weak_from_this yields an empty pointer when this window is not owned by a shared_ptr, and
    // the view then gets no window.
    view->window_ = std::static_pointer_cast<NSWindow>(weak_from_this().lock());
}

void NSWindow::makeKeyAndOrderFront(const std::shared_ptr<NSObject>&)
{
    visible_ = true;
}

void NSWindow::miniaturize(const std::shared_ptr<NSObject>& sender)
{
    miniaturized_ = true;
    // The count rises on every call, even when already miniaturized: two calls in a row leave it
    // at 2.
    ++miniaturizeCount_;
    lastMiniaturizeSender_ = sender;
}

void NSWindow::deminiaturize(const std::shared_ptr<NSObject>&)
{
    miniaturized_ = false;
}

void NSWindow::close()
{
    visible_ = false;
    // Keeps this window alive while the application lets go of it.
    std::shared_ptr<NSObject> self = weak_from_this().lock();
    // The application finds the window by its raw address, so a window never added is only hidden
    // here.
    NSApplication::sharedApplication()->windowDidClose(this);
}

// ---------------------------------------------------------------------------
// The application.

std::shared_ptr<NSApplication> NSApplication::sharedApplication()
{
    // A function-local static, made once on first call and kept for the whole program; reset()
    // clears its state between runs instead of making a new object.
    static const std::shared_ptr<NSApplication> application = std::make_shared<NSApplication>();
    return application;
}

void NSApplication::addWindow(const std::shared_ptr<NSWindow>& window)
{
    // Null windows are dropped, but the same window added twice is kept twice, and closing it then
    // removes only one entry, so the list is not empty and no terminate follows.
    if (window)
        windows_.push_back(window);
}

void NSApplication::windowDidClose(NSWindow* window)
{
    // Matched by address because close() passes its raw this pointer.
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [window](const std::shared_ptr<NSWindow>& w) { return w.get() == window; });
    if (it == windows_.end())
        return;
    windows_.erase(it);
    // A local copy keeps the delegate alive through its callback even if the delegate is replaced
    // or reset meanwhile.
    std::shared_ptr<NSApplicationDelegate> delegate = delegate_;
    // The delegate is asked only when this close emptied the list; removing an unknown window
    // returned above without asking.
    if (windows_.empty() && delegate && delegate->applicationShouldTerminateAfterLastWindowClosed(*this))
        terminate(weak_from_this().lock());
}

void NSApplication::run()
{
    running_ = true;
    // Clearing terminating_ lets terminate act again in a later run after a reset or an earlier
    // terminate.
    terminating_ = false;
    std::shared_ptr<NSApplicationDelegate> delegate = delegate_;
    if (delegate) {
        // Asked at launch, as the platform does; this layer restores no state.
        delegate->applicationSupportsSecureRestorableState(*this);
        delegate->applicationDidFinishLaunching({NSApplicationDidFinishLaunchingNotification, weak_from_this().lock()});
    }
    // A terminate during launch has stopped the loop already: the run then
    // ends at once.
    CFRunLoopRun();
    // Reached once terminate has stopped the main run loop.
    running_ = false;
}

void NSApplication::terminate(const std::shared_ptr<NSObject>&)
{
    // Termination happens once per run: if applicationWillTerminate closes the last window,
    // windowDidClose calls terminate again and it returns here instead of recursing.
    if (terminating_)
        return;
    // Set before the delegate is told, so re-entry from the callback is already blocked.
    terminating_ = true;
    if (std::shared_ptr<NSApplicationDelegate> delegate = delegate_)
        delegate->applicationWillTerminate({NSApplicationWillTerminateNotification, weak_from_this().lock()});
    // Only the run loop stops; the process goes on, and run() returns to its caller.
    CFRunLoopStop(CFRunLoopGetMain());
}

void NSApplication::reset()
{
    // Dropping the windows and delegate releases the application's ownership of them; the shared
    // object itself stays.
    windows_.clear();
    delegate_.reset();
    running_ = false;
    terminating_ = false;
}

// ---------------------------------------------------------------------------
// Classes by name.

namespace {

std::mutex& classMutex()
{
    // Made on first use, so a class registered from another file's static initializer finds the
    // mutex and table ready.
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, NSClassFactory>& classes()
{
    static std::map<std::string, NSClassFactory> table;
    return table;
}

} // namespace

bool NSRegisterClass(const std::string& name, NSClassFactory factory)
{
    std::lock_guard lock(classMutex());
    // Registering a name again replaces its earlier factory; the result is always true.
    classes()[name] = std::move(factory);
    return true;
}

std::shared_ptr<NSObject> NSCreateObjectOfClass(const std::string& name)
{
    NSClassFactory factory;
    {
        std::lock_guard lock(classMutex());
        auto it = classes().find(name);
        if (it == classes().end())
            return nullptr;
        // The factory is copied out and called after the lock is released, so a factory that
        // registers or creates classes itself does not block on this mutex.
        factory = it->second;
    }
    return factory();
}

// ---------------------------------------------------------------------------
// The interface description and the entry.

namespace {

// One window's title and content view controller class name; each is empty when the description
// gives none.
struct WindowDescription {
    std::string title;
    std::string controllerClass;
};

struct InterfaceDescription {
    std::string delegateClass;
    std::vector<WindowDescription> windows;
};

// Larger interface descriptions are refused.
constexpr std::size_t kInterfaceLimit = 1024 * 1024;

// Reads a property list whose root may hold an NSApplicationDelegate class name and a windows
// array of dictionaries with title and contentViewController; any wrong type fails the whole read
// with a message in error.
std::optional<InterfaceDescription> readInterface(const std::string& path, std::string& error)
{
    std::string why;
    CFDictionaryRef root = CFDictionaryCreateWithContentsOfFile(path, &why, kInterfaceLimit);
    if (!root) {
        // The reader's own reason is appended only when it gave one.
        error = "cannot read the interface description " + path + (why.empty() ? std::string() : ": " + why);
        return std::nullopt;
    }
    InterfaceDescription description;
    // When no string comes back, value_or leaves the name empty and no delegate is made.
    description.delegateClass = CFStringGetOptionalValue(CFDictionaryGetValue(root, "NSApplicationDelegate")).value_or("");
    CFTypeRef windows = CFDictionaryGetValue(root, "windows");
    // A missing windows key means no windows, not an error.
    if (windows) {
        if (!CFArrayCast(windows)) {
            error = "the interface description's windows are not an array";
            return std::nullopt;
        }
        for (const CFTypeRef& value : CFArrayCopyValues(CFArrayCast(windows))) {
            CFDictionaryRef window = CFDictionaryCast(value);
            if (!window) {
                error = "a window of the interface description is not a dictionary";
                return std::nullopt;
            }
            description.windows.push_back(
                {CFStringGetOptionalValue(CFDictionaryGetValue(window, "title")).value_or(""),
                 CFStringGetOptionalValue(CFDictionaryGetValue(window, "contentViewController")).value_or("")});
        }
    }
    return description;
}

// Follows Info.plist's NSMainStoryboardFile to a resource of that name plus ".plist" (for "Main",
// Main.plist), reads it, then sets the delegate before making any window; each failure sets error
// and returns false.
bool loadInterface(NSApplication& application, std::string& error)
{
    std::shared_ptr<NSBundle> bundle = NSBundle::mainBundle();
    if (!bundle) {
        error = "the application lies in no bundle";
        return false;
    }
    std::optional<std::string> name = bundle->objectForInfoDictionaryKey("NSMainStoryboardFile");
    if (!name || name->empty()) {
        error = "the bundle's Info.plist names no interface description (NSMainStoryboardFile)";
        return false;
    }
    std::optional<std::string> path = bundle->pathForResource(*name, "plist");
    if (!path) {
        error = "the bundle has no interface description " + *name + ".plist";
        return false;
    }
    std::optional<InterfaceDescription> description = readInterface(*path, error);
    if (!description)
        return false;
    if (!description->delegateClass.empty()) {
        std::shared_ptr<NSObject> object = NSCreateObjectOfClass(description->delegateClass);
        auto delegate = std::dynamic_pointer_cast<NSApplicationDelegate>(object);
        if (!delegate) {
            error = "no application delegate class " + description->delegateClass;
            return false;
        }
        application.setDelegate(delegate);
    }
    // Windows are made in description order; an unknown controller class stops here with earlier
    // windows already added, which the caller clears with reset().
    for (const WindowDescription& w : description->windows) {
        auto window = std::make_shared<NSWindow>(w.title);
        if (!w.controllerClass.empty()) {
            auto controller = std::dynamic_pointer_cast<NSViewController>(NSCreateObjectOfClass(w.controllerClass));
            if (!controller) {
                error = "no view controller class " + w.controllerClass;
                return false;
            }
            // The window joins the application only after its controller class resolved, and
            // before the controller's view loads, so viewDidLoad already finds the window in the
            // application's list.
            application.addWindow(window);
            window->setContentViewController(controller);
        } else {
            application.addWindow(window);
        }
        // Every described window is shown.
        window->makeKeyAndOrderFront(nullptr);
    }
    return true;
}

} // namespace

int NSApplicationMain(int, const char*[])
{
    std::shared_ptr<NSApplication> application = NSApplication::sharedApplication();
    // The log identity comes from CFBundleName, else CFBundleExecutable; a CFBundleName present
    // but empty does not fall back and leaves the identity unchanged.
    if (std::shared_ptr<NSBundle> bundle = NSBundle::mainBundle()) {
        std::optional<std::string> name = bundle->objectForInfoDictionaryKey("CFBundleName");
        if (!name)
            name = bundle->objectForInfoDictionaryKey("CFBundleExecutable");
        if (name && !name->empty())
            NSSetLogIdentity(*name);
    }
    std::string error;
    if (!loadInterface(*application, error)) {
        NSLog("NSApplicationMain: %@", error);
        // Reset on failure too, so a half-loaded delegate or window list does not outlive this
        // call.
        application->reset();
        return 1;
    }
    application->run();
    // run() returns after terminate; the reset then drops windows and delegate.
    application->reset();
    return 0;
}

// ---------------------------------------------------------------------------
// Running applications.

NSWorkspace& NSWorkspace::sharedWorkspace()
{
    static NSWorkspace workspace;
    return workspace;
}

std::vector<NSRunningApplication> NSWorkspace::runningApplications() const
{
    std::vector<NSRunningApplication> found;
    for (const NSUserProcess& process : NSCopyProcessesOfThisUser()) {
        const std::string& exe = process.executablePath;
        // Only executables directly in a Contents/MacOS folder count: 16 is the length of
        // "/Contents/MacOS/", and any later slash rejects nested paths, so
        // /x/A.app/Contents/MacOS/A gives bundle /x/A.app while /x/A.app/Contents/MacOS/sub/t is
        // skipped.
        std::size_t macos = exe.rfind("/Contents/MacOS/");
        if (macos == std::string::npos || exe.find('/', macos + 16) != std::string::npos)
            continue;
        std::string bundle = exe.substr(0, macos);
        // The size check keeps compare in range for names shorter than ".app".
        if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0)
            continue;
        NSRunningApplication app;
        app.processIdentifier = process.processIdentifier;
        app.bundlePath = bundle;
        // The identifier stays empty when the bundle cannot be opened or names none.
        if (std::shared_ptr<NSBundle> b = NSBundle::bundleWithPath(bundle))
            app.bundleIdentifier = b->bundleIdentifier().value_or("");
        found.push_back(std::move(app));
    }
    return found;
}
