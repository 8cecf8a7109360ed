// DESIGN: everything here runs on the one thread that owns the connection (see
// server.cpp). The socket is non-blocking and every read or write waits in
// poll() with a time-out: the header as a whole by a deadline, the wait for the
// next request by the idle time-out, each piece of a body and of an answer by
// a stall time-out, so only a client that stops moving is cut.
// HttpServer::shutdown(), and the server making room for a new connection,
// wake a waiting thread by shutting the socket down from their own thread,
// which the kernel allows on a descriptor another thread is using.
#include "common/http/connection.h"

// Beast 1.74's parser trips -Wmaybe-uninitialized on a boost::optional once
// inlined with optimisation; the value is set before it is read.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#pragma GCC diagnostic pop
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/base/log.h"

namespace kelo::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 256u << 10;  // largest piece of a body read at once
constexpr size_t kFirstChunk = 16u << 10;  // first piece when the length is unknown
constexpr size_t kLingerBytes = 1u << 20;  // input thrown away after our FIN
// After our FIN the client has this long to stop sending: enough to read our
// answer on a slow link, short enough not to hold a thread for a client that
// never stops.
constexpr std::chrono::milliseconds kLingerTimeout{3000};
constexpr std::string_view kTooLarge = R"({"error":"请求体过大"})";
constexpr std::string_view kNoRoom = R"({"error":"服务器连接数已满，请稍后重试"})";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Beast's string_view may be Boost's; ours is the standard one.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

// True when the comma-separated list holds the token, in any case.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
  }
  return false;
}

