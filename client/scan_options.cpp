/*
 * Parses the kt6581-scan command line into ScanOptions and supplies the name, type identifier and
 * file-name extension of each document format. parseScanOptions builds a table from each option
 * spelling to a setter lambda that writes, by reference, into a field of the caller's ScanOptions.
 * It then walks the arguments, splits a value off "--name=value" or off a glued short option, and
 * hands each value to its setter. Fields the command line does not name keep their defaults, and
 * the first rejected argument stops parsing with its reason in error.
 */
#include "scan_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace ktscan {

namespace {

// Requiring a leading digit keeps strtoull from accepting whitespace or a sign ("-1" would wrap to
// a huge value). The *end check rejects trailing text such as "300dpi". Because values above max
// are refused and callers pass a max of at most 0xFFFFFFFF, the cast to uint32_t loses nothing. On
// failure out is left untouched; for example, "12" with max 3 returns false.
bool parseUnsigned(const std::string& text, uint64_t max, uint32_t& out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > max)
        return false;
    out = uint32_t(value);
    return true;
}

// strtod also accepts "inf", "nan" and negatives, which isfinite and the sign test reject. errno
// catches out-of-range text such as "1e999". Zero is allowed here, so "-l 0" is valid, while
// "25.4" yields 25.4.
bool parseMillimetres(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0)
        return false;
    out = value;
    return true;
}

}  // namespace

// Each name returned here is one that formatNamed maps back to the same format. The empty string
// is reached only for a value outside the enum.
const char* formatName(FileFormat format)
{
    switch (format) {
    case FileFormat::Tiff: return "tiff";
    case FileFormat::Png: return "png";
    case FileFormat::Jpeg: return "jpeg";
    case FileFormat::Bmp: return "bmp";
    case FileFormat::Raw: return "raw";
    }
    return "";
}

// The uniform type identifier string for each format, with an empty string for a value outside the
// enum.
const char* formatTypeIdentifier(FileFormat format)
{
    switch (format) {
    case FileFormat::Tiff: return "public.tiff";
    case FileFormat::Png: return "public.png";
    case FileFormat::Jpeg: return "public.jpeg";
    case FileFormat::Bmp: return "com.microsoft.bmp";
    case FileFormat::Raw: return "public.ica-raw-image";
    }
    return "";
}

// This differs from formatName for Jpeg ("jpg") and Raw ("ica"); formatNamed accepts both
// spellings, so a file written with this extension is recognised again.
const char* formatExtension(FileFormat format)
{
    switch (format) {
    case FileFormat::Tiff: return "tiff";
    case FileFormat::Png: return "png";
    case FileFormat::Jpeg: return "jpg";
    case FileFormat::Bmp: return "bmp";
    case FileFormat::Raw: return "ica";
    }
    return "";
}

// The name is taken by value so it can be lowercased in place. The cast to unsigned char avoids
// passing a negative char to tolower. For example, "JPG" gives Jpeg, while "" or "gif" gives
// nullopt.
std::optional<FileFormat> formatNamed(std::string name)
{
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "tiff" || name == "tif")
        return FileFormat::Tiff;
    if (name == "png")
        return FileFormat::Png;
    if (name == "jpeg" || name == "jpg")
        return FileFormat::Jpeg;
    if (name == "bmp")
        return FileFormat::Bmp;
    if (name == "raw" || name == "ica")
        return FileFormat::Raw;
    return std::nullopt;
}

// A value outside the enum falls back to 2, the same as Color.
uint32_t pixelTypeOf(ColourMode mode)
{
    switch (mode) {
    case ColourMode::Lineart: return 0;
    case ColourMode::Gray: return 1;
    case ColourMode::Color: return 2;
    }
    return 2;
}

std::string scanUsage()
{
    return "usage: kt6581-scan [options]\n"
           "  -L, --list-devices        list the scanners of the module and quit\n"
           "  -A, --all-options         print every capability and vendor feature with its values\n"
           "  -d, --device-name DEVICE  the scanner to use: its name or object id (default: the first)\n"
           "      --module NAME|PATH    the device module: its name, executable or bundle\n"
           "                            (default \"KT6581 Scanner\"; started when not running)\n"
           "      --resolution DPI      resolution in dots per inch (default 300)\n"
           "      --mode Color|Gray|Lineart   (default Color)\n"
           "      --depth 1|8           bits per sample (default 8; 1 for Lineart)\n"
           "  -l MM, -t MM              top-left corner of the scan window in millimetres (default 0)\n"
           "  -x MM, -y MM              width and height of the window (default: to the edge of the glass)\n"
           "      --format tiff|png|jpeg|bmp|raw   the document's format (default: the one that -o's\n"
           "                                       file-name extension names, else tiff)\n"
           "  -o, --output-file FILE|FOLDER        where the document goes (default: standard output);\n"
           "                                       FOLDER/ is created when it does not exist;\n"
           "                                       - and /dev/stdout are standard output\n"
           "  -p, --progress            a progress bar per band on standard error\n"
           "      --descreen            the descreen step\n"
           "      --unsharp 0-3         the unsharp mask: none, low, middle, high (default 0)\n"
           "      --text-enhance        the text-enhancement step\n"
           "                            (the three finishing steps apply up to 1200 dpi)\n"
           "      --invert              the inverted overview\n"
           "      --progress-mode nodata|data|scandata\n"
           "                            nodata: the module writes the document (default);\n"
           "                            data, scandata: the bands' pixels come to this program\n"
           "      --band-size BYTES     the largest band (default 524288)\n"
           "  -h, --help                this text\n";
}

