// The browser extension as a download: the extension folder packed into one
// zip archive, built in memory at every request, and the version its manifest
// announces. The desktop checks the package by SHA-256, so an unchanged folder
// must give the same bytes every time: entries in walk order, no times, one
// fixed deflate level. Only regular files are packed; no symbolic link inside
// the folder is followed, so a link to a data file cannot publish it. Pure
// functions over the file system; thread-safe, no locks.
#pragma once

#include <string>

#include "common/base/status.h"

namespace kelo {

// Prefix of every entry name; also the folder the archive unpacks into.
inline constexpr const char* kExtensionEntryRoot = "kelo-erp-extension/";

// The trimmed text `version` of folder/"manifest.json"; "" when folder is
// empty, the file cannot be read, it is not a JSON object, or it has no
// `version` text. Read once at start: the pairing list announces it as
// latestVersion.
std::string readExtensionVersion(const std::string& folder);

// The archive: one deflate entry per regular file under folder, named
// kExtensionEntryRoot plus its "/"-joined relative path. Folders named ".git"
// or "node_modules" (the folder itself included) are left out with their
// contents, and so are files whose name begins with "."; symbolic links and
// special files are skipped. Any folder or file that cannot be read is the
// error ("open <path>: permission denied"); nothing partial is returned.
Result<std::string> zipExtension(const std::string& folder);

}  // namespace kelo
