#include "common/base/journal.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/base/files.h"
#include "common/base/log.h"

namespace kelo {
namespace {

constexpr size_t kCrcDigits = 8;

std::string crcHex(std::string_view value) {
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(value.data()), static_cast<uInt>(value.size()));
  static const char kHex[] = "0123456789abcdef";
  std::string out(kCrcDigits, '0');
  for (size_t i = 0; i < kCrcDigits; ++i) out[kCrcDigits - 1 - i] = kHex[(crc >> (4 * i)) & 0xf];
  return out;
}

// The bytes of path from `offset` to its end.
Result<std::string> readFrom(const std::string& path, uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status st = osError("read", path, errno);
      ::close(fd);
      return st;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string journalLine(std::string_view value) {
  std::string line = crcHex(value);
  line.reserve(kCrcDigits + 2 + value.size());
  line += ' ';
  line += value;
  line += '\n';
  return line;
}

Journal::Journal(std::string path, std::unique_ptr<AppendFile> file)
    : path_(std::move(path)), file_(std::move(file)), size_(file_->size()) {}

Result<std::unique_ptr<Journal>> Journal::open(const std::string& path, const Apply& apply) {
  Result<std::string> bytes = readFile(path);
  if (!bytes.ok() && bytes.status().code() != Code::kNotFound) return bytes.status();
  std::string_view text = bytes.ok() ? std::string_view(*bytes) : std::string_view();
  size_t good = 0;
  size_t lineNo = 0;
  while (good < text.size()) {
    ++lineNo;
    size_t end = text.find('\n', good);
    std::string_view line = text.substr(good, end == std::string_view::npos ? std::string_view::npos : end - good);
    std::string why;
    if (end == std::string_view::npos) {
      why = "行不完整";
    } else if (line.size() < kCrcDigits + 1 || line[kCrcDigits] != ' ' ||
               crcHex(line.substr(kCrcDigits + 1)) != line.substr(0, kCrcDigits)) {
      why = "校验和不符";
    } else if (Status st = apply(line.substr(kCrcDigits + 1)); !st.ok()) {
      why = st.message();
    }
    if (!why.empty()) {
      logf("【数据损坏】{} 第 {} 行：{}，此行及其后的 {} 字节已截去", path, lineNo, why, text.size() - good);
      break;
    }
    good = end + 1;
  }
  Result<std::unique_ptr<AppendFile>> file = AppendFile::open(path);
  if (!file.ok()) return file.status();
  if ((*file)->size() != good)
    if (Status st = (*file)->truncate(good); !st.ok()) return st;
  return std::unique_ptr<Journal>(new Journal(path, std::move(*file)));
}

uint64_t Journal::append(Encode encode) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.push_back({++appended_, std::move(encode)});
  return appended_;
}

uint64_t Journal::appended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return appended_;
}

uint64_t Journal::unsynced() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failedUpTo_ > synced_ ? failedUpTo_ : 0;
}

uint64_t Journal::bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

uint64_t Journal::groups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return groups_;
}

Status Journal::writeGroup(const std::vector<Pending>& group, std::vector<uint64_t>& ends) {
  if (!file_) {
    // A restart renamed the new file in but could not open it: appending to
    // the old one would write into a removed file.
    Result<std::unique_ptr<AppendFile>> f = AppendFile::open(path_);
    if (!f.ok()) return f.status();
    file_ = std::move(*f);
  }
  std::string buf;
  const uint64_t start = file_->size();
  for (const Pending& p : group) {
    Result<std::string> value = p.encode();
    if (!value.ok()) return value.status();
    buf += journalLine(*value);
    ends.push_back(start + buf.size());
  }
  return file_->append(buf);
}

Status Journal::wait(uint64_t seq) {
  std::unique_lock<std::mutex> lock(mu_);
  seq = std::min(seq, appended_);
  const uint64_t failuresBefore = failures_;
  for (;;) {
    if (synced_ >= seq) return Status::OK();
    if (failures_ != failuresBefore && failedUpTo_ >= seq) return failure_;
    if (writing_) {
      changed_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Pending> group(pending_.begin(), pending_.end());
    lock.unlock();
    std::vector<uint64_t> ends;
    ends.reserve(group.size());
    Status st = writeGroup(group, ends);
    lock.lock();
    writing_ = false;
    if (st.ok()) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(group.size()));
      if (!group.empty()) synced_ = group.back().seq;
      ++groups_;
      if (!markOffset_ && !group.empty() && markSeq_ >= group.front().seq && markSeq_ <= group.back().seq)
        markOffset_ = ends[markSeq_ - group.front().seq];
      size_ = file_->size();
    } else {
      ++failures_;
      failedUpTo_ = group.back().seq;
      failure_ = st;
    }
    changed_.notify_all();
  }
}

uint64_t Journal::mark() {
  std::lock_guard<std::mutex> lock(mu_);
  markSeq_ = appended_;
  markOffset_.reset();
  // Nothing after the mark exists yet, so when everything is on disk the mark
  // is the end of the file.
  if (synced_ == appended_ && !writing_) markOffset_ = size_;
  return markSeq_;
}

Status Journal::restartAfter(uint64_t mark) {
  if (Status st = wait(mark); !st.ok()) return st;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return !writing_; });
  if (markSeq_ != mark || !markOffset_) return Internal("journal mark lost: " + path_);
  writing_ = true;
  const uint64_t from = *markOffset_;
  markOffset_.reset();
  lock.unlock();

  Status st;
  Result<std::string> tail = readFrom(path_, from);
  if (!tail.ok()) st = tail.status();
  std::unique_ptr<AppendFile> reopened;
  if (st.ok()) {
    ReplaceOptions o;
    o.flush = Flush::kRequired;
    o.logFailures = true;
    st = replaceFile(path_, *tail, o);
  }
  if (st.ok()) {
    Result<std::unique_ptr<AppendFile>> f = AppendFile::open(path_);
    file_.reset();
    if (f.ok())
      file_ = std::move(*f);
    else
      st = f.status();
  }

  lock.lock();
  writing_ = false;
  if (file_) size_ = file_->size();
  changed_.notify_all();
  return st;
}

}  // namespace kelo
