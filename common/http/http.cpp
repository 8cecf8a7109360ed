/*
 * Holds the shared request and answer logic that works without a connection: reading parameters
 * and the body, plus an in-memory writer. Query values are decoded on demand from the raw query
 * text, while the body is pulled from its source at the first request and kept. The cap and source
 * must therefore be set before body() is first called. Writers that don't override writePieces
 * send pieces through their own write(), which in RecordingWriter settles the status first.
 */
#include "common/http/http.h"

namespace kelo::http {
namespace {

// Either letter case is accepted; -1 marks a non-digit, which percentDecode uses to leave an
// escape undecoded.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The view points into params, so it lasts only while that entry is unchanged. An absent name and
// an empty value look the same.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::string Request::query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // After the last pair the rest becomes empty, which ends the loop; npos + 1 would wrap to 0
    // and repeat the same pair forever.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Keys are decoded before comparing, so "%61=1" answers a query for "a".
    if (percentDecode(key, true) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
  }
  return {};
}

const std::string& Request::body() {
  if (bodyRead_) return body_;
  // Set before reading, so a body cut short by a failure is kept as it is and never read again.
  bodyRead_ = true;
  if (source_ == nullptr) return body_;
  // Each read asks only for the room left under the cap. With the default cap of 0 the source
  // isn't touched.
  while (body_.size() < bodyCap_ && source_->read(body_, bodyCap_ - body_.size())) {
  }
  // A source may hand over more than asked; the cap is the contract.
  if (body_.size() > bodyCap_) body_.resize(bodyCap_);
  return body_;
}

void Request::setBody(std::string b) {
  body_ = std::move(b);
  // Marking the body as read makes body() return it unchanged, without consulting the source or
  // applying the cap.
  bodyRead_ = true;
}

// Uses only the plain bytes and stops at the first failed write. A piece holding just its
// compressed form adds nothing here.
bool ResponseWriter::writePieces(std::span<const BodyPiece> pieces) {
  for (const BodyPiece& p : pieces)
    if (!p.bytes.empty() && !write(p.bytes)) return false;
  return true;
}

void RecordingWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // A copy, so header changes made after this point don't show in sentHeaders().
  sent_ = headers_;
}

bool RecordingWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  body_.append(data);
  return true;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two characters must follow the "%"; a shorter tail such as "%4" is copied literally.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, which is "/".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // An escaped plus ("%2B") was already appended above, so it stays a plus even when plusIsSpace
    // is set.
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// The views refer to string literals and stay valid for the whole run. A code outside the list
// gives an empty phrase.
std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace kelo::http