std::optional<uint64_t> parseLength(std::string_view v) {
  uint64_t n = 0;
  if (v.empty()) return std::nullopt;
  auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (err != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// A field line must stay one line whatever a handler put into it.
void appendFieldText(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

void appendStatusLine(std::string& out, unsigned version, int status) {
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = statusText(status);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
}

bool isParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
}

// Beast refuses every version but 1.x; a well-formed request line of a later
// major version deserves 505 rather than 400.
bool newerVersion(const beast::flat_buffer& in) {
  std::string_view data(static_cast<const char*>(in.data().data()), in.size());
  std::string_view line = data.substr(0, data.find("\r\n"));
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 9);
  return v.substr(0, 6) == " HTTP/" && v[6] >= '2' && v[6] <= '9' && v[7] == '.' && v[8] >= '0' && v[8] <= '9';
}

// The non-blocking socket as the synchronous stream Beast and asio::write
// expect, each wait bounded. Reads wait until a deadline or, in stall mode, at
// most the stall time for each piece. Writes wait while the client takes
// nothing for writeStall: the kernel wakes a writer only once a good part of
// the send buffer is free, so progress is read from the send queue instead.
// A wait that runs out fails with timed_out. Thread-compatible.
class TimedSocket {
 public:
  TimedSocket(tcp::socket& s, std::chrono::milliseconds writeStall) : sock_(s), writeStall_(writeStall) {}

  void readBy(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    readStall_ = {};
  }
  void readWithStall(std::chrono::milliseconds stall) { readStall_ = stall; }

  // True when bytes (or the end) can be read before the deadline.
  bool waitReadable(SteadyClock::time_point deadline) {
    error_code ec;
    return wait(POLLIN, deadline, ec);
  }

  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    while (true) {
      size_t n = sock_.read_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      auto until = readStall_.count() > 0 ? SteadyClock::now() + readStall_ : deadline_;
      if (!wait(POLLIN, until, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& b, error_code& ec) {
    while (true) {
      size_t n = sock_.write_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!waitWritable(ec)) return 0;
    }
  }

 private:
  // Bytes sent and not yet acknowledged by the client, or -1.
  int sendQueue() const {
    int n = 0;
    return ::ioctl(sock_.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
  }

  bool waitWritable(error_code& ec) {
    // Often enough to see progress well before the stall time ends.
    const auto check = std::clamp<std::chrono::milliseconds>(writeStall_ / 4, std::chrono::milliseconds(1),
                                                             std::chrono::milliseconds(1000));
    auto stallEnd = SteadyClock::now() + writeStall_;
    int queued = sendQueue();
    while (true) {
      if (wait(POLLOUT, std::min(stallEnd, SteadyClock::now() + check), ec)) return true;
      if (ec != asio::error::timed_out) return false;
      auto now = SteadyClock::now();
      if (int q = sendQueue(); q >= 0 && q < queued) {
        queued = q;
        stallEnd = now + writeStall_;
      } else if (now >= stallEnd) {
        return false;
      }
    }
  }

  bool wait(short events, SteadyClock::time_point until, error_code& ec) {
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd p{sock_.native_handle(), events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (rc > 0) {
        ec = {};
        return true;  // ready, or an error or hang-up the next call reports
      }
      if (rc < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket& sock_;
  const std::chrono::milliseconds writeStall_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  std::chrono::milliseconds readStall_{};
};

// The socket and what outlives one request on it. Thread-compatible.
struct Link {
  Link(tcp::socket& s, const ServerOptions& opt) : sock(s), stream(s, opt.writeTimeout) {
    out.reserve(opt.bufferBytes + 1024);
  }

  tcp::socket& sock;
  TimedSocket stream;
  beast::flat_buffer in;   // read ahead, possibly the start of the next request
  std::string out;         // answer bytes not yet sent
  bool broken = false;     // a write failed: the client is gone
  bool readEnded = false;  // the peer ended its side or a read failed

  // Sends out followed by the pieces, in one gather write.
  bool flush(std::string_view a = {}, std::string_view b = {}, std::string_view c = {}) {
    if (broken) {
      out.clear();
      return false;
    }
    if (out.size() + a.size() + b.size() + c.size() == 0) return true;
    std::array<asio::const_buffer, 4> bufs{asio::buffer(out), asio::buffer(a.data(), a.size()),
                                           asio::buffer(b.data(), b.size()), asio::buffer(c.data(), c.size())};
    error_code ec;
    asio::write(stream, bufs, ec);
    out.clear();
    if (ec) broken = true;
    return !broken;
  }

  // Sends out followed by the buffers, in one gather write.
  bool flushAll(std::vector<asio::const_buffer>& bufs) {
    if (broken) {
      out.clear();
      return false;
    }
    bufs.insert(bufs.begin(), asio::buffer(out));
    error_code ec;
    asio::write(stream, bufs, ec);
    out.clear();
    if (ec) broken = true;
    return !broken;
  }

  // Our side ends: the answer goes out, then a FIN. Lingering reads what the
  // client still sends, so that closing does not reset the connection before
  // the client has read the answer.
  void finish(bool linger) {
    flush();
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (!linger || readEnded) return;
    std::array<char, 16384> scratch;
    size_t total = 0;
    stream.readBy(SteadyClock::now() + kLingerTimeout);
    while (total < kLingerBytes) {
      size_t n = stream.read_some(asio::buffer(scratch), ec);
      if (ec) break;
      total += n;
    }
  }
};

// A whole answer of our own (errors found before any handler runs), then the end.
void answerAndClose(Link& link, unsigned version, int status, std::string_view contentType, std::string_view body) {
  appendStatusLine(link.out, version, status);
  link.out += "Content-Type: ";
  link.out += contentType;
  link.out += "\r\nContent-Length: ";
  link.out += std::to_string(body.size());
  link.out += "\r\nConnection: close\r\n\r\n";
  link.out += body;
  link.finish(true);
}

// One request and its answer: the body source the Request reads and the writer
// the handler writes to. Thread-compatible: the connection's thread only.
class Exchange final : public BodySource, public ResponseWriter {
 public:
  Exchange(Link& link, Parser& parser, const ServerOptions& opt)
      : link_(link),
        parser_(parser),
        opt_(opt),
        head_(parser.get().method() == bhttp::verb::head),
        version_(parser.get().version()),
        keep_(parser.keep_alive()),
        bodyDone_(parser.is_done()) {
    expectContinue_ = version_ >= 11 && !bodyDone_ && iequals(sv(parser.get()[bhttp::field::expect]), "100-continue");
  }

  bool read(std::string& out, size_t max) override {
    if (bodyDone_ || bodyFailed_) return false;
    if (max == 0) return true;
    if (bodyRead_ >= opt_.maxBodyBytes) return false;
    size_t n = std::min({max, kReadChunk, opt_.maxBodyBytes - static_cast<size_t>(bodyRead_)});
    // Never more room than the body can fill: the buffer is zeroed first.
    if (auto rest = parser_.content_length_remaining())
      n = static_cast<size_t>(std::min<uint64_t>(n, *rest));
    else
      n = std::min(n, std::max<size_t>(kFirstChunk, static_cast<size_t>(bodyRead_)));
    sendContinue();
    size_t old = out.size();
    out.resize(old + n);
    size_t got = pull(out.data() + old, n);
    out.resize(old + got);
    return !bodyDone_ && !bodyFailed_;
  }

  Headers& header() override { return headers_; }
  // The fields count as they are now; later changes to header() are ignored.
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    fields_ = headers_;
    if (fields_.has("Content-Length")) {
      handlerLength_ = parseLength(fields_.get("Content-Length"));
      if (!handlerLength_) fields_.del("Content-Length");
    }
  }
  bool write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (link_.broken || aborted_) return false;
    if (data.empty()) return true;
    if (head_ || !bodyAllowed()) {
      headBytes_ += data.size();
      if (!committed_ && headBytes_ > opt_.bufferBytes) commit(false);
      return !link_.broken;
    }
    // Bytes past the handler's own Content-Length are dropped and reported.
    bool fits = true;
    if (handlerLength_) {
      uint64_t room = *handlerLength_ - accepted_;
      if (data.size() > room) {
        data = data.substr(0, static_cast<size_t>(room));
        fits = false;
      }
    }
    accepted_ += data.size();
    if (!committed_) {
      if (pending_.size() + data.size() <= opt_.bufferBytes) {
        pending_.append(data);
        return fits;
      }
      commit(false);
      std::string first;
      first.swap(pending_);
      if (!first.empty() && !emit(first)) return false;
    }
    return emit(data) && fits;
  }
  // Pieces go out in one gather write (one chunk when chunked), never copied
  // into the output buffer; what the generic path handles better takes it:
  // HEAD and bodiless answers, the handler's own length, a body that may still
  // fit the first buffer.
  bool writePieces(std::span<const BodyPiece> pieces) override {
    if (status_ == 0) writeHeader(200);
    if (link_.broken || aborted_) return false;
    uint64_t total = 0;
    for (const BodyPiece& p : pieces) total += p.bytes.size();
    if (head_ || !bodyAllowed() || handlerLength_ || (!committed_ && pending_.size() + total <= opt_.bufferBytes))
      return ResponseWriter::writePieces(pieces);
    if (total == 0) return true;  // an empty chunk would end the body
    accepted_ += total;
    if (!committed_) {
      commit(false);
      std::string first;
      first.swap(pending_);
      if (!first.empty() && !emit(first)) return false;
    }
    // Neither a length of the handler's nor an ended handler: chunked or closed.
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size() + 2);
    char line[24];
    const bool chunked = framing_ == Framing::kChunked;
    if (chunked) {
      auto res = std::to_chars(line, line + 16, total, 16);
      *res.ptr++ = '\r';
      *res.ptr++ = '\n';
      bufs.push_back(asio::buffer(line, static_cast<size_t>(res.ptr - line)));
    }
    for (const BodyPiece& p : pieces)
      if (!p.bytes.empty()) bufs.push_back(asio::buffer(p.bytes.data(), p.bytes.size()));
    if (chunked) bufs.push_back(asio::buffer("\r\n", 2));
    return link_.flushAll(bufs);
  }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  // The handler threw: a 500 when nothing was sent, else the answer is cut
  // short (no last chunk) so the client cannot take it for whole.
  void fail() {
    keep_ = false;
    if (committed_) {
      aborted_ = true;
      return;
    }
    headers_.clear();
    pending_.clear();
    headBytes_ = 0;
    accepted_ = 0;
    handlerLength_.reset();
    status_ = 0;
    writeHeader(500);
  }

  // After the handler: ends the answer and reads away an unread rest of the
  // body. True when the connection can carry the next request.
  bool complete() {
    if (status_ == 0) writeHeader(200);
    if (!committed_) {
      commit(true);
      std::string body;
      body.swap(pending_);
      if (!body.empty()) emit(body);
    }
    if (framing_ == Framing::kChunked && !aborted_) put("0\r\n\r\n", {}, {});
    // A body short of its declared length: only the close tells the client.
    if (framing_ == Framing::kLength && sent_ < declared_) keep_ = false;
    link_.flush();
    if (link_.broken) keep_ = false;
    if (keep_ && !drain()) keep_ = false;
    return keep_;
  }

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };

  bool bodyAllowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }

  void sendContinue() {
    if (!expectContinue_ || continueSent_) return;
    continueSent_ = true;
    // Once the final status is out, a 100 would come after it: too late.
    if (!committed_) link_.flush(kContinue);
  }

  // Reads body bytes into [dst, dst+n); returns how many arrived.
  size_t pull(char* dst, size_t n) {
    auto& body = parser_.get().body();
    body.data = dst;
    body.size = n;
    body.more = true;
    error_code ec;
    bhttp::read(link_.stream, link_.in, parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    bodyRead_ += got;
    if (ec) {
      bodyFailed_ = true;
      link_.readEnded = true;
    } else if (parser_.is_done()) {
      bodyDone_ = true;
    }
    return got;
  }

  // Reads and drops the rest of the body, up to drainLimit bytes.
  bool drain() {
    if (bodyDone_) return true;
    if (bodyFailed_) return false;
    // The client waits for a 100 it never got: it may or may not send the body.
    if (expectContinue_ && !continueSent_) return false;
    std::string scratch(std::min<size_t>(opt_.drainLimit, 64u << 10), '\0');
    size_t left = opt_.drainLimit;
    while (!bodyDone_ && !bodyFailed_) {
      if (left == 0) return false;
      size_t n = std::min(left, scratch.size());
      left -= pull(scratch.data(), n);
    }
    return bodyDone_;
  }

  // Decides the framing and the connection's fate and queues the header.
  void commit(bool handlerDone) {
    committed_ = true;
    Headers& h = fields_;
    h.del("Transfer-Encoding");
    bool hasLength = handlerLength_.has_value();
    if (status_ < 200 || status_ == 204) {
      h.del("Content-Length");
      hasLength = false;
    }
    const bool encoded = h.has("Content-Encoding");
    if (head_ || !bodyAllowed()) {
      framing_ = Framing::kNone;
      // What a GET would have got, like a server that buffers the answer.
      if (head_ && bodyAllowed() && !hasLength && handlerDone && headBytes_ > 0 && !encoded)
        h.set("Content-Length", std::to_string(headBytes_));
    } else if (hasLength) {
      framing_ = Framing::kLength;
      declared_ = handlerLength_.value_or(0);
    } else if (handlerDone && !encoded) {
      framing_ = Framing::kLength;
      declared_ = pending_.size();
      h.set("Content-Length", std::to_string(declared_));
    } else if (version_ >= 11) {
      framing_ = Framing::kChunked;
      h.set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kClose;
      keep_ = false;
    }

    for (const auto& [name, value] : h.all())
      if (iequals(name, "Connection") && hasToken(value, "close")) keep_ = false;
    if (link_.broken || bodyFailed_) keep_ = false;
    if (!bodyDone_ && !bodyFailed_) {
      if (expectContinue_ && !continueSent_) {
        keep_ = false;
      } else if (auto rest = parser_.content_length_remaining(); rest && *rest > opt_.drainLimit) {
        keep_ = false;
      }
    }
    if (!keep_) {
      if (version_ >= 11)
        h.set("Connection", "close");
      else
        h.del("Connection");
    } else if (version_ < 11) {
      h.set("Connection", "keep-alive");
    }

    std::string& o = link_.out;
    appendStatusLine(o, version_, status_);
    for (const auto& [name, value] : h.all()) {
      if (name.empty()) continue;
      appendFieldText(o, name);
      o += ": ";
      appendFieldText(o, value);
      o += "\r\n";
    }
    o += "\r\n";
  }

  // Body bytes after the header, framed.
  bool emit(std::string_view data) {
    switch (framing_) {
      case Framing::kNone:
        return !link_.broken;
      case Framing::kLength: {
        uint64_t room = declared_ - sent_;
        bool fits = data.size() <= room;
        if (!fits) data = data.substr(0, static_cast<size_t>(room));
        sent_ += data.size();
        if (!data.empty()) put({}, data, {});
        return fits && !link_.broken;
      }
      case Framing::kChunked: {
        char line[24];
        auto res = std::to_chars(line, line + 16, data.size(), 16);
        *res.ptr++ = '\r';
        *res.ptr++ = '\n';
        return put(std::string_view(line, static_cast<size_t>(res.ptr - line)), data, "\r\n");
      }
      case Framing::kClose:
        return put({}, data, {});
    }
    return false;
  }

  // Small pieces gather in the output buffer so an answer leaves in few writes.
  bool put(std::string_view prefix, std::string_view data, std::string_view suffix) {
    if (link_.broken) return false;
    size_t n = prefix.size() + data.size() + suffix.size();
    if (link_.out.size() + n <= opt_.bufferBytes) {
      link_.out.append(prefix).append(data).append(suffix);
      return true;
    }
    return link_.flush(prefix, data, suffix);
  }

  Link& link_;
  Parser& parser_;
  const ServerOptions& opt_;
  const bool head_;
  const unsigned version_;
  bool keep_;  // the connection may carry another request

  bool bodyDone_;
  bool bodyFailed_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  uint64_t bodyRead_ = 0;

  Headers headers_;                        // what header() hands out
  Headers fields_;                         // as they were at writeHeader: what is sent
  std::optional<uint64_t> handlerLength_;  // the handler's valid Content-Length
  uint64_t accepted_ = 0;                  // body bytes taken from the handler
  int status_ = 0;
  bool committed_ = false;
  bool aborted_ = false;
  Framing framing_ = Framing::kNone;
  std::string pending_;     // body held back until the framing is known
  uint64_t headBytes_ = 0;  // body bytes written to a HEAD or bodiless answer
  uint64_t declared_ = 0;   // Content-Length sent
  uint64_t sent_ = 0;       // body bytes sent under it
};

void fillRequest(Request& req, const Parser::value_type& msg, const std::string& remoteAddr) {
  req.method = std::string(sv(msg.method_string()));
  req.target = std::string(sv(msg.target()));
  std::string_view t = req.target;
  // Absolute form, as sent to proxies: the path starts after the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() > scheme.size() && iequals(t.substr(0, scheme.size()), scheme)) {
      size_t slash = t.find_first_of("/?", scheme.size());
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  size_t q = t.find('?');
  std::string_view rawPath = t.substr(0, q);
  if (rawPath.empty()) rawPath = "/";
  req.rawPath.assign(rawPath.data(), rawPath.size());
  if (q != std::string_view::npos) req.rawQuery.assign(t.substr(q + 1));
  req.path = percentDecode(req.rawPath);
  req.version = msg.version();
  for (const auto& f : msg) req.headers.add(sv(f.name_string()), sv(f.value()));
  req.remoteAddr = remoteAddr;
}

// True when the peer has hung up or the socket failed. Bytes of a pipelined
// next request do not count; only the hang-up does.
bool peerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits for the next request and sets the deadline of its header. False when
// none comes in time or the server closed the connection to make room.
bool awaitRequest(Link& link, const ServerOptions& opt, ConnectionState& state, bool first) {
  // The first request's header is due from the accept, when the server began
  // the state's wait.
  if (first) {
    auto accepted = SteadyClock::time_point(
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(state.waitingSince())));
    link.stream.readBy(accepted + opt.headerTimeout);
    return true;
  }
  if (!state.startWaiting(steadyNanos())) return false;
  if (link.in.size() == 0 && !link.stream.waitReadable(SteadyClock::now() + opt.idleTimeout)) return false;
  link.stream.readBy(SteadyClock::now() + opt.headerTimeout);
  return true;
}

// The keep-alive loop. Returns with the socket shut down.
void loop(Link& link, const Handler& handler, const ServerOptions& opt, const std::string& remoteAddr,
          ConnectionState& state) {
  const uint32_t headerLimit =
      static_cast<uint32_t>(std::min<size_t>(opt.maxHeaderBytes, std::numeric_limits<uint32_t>::max()));
  for (bool first = true;; first = false) {
    if (!awaitRequest(link, opt, state, first)) {
      link.readEnded = true;
      link.finish(false);
      return;
    }
    Parser parser;
    parser.header_limit(headerLimit);
    // Our caps apply, in Exchange. (boost::none would refuse every body: Beast
    // compares the length with the empty optional.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    bhttp::read_header(link.stream, link.in, parser, ec);
    if (!ec && !state.startServing()) ec = asio::error::operation_aborted;
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || !isParseError(ec)) {
        link.readEnded = true;
        link.finish(false);
      } else if (ec == bhttp::error::bad_version && newerVersion(link.in)) {
        answerAndClose(link, 11, 505, "text/plain; charset=utf-8", "505 HTTP Version Not Supported");
      } else if (ec == bhttp::error::header_limit) {
        answerAndClose(link, 11, 431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
      } else {
        answerAndClose(link, 11, 400, "text/plain; charset=utf-8", "400 Bad Request");
      }
      return;
    }
    const auto& msg = parser.get();
    // A coding other than chunked last leaves the body's end unknown.
    if (msg.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
      answerAndClose(link, msg.version(), 400, "text/plain; charset=utf-8", "400 Bad Request");
      return;
    }
    if (auto length = parser.content_length(); length && *length > opt.maxBodyBytes) {
      answerAndClose(link, msg.version(), 413, "application/json", kTooLarge);
      return;
    }

    link.stream.readWithStall(opt.bodyReadTimeout);
    Request req;
    fillRequest(req, msg, remoteAddr);
    Exchange ex(link, parser, opt);
    req.setBodySource(&ex);
    // The router lowers this per route; without one the server's cap holds.
    req.setBodyCap(opt.maxBodyBytes);
    req.clientGone = [&link] { return peerClosed(link.sock.native_handle()); };
    try {
      handler(req, ex);
    } catch (const std::exception& e) {
      logf("http: handler for {} {} from {} threw: {}", req.method, req.target, remoteAddr, e.what());
      ex.fail();
    } catch (...) {
      logf("http: handler for {} {} from {} threw", req.method, req.target, remoteAddr);
      ex.fail();
    }
    if (!ex.complete()) {
      link.finish(true);
      return;
    }
  }
}

}  // namespace

