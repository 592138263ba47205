// Bundles: a bundle fixture built on disk, resource look-up in it, the
// identifier, localized strings by the user's language, and the main bundle
// of a program that runs from inside a bundle.
#include "CoreFoundation.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Collects each line the log handler receives into lines, so a test can count what was logged. The
// handler captures this, so the destructor replaces it before lines goes away.
struct LogCapture {
    LogCapture() { CFSetLogHandler([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { CFSetLogHandler(nullptr); }
    std::vector<std::string> lines;
};

// Sets the locale variables for one test and puts them back after it.
class LocaleEnvironment {
public:
    // Saves each of the three variables and then unsets it, so every test begins with none of them
    // set and only what set() adds decides the language.
    LocaleEnvironment()
    {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // nullopt records that the variable was unset, which the destructor turns back into
            // unsetenv rather than an empty value.
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            unsetenv(name);
        }
    }
    // Restores every saved variable. Each loop case builds its own LocaleEnvironment, so no value
    // leaks from one case into the next.
    ~LocaleEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // The third argument 1 overwrites any value; the constructor has already cleared all three
    // names.
    void set(const char* name, const char* value) { setenv(name, value, 1); }

private:
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::optional<std::string>> saved_;
};

// Creates the parent folders first, so nested paths such as en.lproj/Help.html need no separate
// mkdir. The temporary ofstream writes and closes at the end of the statement, and empty bytes
// give an empty file.
void writeFile(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Encodes text as UTF-16 behind a byte-order mark, two bytes per char16_t in the chosen order. For
// example u"A" (0x0041) gives FF FE 41 00 little-endian and FE FF 00 41 big-endian. Only single
// code units are handled, which covers every character the fixture uses.
std::string utf16(const std::u16string& text, bool bigEndian)
{
    std::string out = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (const char16_t c : text) {
        const char hi = char(c >> 8), lo = char(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

// "KT6581 Scanner.app" in a temporary folder, laid out as the module's
// bundle is.
class BundleFixture : public testing::Test {
protected:
    // Builds the bundle afresh for each test in its own temporary folder. A test that overwrites a
    // file, as the malformed Info.plist test does, therefore cannot affect another.
    void SetUp() override
    {
        // A fatal failure here stops SetUp, and gtest then skips the test body.
        ASSERT_FALSE(folder_.path().empty());
        app_ = fs::path(folder_.path()) / "KT6581 Scanner.app";
        const fs::path contents = app_ / "Contents";
        const fs::path res = contents / "Resources";
        writeFile(contents / "Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.kt6581.scanner</string>"
                  "<key>CFBundleName</key><string>KT6581 Scanner</string></dict></plist>\n");
        // The empty MacOS folder is where the main-bundle test copies the probe program.
        fs::create_directories(contents / "MacOS");
        writeFile(res / "ScannerProperties.plist", "<plist version=\"1.0\"><dict/></plist>");
        writeFile(res / "DeviceInfo.plist", "<plist version=\"1.0\"><dict/></plist>");
        writeFile(res / "KT6581 Scanner.icns", "icns");
        // An empty file inside makes KT6581_Scanner.pkg a folder, which the look-up must return
        // with a directory URL.
        writeFile(res / "KT6581_Scanner.pkg" / "Contents" / "x", "");
        writeFile(res / "Icons" / "button.png", "png");
        // English holds all three keys. KT_STR_HIGH appears only here, so the other languages must
        // fall back to it.
        writeFile(res / "en.lproj" / "Localizable.strings",
                  "/* English */\n\"KT_STR_DESCREEN\" = \"Descreen\";\n\"KT_STR_NONE\" = \"None\";\n"
                  "\"KT_STR_HIGH\" = \"High\";\n");
        writeFile(res / "en.lproj" / "Help.html", "<p>help</p>");
        // A second table, in English only, with its own value for KT_STR_NONE, to tell a named
        // table from Localizable.
        writeFile(res / "en.lproj" / "Buttons.strings", "\"KT_STR_NONE\" = \"(no button)\";\n");
        // German is written UTF-16LE and French UTF-16BE, while English and pt_BR stay UTF-8, so
        // the string tests cover each encoding.
        writeFile(res / "de.lproj" / "Localizable.strings",
                  utf16(u"/* Deutsch */\n\"KT_STR_DESCREEN\" = \"Entrastern\";\n\"KT_STR_NONE\" = \"Keine\";\n",
                        false));
        writeFile(res / "de.lproj" / "Help.html", "<p>Hilfe</p>");
        writeFile(res / "pt_BR.lproj" / "Localizable.strings", "\"KT_STR_NONE\" = \"Nenhum\";\n");
        writeFile(res / "fr.lproj" / "Localizable.strings",
                  utf16(u"\"KT_STR_DESCREEN\" = \"D\u00e9tramage\";\n", true));
    }

    // Full path of a file under Contents/Resources as a string, the form the look-ups return.
    std::string res(const std::string& relative) const { return (app_ / "Contents/Resources" / relative).string(); }

    TempFolder folder_;
    fs::path app_;
};

TEST_F(BundleFixture, IdentifierPathsAndResourceLookUp)
{
    // German is chosen before the look-ups, so Help.html, present in both de.lproj and en.lproj,
    // must come from de.lproj.
    LocaleEnvironment locale;
    locale.set("LANG", "de_DE.UTF-8");
    // The trailing slash is accepted but not kept: the bundle path compared below has none.
    const auto bundle = CFBundleCreate(app_.string() + "/");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(CFStringGetString(CFBundleGetIdentifier(bundle)), "com.example.kt6581.scanner");
    EXPECT_EQ(CFBundleGetBundlePath(bundle), app_.string());
    EXPECT_TRUE(CFStringEqualsText(CFBundleGetValueForInfoDictionaryKey(bundle, "CFBundleName"), "KT6581 Scanner"));
    EXPECT_TRUE(CFURLHasDirectoryPath(CFBundleCopyBundleURL(bundle)));

    struct Case {
        const char* name;
        const char* type;
        const char* subfolder;
        const char* found;  // relative to Resources; null: nothing
    };
    // The type may be given with or without its dot, or left empty when the name already carries
    // the extension. The last rows try to leave Resources through .. in the name or subfolder, and
    // must find nothing even where Info.plist exists there.
    const Case cases[] = {
        {"ScannerProperties", "plist", "", "ScannerProperties.plist"},
        {"DeviceInfo", ".plist", "", "DeviceInfo.plist"},
        {"KT6581 Scanner", "icns", "", "KT6581 Scanner.icns"},
        {"KT6581_Scanner", "pkg", "", "KT6581_Scanner.pkg"},
        {"ScannerProperties.plist", "", "", "ScannerProperties.plist"},
        {"button", "png", "Icons", "Icons/button.png"},
        {"Help", "html", "", "de.lproj/Help.html"},  // the user's language first
        {"Buttons", "strings", "", "en.lproj/Buttons.strings"},
        {"Settings", "plist", "", nullptr},
        {"button", "png", "", nullptr},
        {"ScannerProperties", "png", "", nullptr},
        {"", "plist", "", nullptr},
        {"Info", "plist", "..", nullptr},  // Contents/Info.plist exists, outside the resources
        {"../Info", "plist", "", nullptr},
        {"Info", "plist", "Icons/../..", nullptr},
        {"..", "", "", nullptr},
    };
    // Path and URL are asked for the same resource and must agree: both empty for a miss, and the
    // same file system path for a hit.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.subfolder) + "/" + c.name + "." + c.type);
        const auto path = CFBundleCopyResourcePath(bundle, c.name, c.type, c.subfolder);
        const auto url = CFBundleCopyResourceURL(bundle, c.name, c.type, c.subfolder);
        if (c.found == nullptr) {
            EXPECT_EQ(path, std::nullopt);
            EXPECT_EQ(url, nullptr);
            continue;
        }
        EXPECT_EQ(path, res(c.found));
        EXPECT_EQ(CFURLGetFileSystemPath(url), res(c.found));
    }
    // A resource that is a folder comes back as a directory URL; a plain file does not.
    EXPECT_TRUE(CFURLHasDirectoryPath(CFBundleCopyResourceURL(bundle, "KT6581_Scanner", "pkg")));
    EXPECT_FALSE(CFURLHasDirectoryPath(CFBundleCopyResourceURL(bundle, "DeviceInfo", "plist")));
}

TEST_F(BundleFixture, MissingBundlesAndUnreadableInfoLists)
{
    // Each refused CFBundleCreate logs one line, three in all: a path that does not exist, a file
    // rather than a folder, and a relative path.
    LogCapture log;
    EXPECT_EQ(CFBundleCreate(folder_.file("Absent.app")), nullptr);
    EXPECT_EQ(CFBundleCreate(res("ScannerProperties.plist")), nullptr);
    EXPECT_EQ(CFBundleCreate("relative.app"), nullptr);
    EXPECT_EQ(log.lines.size(), 3u);

    // A bundle whose Info.plist is malformed still opens, without an
    // identifier, and says why once.
    log.lines.clear();
    // Replaces the fixture's Info.plist with an unterminated dict. Only this test's copy changes,
    // since SetUp rebuilds the bundle.
    writeFile(app_ / "Contents" / "Info.plist", "<plist><dict><key>CFBundleIdentifier</key>");
    const auto bundle = CFBundleCreate(app_.string());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(CFBundleGetIdentifier(bundle), nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
    // Resource look-up does not depend on the Info.plist having parsed.
    EXPECT_TRUE(CFBundleCopyResourceURL(bundle, "DeviceInfo", "plist"));
}

TEST_F(BundleFixture, LocalizedStringsFollowTheUsersLanguage)
{
    // The bundle is made before any locale is set, so the language is read at each look-up, not
    // when the bundle is created.
    const auto bundle = CFBundleCreate(app_.string());
    ASSERT_TRUE(bundle);
    struct Case {
        const char* variable;
        const char* value;
        const char* key;
        const char* table;
        const char* expected;
    };
    // An empty table means Localizable, as the German rows show. A key no table holds comes back
    // unchanged, and names such as ../de or ../Localizable are not followed.
    const Case cases[] = {
        {"LANG", "de_DE.UTF-8", "KT_STR_DESCREEN", "", "Entrastern"},           // UTF-16LE table
        {"LANG", "de_CH", "KT_STR_NONE", "", "Keine"},                          // the base language
        {"LANG", "de_DE", "KT_STR_HIGH", "", "High"},                           // missing in German: English
        {"LANG", "fr_FR.UTF-8", "KT_STR_DESCREEN", "", "D\u00e9tramage"},      // UTF-16BE table
        {"LANG", "pt_BR.UTF-8", "KT_STR_NONE", "", "Nenhum"},
        {"LANG", "it_IT.UTF-8", "KT_STR_DESCREEN", "", "Descreen"},             // no Italian: English
        {"LANG", "C", "KT_STR_DESCREEN", "", "Descreen"},
        {"LANG", "../de", "KT_STR_DESCREEN", "", "Descreen"},                   // not a language name
        {"LC_ALL", "de_DE.UTF-8", "KT_STR_DESCREEN", "", "Entrastern"},
        {"LC_MESSAGES", "fr_FR", "KT_STR_DESCREEN", "", "D\u00e9tramage"},
        {"LANG", "en_US.UTF-8", "KT_STR_TEXT_ENHANCE", "", "KT_STR_TEXT_ENHANCE"},  // no table has it
        {"LANG", "en_US.UTF-8", "KT_STR_NONE", "Buttons", "(no button)"},
        {"LANG", "en_US.UTF-8", "KT_STR_NONE", "Absent", "KT_STR_NONE"},
        {"LANG", "en_US.UTF-8", "KT_STR_NONE", "../Localizable", "KT_STR_NONE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value + " " + c.key);
        // A fresh LocaleEnvironment per row clears all three variables, so only the row's variable
        // is set; the LC_MESSAGES row has no LANG behind it.
        LocaleEnvironment locale;
        locale.set(c.variable, c.value);
        EXPECT_EQ(CFStringGetString(CFBundleCopyLocalizedString(bundle, c.key, "", c.table)), c.expected);
    }
    {
        // LC_ALL wins over LANG; a value given for a missing key is answered.
        LocaleEnvironment locale;
        locale.set("LANG", "fr_FR");
        locale.set("LC_ALL", "de_DE");
        EXPECT_EQ(CFStringGetString(CFBundleCopyLocalizedString(bundle, "KT_STR_NONE", "", "")), "Keine");
        EXPECT_EQ(CFStringGetString(CFBundleCopyLocalizedString(bundle, "KT_STR_LOW", "Low", "")), "Low");
        // From de_DE the list holds the full name, its hyphen form and the base language, then en
        // and English, the fallback seen in the KT_STR_HIGH row.
        EXPECT_EQ(CFBundleCopyPreferredLanguages(), (std::vector<std::string>{"de_DE", "de-DE", "de", "en", "English"}));
    }
    // Through the main bundle, as the module asks.
    LocaleEnvironment locale;
    locale.set("LANG", "de_DE.UTF-8");
    // CFCopyLocalizedString and CFCopyLocalizedStringFromTable take no bundle argument, so this
    // bundle is made the main one for them.
    CFBundleSetMainBundle(bundle);
    EXPECT_EQ(CFStringGetString(CFCopyLocalizedString("KT_STR_DESCREEN", "the descreen feature")), "Entrastern");
    // The CFSTR form of the arguments is accepted as well; a key no table holds comes back
    // unchanged.
    EXPECT_EQ(CFStringGetString(CFCopyLocalizedString(CFSTR("KT_STR_MIDDLE"), CFSTR(""))), "KT_STR_MIDDLE");
    EXPECT_EQ(CFStringGetString(CFCopyLocalizedStringFromTable("KT_STR_NONE", "Buttons", "")), "(no button)");
    // Passing nullptr drops this bundle as the main one, which the next check confirms.
    CFBundleSetMainBundle(nullptr);
    EXPECT_NE(CFBundleGetMainBundle(), bundle);
}

TEST_F(BundleFixture, TheMainBundleIsFoundFromTheRunningExecutable)
{
    // The probe, copied into the bundle, finds it as its main bundle.
    const fs::path exe = app_ / "Contents" / "MacOS" / "KT6581 Scanner";
    // KT_CF_BUNDLE_PROBE names the built probe program. Copied under Contents/MacOS with the
    // bundle's name, it runs as that bundle's executable.
    fs::copy_file(KT_CF_BUNDLE_PROBE, exe);
    // Runs the program through the shell with LANG set to German and the other two variables
    // empty, so the label depends only on LANG. The quotes keep the space in the bundle name
    // inside one word. If popen fails the output is empty, and the comparison below fails.
    auto run = [](const std::string& program) {
        std::string command = "LANG=de_DE.UTF-8 LC_ALL= LC_MESSAGES= '" + program + "'";
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return out;
        char buffer[512];
        // fgets returns at most 511 bytes per call, so a longer line arrives in several pieces,
        // all appended.
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        pclose(pipe);
        return out;
    };
    EXPECT_EQ(run(exe.string()), "identifier=com.example.kt6581.scanner\nbundle=" + app_.string() +
                                     "\nlabel=Entrastern\nresource=" + res("ScannerProperties.plist") + "\n");

    // Outside a bundle, the program's own folder stands for its bundle.
    const std::string bare = KT_CF_BUNDLE_PROBE;
    // Run from its build folder, the probe has no Info.plist, tables or resources: identifier and
    // resource print (none), and the label is the key itself.
    EXPECT_EQ(run(bare), "identifier=(none)\nbundle=" + fs::path(bare).parent_path().string() +
                             "\nlabel=KT_STR_DESCREEN\nresource=(none)\n");
}

}  // namespace
