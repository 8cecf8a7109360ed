#include "common/base/journal.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/base/files.h"
#include "common/base/log.h"

namespace kelo {
namespace {

constexpr size_t kCrcDigits = 8;

// zlib's CRC-32; libdeflate's reads it several times faster, and an edit's
// line is two records long.
std::string crcHex(std::string_view value) {
  const uint32_t crc = libdeflate_crc32(0, value.data(), value.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out(kCrcDigits, '0');
  for (size_t i = 0; i < kCrcDigits; ++i) out[kCrcDigits - 1 - i] = kHex[(crc >> (4 * i)) & 0xf];
  return out;
}

// A restart copies the entries after the mark while leaders go on appending,
// round after round, and holds them off only for the last few: what they
// appended during the round before, once that is this small or after this
// many rounds.
constexpr uint64_t kSmallTail = uint64_t{256} << 10;
constexpr int kCopyRounds = 4;
// The copy's stretches handed to the disk as they are written, so the final
// flush under the hold is short (ReplaceOptions::writeBehind); small, since
// an append's flush arriving during one waits for it.
constexpr uint64_t kCopyWriteBehind = uint64_t{512} << 10;

// Hands the bytes [from, to) of fd to sink in pieces.
Status copyRange(int fd, const std::string& path, uint64_t from, uint64_t to, const ChunkSink& sink) {
  std::string buf(1 << 20, '\0');
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - from));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", path, errno);
    if (n == 0) return osError("read", path, EIO);  // shorter than written: never expected
    if (Status st = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !st.ok()) return st;
    from += static_cast<uint64_t>(n);
  }
  return Status::OK();
}

// Appends "<crc> <value>\n" to out with the value encoded in place: the
// checksum's digits are filled in once the value is there. On failure out is
// left as it was.
Status appendJournalLine(std::string& out, const Journal::Encode& encode) {
  const size_t start = out.size();
  out.append(kCrcDigits + 1, ' ');
  if (Status st = encode(out); !st.ok()) {
    out.resize(start);
    return st;
  }
  std::string_view value(out.data() + start + kCrcDigits + 1, out.size() - start - kCrcDigits - 1);
  const std::string crc = crcHex(value);
  out.replace(start, kCrcDigits, crc);
  out += '\n';
  return Status::OK();
}

}  // namespace

std::string journalLine(std::string_view value) {
  std::string line;
  appendJournalLine(line, [&](std::string& out) {
    out += value;
    return Status::OK();
  });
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
    if (Status st = appendJournalLine(buf, p.encode); !st.ok()) return st;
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
  uint64_t from = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return !writing_; });
    if (markSeq_ != mark || !markOffset_) return Internal("journal mark lost: " + path_);
    from = *markOffset_;
    markOffset_.reset();
  }
  // Every byte below size_ is a whole entry on disk that no later write
  // changes (a failed append is cut back to it), so it is read while
  // leaders append after it; they are held off (writing_) only for the last
  // round, the flush, the rename and the reopening.
  bool holding = false;
  ReplaceOptions o;
  o.flush = Flush::kRequired;
  o.logFailures = true;
  o.writeBehind = kCopyWriteBehind;
  Status st = replaceFileStreamed(
      path_,
      [&](const ChunkSink& sink) -> Status {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return osError("open", path_, errno);
        Status copied;
        for (int round = 1; copied.ok() && !holding; ++round) {
          uint64_t to = 0;
          {
            std::unique_lock<std::mutex> lock(mu_);
            if (round == kCopyRounds || size_ - from <= kSmallTail) {
              changed_.wait(lock, [&] { return !writing_; });
              writing_ = true;
              holding = true;
            }
            to = size_;
          }
          copied = copyRange(fd, path_, from, to, sink);
          from = to;
        }
        ::close(fd);
        return copied;
      },
      o);
  // The old file's blocks are freed when its last descriptor closes: after
  // the hold.
  std::unique_ptr<AppendFile> old;
  if (st.ok()) {
    Result<std::unique_ptr<AppendFile>> f = AppendFile::open(path_);
    old = std::move(file_);
    if (f.ok())
      file_ = std::move(*f);
    else
      st = f.status();
  }
  if (holding) {
    std::lock_guard<std::mutex> lock(mu_);
    writing_ = false;
    if (file_) size_ = file_->size();
    changed_.notify_all();
  }
  // Freed a few stretches at a time: a large file's blocks freed at once
  // hold the disk for the edits that now append.
  if (old) old->cutAway(4 * kCopyWriteBehind);
  old.reset();
  return st;
}

}  // namespace kelo