bool ConnectionState::startWaiting(int64_t now) {
  since_.store(now, std::memory_order_relaxed);
  int p = phase_.load();
  while (p != kClosed)
    if (phase_.compare_exchange_weak(p, kWaiting)) return true;
  return false;
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

void serveConnection(tcp::socket& sock, const Handler& handler, const ServerOptions& options,
                     const std::string& remoteAddr, ConnectionState& state) {
  try {
    error_code ec;
    sock.non_blocking(true, ec);
    if (ec) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    Link link(sock, options);
    try {
      loop(link, handler, options, remoteAddr, state);
    } catch (const std::exception& e) {
      // Out of memory and the like: the connection cannot go on.
      logf("http: connection from {}: {}", remoteAddr, e.what());
      link.broken = true;
      link.finish(false);
    }
  } catch (...) {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
}

void refuseConnection(tcp::socket& sock, const ServerOptions& options) {
  try {
    error_code ec;
    sock.non_blocking(true, ec);
    Link link(sock, options);
    link.broken = static_cast<bool>(ec);
    answerAndClose(link, 11, 503, "application/json", kNoRoom);
  } catch (...) {
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string port = std::to_string(ep.port());
  error_code ec;
  std::string host = a.to_string(ec);
  return a.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace kelo::http::detail
