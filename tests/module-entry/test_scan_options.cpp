// kt6581-scan's command line.
#include "scan_options.h"

#include <gtest/gtest.h>

namespace {

using namespace ktscan;

// Prepends the program name so the list looks like a full argv, runs parseScanOptions, and copies
// its reason out only when the caller passes somewhere to put it. The return value is the parser's
// own success flag.
bool parse(std::vector<std::string> args, ScanOptions& o, std::string* error = nullptr)
{
    args.insert(args.begin(), "kt6581-scan");
    std::string why;
    const bool ok = parseScanOptions(args, o, why);
    if (error)
        *error = why;
    return ok;
}

TEST(ScanOptions, ScanimageStyleOptionsSetTheScan)
{
    ScanOptions o;
    // The options use three spellings: a value in the next argument ("-l 10"), a value attached to
    // a short option ("-t5.5"), and a value after "=" on a long option ("--mode=Gray",
    // "--band-size=4096"). Each spelling must set its field.
    ASSERT_TRUE(parse({"--resolution", "600", "--mode=Gray", "-l", "10", "-t5.5", "-x", "50", "-y", "40", "--format",
                       "png", "-o", "out/", "-p", "--descreen", "--unsharp", "2", "--text-enhance", "--invert",
                       "--progress-mode", "scandata", "--band-size=4096", "-d", "KT6581", "--module", "x/y.app"},
                      o));
    EXPECT_EQ(o.resolution, 600u);
    EXPECT_EQ(o.mode, ColourMode::Gray);
    // Gray with no depth given comes out at 8 bits through effectiveDepth().
    EXPECT_EQ(o.effectiveDepth(), 8u);
    EXPECT_DOUBLE_EQ(o.left, 10);
    EXPECT_DOUBLE_EQ(o.top, 5.5);
    EXPECT_EQ(o.width, 50);
    EXPECT_EQ(o.height, 40);
    EXPECT_EQ(o.format, FileFormat::Png);
    EXPECT_EQ(o.output, "out/");
    EXPECT_TRUE(o.progress && o.descreen && o.textEnhance && o.invert);
    EXPECT_EQ(o.unsharp, 2u);
    EXPECT_EQ(o.progressMode, ProgressMode::ScanData);
    EXPECT_EQ(o.bandSize, 4096u);
    EXPECT_EQ(o.device, "KT6581");
    EXPECT_EQ(o.module, "x/y.app");

    // A fresh ScanOptions parsed with only a mode shows the defaults that the other options leave
    // in place.
    ScanOptions defaults;
    ASSERT_TRUE(parse({"--mode", "Lineart"}, defaults));
    EXPECT_EQ(defaults.effectiveDepth(), 1u) << "line art is one bit unless told otherwise";
    // format and width are tested as false, so both stay unset when no option names them.
    EXPECT_FALSE(defaults.format) << "none given: the file name's, else TIFF";
    EXPECT_EQ(defaults.progressMode, ProgressMode::NoData);
    EXPECT_FALSE(defaults.width);
}

// The formats that --format values and file-name extensions name.
TEST(ScanOptions, FormatNames)
{
    // Names match without regard to case ("TIF", "Jpeg"). "jpg" and "ica" are accepted as other
    // names, and an unknown, empty or suffixed name gives nullopt.
    const std::pair<const char*, std::optional<FileFormat>> cases[] = {
        {"tiff", FileFormat::Tiff}, {"TIF", FileFormat::Tiff}, {"png", FileFormat::Png}, {"Jpeg", FileFormat::Jpeg},
        {"jpg", FileFormat::Jpeg},  {"bmp", FileFormat::Bmp},  {"raw", FileFormat::Raw}, {"ica", FileFormat::Raw},
        {"gif", std::nullopt},      {"", std::nullopt},         {"tiff2", std::nullopt},
    };
    for (const auto& [name, format] : cases)
        EXPECT_EQ(formatNamed(name), format) << name;
}

TEST(ScanOptions, BadCommandLinesAreRefusedWithTheReason)
{
    // Each case pairs a command line with a phrase that must appear in the reason. "-300", "0",
    // "nan" and the oversized band size show that values are range-checked after they parse.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--resolution"}, "needs a value"},
        {{"--resolution", "abc"}, "bad value"},
        {{"--resolution", "-300"}, "bad value"},
        {{"--mode", "Sepia"}, "bad value"},
        {{"--format", "gif"}, "bad value"},
        {{"--unsharp", "4"}, "bad value"},
        {{"-x", "0"}, "bad value"},
        {{"-l", "-1"}, "bad value"},
        {{"-l", "nan"}, "bad value"},
        {{"--band-size", "0"}, "bad value"},
        {{"--band-size", "99999999999"}, "bad value"},
        {{"--progress=yes"}, "takes no value"},
        {{"--frobnicate"}, "unknown option"},
        {{"-L", "-A"}, "cannot be combined"},
    };
    for (const auto& [args, reason] : cases) {
        ScanOptions o;
        std::string error;
        EXPECT_FALSE(parse(args, o, &error)) << args[0];
        // A substring search, so the reason may carry more words around the key phrase.
        EXPECT_NE(error.find(reason), std::string::npos) << args[0] << ": " << error;
    }
}

}  // namespace
