// A document's resolution as the codec library's own reader finds it in the
// format's own tags: TIFF XResolution, YResolution and ResolutionUnit
// (libtiff), PNG pHYs (libpng), the JFIF density of JPEG (libjpeg). The
// project's image I/O takes no part in it.
#pragma once

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdio>
#include <optional>
#include <string>

struct DocumentResolution {
    double xDpi = 0, yDpi = 0;  // in dots per inch
    std::string unit;           // the unit the file states: "inch", "centimetre" or "metre"
};

namespace document_resolution_detail {

inline std::optional<DocumentResolution> tiff(const std::string& path)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr)
        return std::nullopt;
    float x = 0, y = 0;
    uint16_t unit = 0;
    std::optional<DocumentResolution> out;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1 && TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1 &&
        TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit) == 1) {
        if (unit == RESUNIT_INCH)
            out = DocumentResolution{x, y, "inch"};
        else if (unit == RESUNIT_CENTIMETER)
            out = DocumentResolution{x * 2.54, y * 2.54, "centimetre"};
    }
    TIFFClose(tif);
    return out;
}

inline bool readPngPhys(std::FILE* file, png_uint_32& x, png_uint_32& y, int& unit)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const bool found = png_get_pHYs(png, info, &x, &y, &unit) != 0;
    png_destroy_read_struct(&png, &info, nullptr);
    return found;
}

inline std::optional<DocumentResolution> png(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::nullopt;
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    const bool found = readPngPhys(file, x, y, unit);
    std::fclose(file);
    if (!found || unit != PNG_RESOLUTION_METER)
        return std::nullopt;
    return DocumentResolution{x * 0.0254, y * 0.0254, "metre"};
}

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

extern "C" inline void documentResolutionJpegErrorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

inline bool readJfifDensity(std::FILE* file, unsigned& x, unsigned& y, int& unit)
{
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = documentResolutionJpegErrorExit;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    const bool found = info.saw_JFIF_marker != 0;
    x = info.X_density;
    y = info.Y_density;
    unit = info.density_unit;
    jpeg_destroy_decompress(&info);
    return found;
}

inline std::optional<DocumentResolution> jpeg(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::nullopt;
    unsigned x = 0, y = 0;
    int unit = 0;
    const bool found = readJfifDensity(file, x, y, unit);
    std::fclose(file);
    if (!found)
        return std::nullopt;
    if (unit == 1)
        return DocumentResolution{double(x), double(y), "inch"};
    if (unit == 2)
        return DocumentResolution{x * 2.54, y * 2.54, "centimetre"};
    return std::nullopt;  // an aspect ratio only
}

}  // namespace document_resolution_detail

// The resolution of a TIFF, PNG or JPEG document (by its extension); nothing
// when the file states none in a unit of length.
inline std::optional<DocumentResolution> documentResolution(const std::string& path)
{
    const std::string extension = path.substr(path.rfind('.') + 1);
    if (extension == "tiff" || extension == "tif")
        return document_resolution_detail::tiff(path);
    if (extension == "png")
        return document_resolution_detail::png(path);
    if (extension == "jpg" || extension == "jpeg")
        return document_resolution_detail::jpeg(path);
    return std::nullopt;
}
