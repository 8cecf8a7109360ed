/*
 * Runs the desktop's imports: a dialog picks the source, then product rows go to the backend one
 * by one, or image files are copied into its folder. Both product imports open the file once and
 * read it twice through the same descriptor, first to check and count, then, after a seek to the
 * start, to save images and submit. submitCollected does the sending and an ImportTally gathers
 * the outcomes. A failed item is counted and the run goes on; dialog, open and read failures end
 * it.
 */
#include "desk/imports/imports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/base/collection_submit.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "desk/app/app.h"
#include "desk/backend/serverapi.h"
#include "desk/imports/image_download.h"
#include "desk/shell/loose_map.h"
#include "desk/shell/platform/shell.h"

namespace kelo::desk {

namespace {

constexpr const char* kSubmitPath = "/api/v1/collection/submit";

struct SubmitAnswer {
  bool updated = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("updated", s.updated);
  }
};

std::string homeDir() {
  const char* h = ::getenv("HOME");
  return h != nullptr ? h : "";
}

// The chosen file, "" when cancelled.
Result<std::string> chooseFile(App& app, const char* title, const char* filterName, const char* pattern) {
  Shell* sh = app.shell();
  if (sh == nullptr) return Internal(kNoWindow);
  return sh->chooseFile(title, homeDir(), {{filterName, pattern}, {"所有文件 (*.*)", "*.*"}});
}

// Deleter for a descriptor held on the heap: the unique_ptr closes it and frees the int on every
// return path of the importers.
struct FileCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};

// The chosen file opened for reading, or "读取文件失败：…": only a regular
// file is opened, and never in a way that waits (a FIFO's open waits for a
// writer, its read for ever).
Result<std::unique_ptr<int, FileCloser>> openImportFile(const std::string& path) {
  auto notFile = [&] { return IOError("读取文件失败：" + path + " 不是普通文件"); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Status(Code::kIO, "读取文件失败：" + osError("open", path, errno).message());
  if (!S_ISREG(st.st_mode)) return notFile();
  // O_NONBLOCK is needed although stat saw a regular file: a FIFO put in its place meanwhile would
  // make a plain read-only open wait. The flag is taken off again once fstat has confirmed the
  // kind.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return Status(Code::kIO, "读取文件失败：" + osError("open", path, errno).message());
  std::unique_ptr<int, FileCloser> fd(new int(raw));
  // Swapped between the look and the open.
  if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode)) return notFile();
  ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Reads the open file, retrying interrupted reads.
ReadFn fileReader(int fd, const std::string& path) {
  // The lambda holds the descriptor's number and a copy of the path but does not own the
  // descriptor, so the unique_ptr must outlive it.
  return [fd, path](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return osError("read", path, errno);
    }
  };
}