bool parseScanOptions(const std::vector<std::string>& args, ScanOptions& o, std::string& error)
{
    using Setter = std::function<bool(const std::string&)>;
    // The setter ignores its argument, and the assignment expression yields true, so a flag never
    // fails. Each setter holds a reference into o, so the setters must not outlive this call; they
    // live only in specs.
    auto flag = [](bool& target) { return [&target](const std::string&) { return target = true; }; };
    auto mm = [](double& target) { return [&target](const std::string& v) { return parseMillimetres(v, target); }; };
    // Unlike left and top, a width or height must be greater than zero, so "-x0" is rejected.
    auto optionalMm = [](std::optional<double>& target) {
        return [&target](const std::string& v) {
            double value = 0;
            if (!parseMillimetres(v, value) || value <= 0)
                return false;
            target = value;
            return true;
        };
    };
    // takesValue decides whether the loop looks for a value, either glued or as the next argument.
    struct Spec {
        bool takesValue;
        Setter set;
    };
    // The map is keyed on exact spellings; the loop also looks up a two-character prefix here to
    // find glued short options.
    const std::map<std::string, Spec> specs = {
        {"-L", {false, flag(o.listDevices)}},
        {"--list-devices", {false, flag(o.listDevices)}},
        {"-A", {false, flag(o.allOptions)}},
        {"--all-options", {false, flag(o.allOptions)}},
        {"-h", {false, flag(o.help)}},
        {"--help", {false, flag(o.help)}},
        {"-d", {true, [&](const std::string& v) { o.device = v; return !v.empty(); }}},
        {"--device-name", {true, [&](const std::string& v) { o.device = v; return !v.empty(); }}},
        {"--module", {true, [&](const std::string& v) { o.module = v; return !v.empty(); }}},
        {"--resolution",
         {true, [&](const std::string& v) { return parseUnsigned(v, 100000, o.resolution) && o.resolution > 0; }}},
        {"--mode", {true, [&](const std::string& v) {
             // Only the capitalised or all-lowercase spelling is accepted, so "GRAY" is a bad
             // value.
             if (v == "Color" || v == "color") o.mode = ColourMode::Color;
             else if (v == "Gray" || v == "gray") o.mode = ColourMode::Gray;
             else if (v == "Lineart" || v == "lineart") o.mode = ColourMode::Lineart;
             else return false;
             return true;
         }}},
        {"--depth", {true, [&](const std::string& v) {
             // Any depth from 1 to 64 passes here; the setter does not limit it to 1 or 8.
             uint32_t d = 0;
             if (!parseUnsigned(v, 64, d) || d == 0)
                 return false;
             o.depth = d;
             return true;
         }}},
        {"-l", {true, mm(o.left)}},
        {"-t", {true, mm(o.top)}},
        {"-x", {true, optionalMm(o.width)}},
        {"-y", {true, optionalMm(o.height)}},
        {"--format", {true, [&](const std::string& v) {
             o.format = formatNamed(v);
             return o.format.has_value();
         }}},
        {"-o", {true, [&](const std::string& v) { o.output = v; return !v.empty(); }}},
        {"--output-file", {true, [&](const std::string& v) { o.output = v; return !v.empty(); }}},
        {"-p", {false, flag(o.progress)}},
        {"--progress", {false, flag(o.progress)}},
        {"--descreen", {false, flag(o.descreen)}},
        {"--unsharp", {true, [&](const std::string& v) { return parseUnsigned(v, 3, o.unsharp); }}},
        {"--text-enhance", {false, flag(o.textEnhance)}},
        {"--invert", {false, flag(o.invert)}},
        {"--progress-mode", {true, [&](const std::string& v) {
             if (v == "nodata") o.progressMode = ProgressMode::NoData;
             else if (v == "data") o.progressMode = ProgressMode::Data;
             else if (v == "scandata") o.progressMode = ProgressMode::ScanData;
             else return false;
             return true;
         }}},
        {"--band-size",
         {true, [&](const std::string& v) { return parseUnsigned(v, 0xFFFFFFFFu, o.bandSize) && o.bandSize > 0; }}},
    };

    // The loop starts at 1 to skip argv[0]. A repeated value option overwrites the earlier one.
    for (size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // The text is split at the first '=', so "--resolution=300" becomes the name
        // "--resolution" with the value "300". A bare "--" is not in specs and is reported as
        // unknown.
        if (name.rfind("--", 0) == 0) {
            if (const auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
        } else if (name.size() > 2 && name[0] == '-' && specs.count(name.substr(0, 2)) &&
                   specs.at(name.substr(0, 2)).takesValue) {
            // "-x210" becomes "-x" with "210". "-Lp" is not split because "-L" takes no value, so
            // the whole text "-Lp" is looked up and rejected as unknown.
            value = name.substr(2);
            name.resize(2);
        }
        const auto it = specs.find(name);
        if (it == specs.end()) {
            // The message quotes the whole original argument, not the stripped name.
            error = "unknown option " + args[i];
            return false;
        }
        const Spec& spec = it->second;
        if (!spec.takesValue) {
            if (value) {
                error = "the option " + name + " takes no value";
                return false;
            }
            // The empty string passed here is ignored by the flag setters.
            spec.set("");
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                error = "the option " + name + " needs a value";
                return false;
            }
            // The next argument is taken even if it starts with '-', so "-o -p" sets output to
            // "-p".
            value = args[++i];
        }
        if (!spec.set(*value)) {
            error = "bad value \"" + *value + "\" for " + name;
            return false;
        }
    }
    // This check runs after all arguments are read, so the order of -L and -A on the command line
    // does not matter. help is not checked against either.
    if (o.listDevices && o.allOptions) {
        error = "-L and -A cannot be combined";
        return false;
    }
    return true;
}

}  // namespace ktscan
