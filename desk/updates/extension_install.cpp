/*
 * Rebuilds the desktop copy of the extension from the data folder. Under one lock,
 * installExtensionToDesktop brings the source folder up to date, removes the old copy, copies the
 * tree and reads the version back. The first failing step ends the install, and its message goes
 * out in err behind a prefix naming that step.
 */
#include "desk/updates/extension_install.h"

#include <filesystem>
#include <system_error>

#include "common/base/file_write.h"
#include "common/base/files.h"

namespace kelo::desk {
namespace {

namespace fs = std::filesystem;

// Kept byte for byte: the page shows them after "安装失败：".
constexpr const char* kNoDesktop = "无法获取桌面路径";
constexpr const char* kUnpackFailed = "解压内置插件失败：";
constexpr const char* kCleanFailed = "清理旧插件目录失败：";
constexpr const char* kCopyFailed = "复制插件失败：";

ExtensionInstallOut failedWith(std::string err) {
  ExtensionInstallOut out;
  out.err = std::move(err);
  return out;
}

Status fsError(const char* op, const fs::path& path, const std::error_code& ec) {
  return osError(op, path.string(), ec.value());
}

}  // namespace

Status copyTreePrivate(const std::string& from, const std::string& to) {
  Status st = makeDirs(to, 0700);
  if (!st.ok()) return st;
  std::error_code ec;
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
  if (ec) return fsError("list", from, ec);
  // A folder is visited before its contents, so a file's parent has been made by the time the file
  // is copied.
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fsError("list", from, ec);
    const fs::path target = fs::path(to) / fs::relative(it->path(), from, ec);
    if (ec) return fsError("relative", it->path(), ec);
    // Looks at a link itself, not its target, so a link matches neither branch below and st keeps
    // its earlier OK.
    const fs::file_status kind = it->symlink_status(ec);
    if (ec) return fsError("stat", it->path(), ec);
    if (fs::is_directory(kind)) {
      st = makeDirs(target.string(), 0700);
    } else if (fs::is_regular_file(kind)) {
      Result<std::string> bytes = readFile(it->path().string());
      // Not flushed: the copy is not whole until its last file anyway (a
      // crash means installing again), and a flush per file stalled the
      // install for minutes behind another program's writes.
      st = bytes.ok() ? replaceFile(target.string(), *bytes, ReplaceOptions{.flush = Flush::kNone}) : bytes.status();
    }
    if (!st.ok()) return st;
  }
  // A failed increment turns the iterator into the end, which stops the loop as if the walk were
  // complete; this check tells the two apart.
  if (ec) return fsError("list", from, ec);
  return Status::OK();
}

ExtensionInstallOut installExtensionToDesktop(const std::string& extensionDir, const BackendPayloads& payloads,
                                              const std::string& desktop) {
  if (desktop.empty()) return failedWith(kNoDesktop);
  // Held until return, so no other holder of this lock can change extensionDir between the unpack
  // and the copy.
  std::unique_lock<std::mutex> lock = lockExtensionDir();
  if (Status st = ensureExtensionDirLocked(extensionDir, payloads); !st.ok()) {
    return failedWith(kUnpackFailed + st.message());
  }
  const std::string copy = joinPath(desktop, kDesktopExtensionName);
  std::error_code ec;
  // Needed because copyTreePrivate adds and replaces but never deletes. A folder that does not
  // exist is no error here.
  fs::remove_all(copy, ec);
  if (ec) return failedWith(kCleanFailed + fsError("remove", copy, ec).message());
  if (Status st = copyTreePrivate(extensionDir, copy); !st.ok()) return failedWith(kCopyFailed + st.message());
  ExtensionInstallOut out;
  out.ok = true;
  out.path = copy;
  // Read from the copy, so the answer describes what landed on the desktop.
  out.version = extDiskVersion(copy);
  return out;
}

}  // namespace kelo::desk
