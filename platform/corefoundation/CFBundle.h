#pragma once
// The main bundle, reduced to what the process needs: its localised strings. The string
// table is empty unless translations are installed, so a key is its own English text.

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFString.h"

struct __CFBundle;
using CFBundleRef = __CFBundle*;

CFTypeID CFBundleGetTypeID();
CFBundleRef CFBundleGetMainBundle();
// The translation of key in tableName (null = the default table), else value (when not
// null and not empty), else key. The caller releases the result.
CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value, CFStringRef tableName);

#define CFCopyLocalizedString(key, comment) CFBundleCopyLocalizedString(CFBundleGetMainBundle(), (key), (key), nullptr)

namespace kw::cf {
// Installs (value non-null) or removes a translation in the main bundle's default table.
void SetLocalizedString(CFStringRef key, CFStringRef value);
}  // namespace kw::cf
