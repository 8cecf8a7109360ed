// A folder packed into one zip archive in memory, the same bytes every time
// for the same files: entries in sorted walk order, no times, one fixed
// deflate level. Only regular files are packed; no symbolic link inside the
// folder is followed, so a link to a private file cannot publish it.
// Thread-safe: pure functions over the file system, no locks.
#pragma once

#include <string>
#include <vector>

#include "common/base/status.h"

namespace kelo {

struct FolderZipOptions {
  // Prefix of every entry name, e.g. "name/": the folder the archive unpacks
  // into. Empty: entries at the top of the archive.
  std::string entryRoot;
  // Names of folders left out with their contents, wherever they are (the
  // packed folder itself included: the archive is then empty).
  std::vector<std::string> skippedFolders;
};

// The archive: one deflate entry per regular file under folder, named
// options.entryRoot plus its "/"-joined relative path. Files whose name begins
// with "." are left out; symbolic links and special files are skipped. Any
// folder or file that cannot be read is the error ("open <path>: permission
// denied"); nothing partial is returned. No entries: the end record alone.
Result<std::string> zipFolder(const std::string& folder, const FolderZipOptions& options);

// What the archive of folder depends on, without reading a file: the relative
// path, size, modification and change time of every file zipFolder would
// pack, in the same order. Equal signatures: the archive need not be built
// again. A folder that cannot be read is the error, as in zipFolder.
Result<std::string> folderSignature(const std::string& folder, const FolderZipOptions& options);

}  // namespace kelo
