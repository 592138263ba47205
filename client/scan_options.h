// The command line of kt6581-scan, after scanimage's conventions:
//
//   kt6581-scan [-L | -A] [-d DEVICE] [--module NAME|PATH]
//               [--resolution DPI] [--mode Color|Gray|Lineart] [--depth 1|8]
//               [-l MM] [-t MM] [-x MM] [-y MM]
//               [--format tiff|png|jpeg|bmp|raw] [-o FILE|FOLDER] [-p]
//               [--descreen] [--unsharp 0-3] [--text-enhance] [--invert]
//               [--progress-mode nodata|data|scandata] [--band-size BYTES]
//
// Long options take their value as the next argument or after '='
// ("--resolution=300"); short ones as the next argument or glued on
// ("-x210").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ktscan {

enum class ColourMode { Color, Gray, Lineart };
enum class FileFormat { Tiff, Png, Jpeg, Bmp, Raw };
// How bands travel: the module writes the document (nodata), or the bands'
// pixels come to the client as image data (data) or with band information
// (scandata) and the client writes the document.
enum class ProgressMode { NoData, Data, ScanData };

struct ScanOptions {
    bool listDevices = false;   // -L
    bool allOptions = false;    // -A
    bool help = false;          // -h, --help
    std::string device;         // -d: a device's name or object id; "" the first
    std::string module = "KT6581 Scanner";  // --module: a module name, its executable or its bundle

    uint32_t resolution = 300;
    ColourMode mode = ColourMode::Color;
    std::optional<uint32_t> depth;  // none: 8, or 1 for Lineart
    // The scan window in millimetres from the top-left corner of the glass;
    // none: to the edge of the scan area.
    double left = 0, top = 0;
    std::optional<double> width, height;

    // --format; none: the format that -o's file-name extension names, else
    // TIFF.
    std::optional<FileFormat> format;
    std::string output;  // -o: a file or a folder; "" standard output
    bool progress = false;

    bool descreen = false;
    uint32_t unsharp = 0;
    bool textEnhance = false;
    bool invert = false;

    ProgressMode progressMode = ProgressMode::NoData;
    uint32_t bandSize = 524288;

    uint32_t effectiveDepth() const { return depth ? *depth : (mode == ColourMode::Lineart ? 1u : 8u); }
};

// Parses the arguments (argv[0] is the program). False, with the reason in
// error, for anything it does not accept.
bool parseScanOptions(const std::vector<std::string>& args, ScanOptions& options, std::string& error);

// The usage text.
std::string scanUsage();

// Names and conversions shared with the client.
const char* formatName(FileFormat format);
// The type identifier and the file-name extension of a format.
const char* formatTypeIdentifier(FileFormat format);
const char* formatExtension(FileFormat format);
// The format that a --format value or a file-name extension (without its
// dot, in any case) names: tiff, tif, png, jpeg, jpg, bmp, raw, ica.
std::optional<FileFormat> formatNamed(std::string name);
// The TWAIN pixel type of a mode (0 black and white, 1 gray, 2 RGB).
uint32_t pixelTypeOf(ColourMode mode);

}  // namespace ktscan
