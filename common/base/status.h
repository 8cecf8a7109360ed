// Failures as values. Our own code never throws across a function boundary;
// exceptions of libraries are caught where they arise and become a Status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelo {

enum class Code {
  kOk = 0,
  kNotFound,    // a missing file or record; callers test for it
  kInvalid,     // bad input: a body, a flag, a value out of range
  kCorrupt,     // stored bytes that do not decode
  kIO,          // the operating system refused a file operation
  kNetwork,     // an outbound call failed at the transport level
  kTooLarge,    // a body over its cap
  kPermission,  // refused by an access rule
  kConflict,    // the record exists already / state does not allow it
  kInternal,
  kNotSaved,  // a change kept in memory whose file write failed; the next write carries it
};

// Thread-compatible value type.
class Status {
 public:
  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status OK() { return Status(); }
  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // "%w": a message in front, the kind kept so callers can still test it, and
  // this status kept as the cause.
  Status wrap(const std::string& prefix) const { return wrapAs(prefix + message_); }
  // "%w" anywhere: the whole new message is given (it holds this one's text
  // where the format puts it); kind and cause as with wrap.
  Status wrapAs(std::string message) const {
    if (ok()) return *this;
    Status s(code_, std::move(message));
    s.cause_ = std::make_shared<const Status>(*this);
    return s;
  }
  // The same status (message and cause) with another kind.
  Status recoded(Code code) const {
    Status s = *this;
    s.code_ = code;
    return s;
  }
  // The status this one wraps; null when it wraps none.
  const Status* cause() const { return cause_.get(); }
  // Whether this status or any cause down its chain has target's kind and
  // message: a shared error value stays recognisable through any wrapping.
  bool is(const Status& target) const {
    for (const Status* s = this; s != nullptr; s = s->cause()) {
      if (s->code_ == target.code_ && s->message_ == target.message_) return true;
    }
    return false;
  }

 private:
  Code code_ = Code::kOk;
  std::string message_;
  std::shared_ptr<const Status> cause_;  // immutable once set, so copies share it
};

inline Status NotFound(std::string m) { return Status(Code::kNotFound, std::move(m)); }
inline Status Invalid(std::string m) { return Status(Code::kInvalid, std::move(m)); }
inline Status IOError(std::string m) { return Status(Code::kIO, std::move(m)); }
inline Status Internal(std::string m) { return Status(Code::kInternal, std::move(m)); }

// What a store answers for a change it keeps in memory while its file could not
// be written: "<what>的修改已保留，但写入 <file> 失败，<retry>会重试：<cause>",
// retry naming when the next write comes. OK stays OK; a status that already
// says so is handed back as it is; cause() is the write's own error.
inline Status NotSaved(std::string_view what, std::string_view file, const Status& cause,
                       std::string_view retry = "下次修改时") {
  if (cause.ok() || cause.code() == Code::kNotSaved) return cause;
  return cause
      .wrapAs(std::string(what) + "的修改已保留，但写入 " + std::string(file) + " 失败，" + std::string(retry) +
              "会重试：" + cause.message())
      .recoded(Code::kNotSaved);
}

// A value or the reason there is none.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}         // NOLINT: implicit on purpose
  Result(Status status) : v_(std::move(status)) {}  // NOLINT

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace kelo
