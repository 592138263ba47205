// The Core Foundation layer: values (booleans, numbers, strings, data, dates,
// arrays, dictionaries), file URLs, property lists, bundles with their
// resources and string tables, the user's folders and the main run loop.
//
//   #include "CoreFoundation.h"
//
//   auto unit = CFDictionaryCreateMutable();
//   CFDictionarySetValue(unit, "unitDelay", CFNumberCreate(3));
//   if (auto delay = CFNumberGetUInt32(CFDictionaryGetValue(unit, "unitDelay"))) ...
//   auto props = CFDictionaryCreateWithContentsOfFile(path);   // null when unreadable
//
// See CFBase.h for the object model (shared references, live containers,
// explicit copies, null as "no value").
#pragma once

#include "CFArray.h"
#include "CFBase.h"
#include "CFBundle.h"
#include "CFData.h"
#include "CFDate.h"
#include "CFDictionary.h"
#include "CFFolders.h"
#include "CFNumber.h"
#include "CFPropertyList.h"
#include "CFRunLoop.h"
#include "CFString.h"
#include "CFStringsFile.h"
#include "CFURL.h"