// The whole of a regular file, opened as openImportFile does.
Result<std::string> readImportFile(const std::string& path) {
  Result<std::unique_ptr<int, FileCloser>> fd = openImportFile(path);
  if (!fd.ok()) return fd.status();
  const ReadFn read = fileReader(**fd, path);
  std::string out;
  char buf[64 << 10];
  for (;;) {
    Result<size_t> got = read(buf, sizeof buf);
    if (!got.ok()) return got.status();
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

// Submits each item in turn, counting the outcomes.
void submitCounted(App& app, json::Value& item, ImportTally& tally) {
  Result<bool> updated = submitCollected(*app.backendClient(), item);
  if (!updated.ok())
    tally.fail(updated.status().message());
  else if (*updated)
    ++tally.updated;
  else
    ++tally.imported;
}

bool acceptedImage(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  // Lowers ASCII letters only, so "A1.PNG" matches ".png" whatever the locale.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

}  // namespace

Result<bool> submitCollected(BackendClient& backend, const json::Value& item) {
  Result<std::string> body = json::marshal(item);
  if (!body.ok()) return body.status();
  // The backend reads no further than its cap: the rest would be answered as
  // a parse error, not as the size it is.
  if (body->size() > kCollectionSubmitCap)
    return Invalid(fmt::format("商品 {} 的数据超过 {} MB，无法提交", mapStr(item, "name"), kCollectionSubmitCap >> 20));
  std::string answer;
  BackendClient::Exchange ex;
  ApiStatus st = backend.send("POST", kSubmitPath, &*body, answer, ex);
  if (!st.ok()) return st.error;
  SubmitAnswer decoded;
  // A success with an empty body keeps the default false, so the item counts as new.
  if (answer.empty()) return decoded.updated;
  if (Status d = json::decodeBody(answer, decoded); !d.ok())
    return backend.decodeFailed("POST", kSubmitPath, ex, answer, d).error;
  return decoded.updated;
}

Result<json::Value> importProductsFile(App& app) {
  Result<std::string> path = chooseFile(app, "选择手机端导出的采集文件", "JSON 文件 (*.json)", "*.json");
  if (!path.ok()) return path.status();
  if (trim(*path).empty()) return json::Value();
  Result<std::unique_ptr<int, FileCloser>> fd = openImportFile(*path);
  if (!fd.ok()) return fd.status();
  // The size is taken from the open descriptor, so it belongs to the file that will be read. A
  // file of exactly 536,870,912 bytes still passes.
  struct stat st {};
  if (::fstat(**fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kProductsFileCap)
    return IOError("读取文件失败：文件过大");
  // Only I/O errors get the prefix; others, such as the scanner's complaints about the content,
  // pass unchanged.
  auto readFailed = [](const Status& st) {
    return st.code() == Code::kIO ? Status(st.code(), "读取文件失败：" + st.message()) : st;
  };
  // Two passes: the first checks the whole file before anything is sent.
  const ReadFn read = fileReader(**fd, *path);
  Result<int64_t> count = scanImportItems(read);
  if (!count.ok()) return readFailed(count.status());
  // The first pass left the shared offset at the end; without the rewind the second would read
  // nothing.
  if (::lseek(**fd, 0, SEEK_SET) != 0) return readFailed(osError("seek", *path, errno));
  const std::string folder = app.currentGenDir();
  ImportTally tally;
  tally.total = *count;
  Result<int64_t> second = scanImportItems(read, [&](json::Value& item) {
    decodeItemImages(item, folder);
    submitCounted(app, item, tally);
  });
  if (!second.ok()) return readFailed(second.status());
  return tally.result();
}

Result<json::Value> importKeloExportFile(App& app) { return importKeloExportFile(app, downloadImage); }

Result<json::Value> importKeloExportFile(App& app, const ImageFetch& fetch) {
  Result<std::string> path = chooseFile(app, "选择Pelu采集库导出的 TXT 文件", "TXT 文件 (*.txt)", "*.txt");
  if (!path.ok()) return path.status();
  if (trim(*path).empty()) return json::Value();
  Result<std::unique_ptr<int, FileCloser>> fd = openImportFile(*path);
  if (!fd.ok()) return fd.status();
  const ReadFn read = fileReader(**fd, *path);
  Result<int64_t> rows = scanKeloRows(read);
  if (!rows.ok()) return rows.status();
  if (::lseek(**fd, 0, SEEK_SET) != 0) return osError("seek", *path, errno);
  // A file of blank lines scans without error and gives a count of 0, so it needs its own refusal.
  if (*rows == 0) return Invalid("文件里没有可接收的商品");

  const std::string folder = app.currentGenDir();
  ImportTally tally;
  tally.total = *rows;
  Result<int64_t> second = scanKeloRows(read, [&](json::Value& row) {
    normalizeKeloItem(row);
    // Web addresses are fetched before data URLs are saved: when a fetch fails, the row is counted
    // as failed and left unsent, and none of its data URLs has been written to the folder yet.
    if (Status st = downloadKeloImages(row, folder, fetch); !st.ok()) {
      tally.fail(st.message());
      return;
    }
    decodeItemImages(row, folder);
    submitCounted(app, row, tally);
  });
  // Rows before the break have already been submitted, so the counts travel in the error text.
  if (!second.ok())
    return Status(second.status().code(), fmt::format("读取中断（已新增 {}、更新 {}）：{}", tally.imported,
                                                      tally.updated, second.status().message()));
  return tally.result();
}

std::string importImagesDir(const App& app) { return joinPath(app.paths().serverDataDir(), "generated"); }

Result<json::Value> importImages(App& app) {
  Shell* sh = app.shell();
  if (sh == nullptr) return Internal(kNoWindow);
  Result<std::string> from = sh->chooseFolder("选择要导入的图片文件夹（内含 {商品ID}_{槽位}.png 等生成图）", homeDir());
  if (!from.ok()) return from.status();
  if (trim(*from).empty()) return json::Value();
  const std::string target = importImagesDir(app);
  if (Status st = makeDirs(target, 0700); !st.ok()) return st;

  namespace fs = std::filesystem;
  int64_t imported = 0, skipped = 0, bytes = 0;
  std::error_code ec;
  // Symbolic links are neither followed into nor copied: only what lies in the tree.
  fs::recursive_directory_iterator it(*from, fs::directory_options::skip_permission_denied, ec);
  // The error_code forms report a failed step without throwing; an error ends the loop and the
  // counts so far are returned.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kindErr;
    // is_regular_file follows a link to its target, so the second test is what drops links to
    // regular files.
    if (!it->is_regular_file(kindErr) || it->is_symlink(kindErr)) continue;
    if (!acceptedImage(it->path())) continue;
    // Only the file name is kept, so the tree is flattened: with a/7.png and b/7.png, once the
    // first one met is copied, the other counts as skipped.
    const std::string dest = joinPath(target, it->path().filename().string());
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0) {
      ++skipped;
      continue;
    }
    Result<std::string> data = readImportFile(it->path().string());
    // Files that cannot be read or written are passed over and appear in neither count.
    if (!data.ok()) continue;
    // Through a temporary file: a copy cut short never looks like one already made.
    ReplaceOptions o;
    o.temp = TempName::kUnique;
    if (!replaceFile(dest, *data, o).ok()) continue;
    ++imported;
    bytes += static_cast<int64_t>(data->size());
  }
  return json::Value{{"imported", imported}, {"skipped", skipped}, {"bytes", bytes}, {"dir", target}};
}

Status openImportDir(App& app) {
  // The folder is made first because it may not exist before the first image import.
  const std::string dir = importImagesDir(app);
  if (Status st = makeDirs(dir, 0700); !st.ok()) return st;
  Shell* sh = app.shell();
  if (sh == nullptr) return Internal(kNoWindow);
  return sh->openExternal(dir);
}

}  // namespace kelo::desk
