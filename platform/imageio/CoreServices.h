// Type identifiers and their file-name extensions.
#pragma once

#include "CoreFoundation.h"

#define kUTTypeTIFF CFSTR("public.tiff")
#define kUTTypeJPEG CFSTR("public.jpeg")
#define kUTTypePNG CFSTR("public.png")
#define kUTTypeBMP CFSTR("com.microsoft.bmp")
#define kUTTagClassFilenameExtension CFSTR("public.filename-extension")

// The preferred tag of a type identifier in a tag class: for
// kUTTagClassFilenameExtension, the file-name extension without its dot
// ("tiff" for "public.tiff"). Nothing for a type this system does not know
// or another tag class.
CFStringRef UTTypeCopyPreferredTagWithClass(const CFStringRef& typeIdentifier, const CFStringRef& tagClass);
