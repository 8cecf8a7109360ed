// The reference server of the library scale run: one file's bytes on one
// route, plain or pre-gzipped, and the health answer, on our own HTTP layer,
// so that a comparison with kelo-erp measures the work behind the answer, not
// the HTTP stack. With --edit-answer, a PUT of /api/v1/products/{any} appends
// a line of --edit-line-bytes to --edit-journal with fsync and then answers
// that file's bytes: the floor under a durable edit that answers the record.
//   kelo-bare-serve --file PATH [--route /api/v1/products] [--addr 127.0.0.1] [--port 0]
//                   [--edit-answer PATH --edit-journal PATH --edit-line-bytes N]
// Prints "listening on ADDR:PORT" once the listener is bound; SIGINT or
// SIGTERM stops it.
//
// DESIGN: the main thread accepts (HttpServer::serve); every connection has a
// thread of the HTTP layer; one stop thread waits for the stop signals and
// shuts the server down. The served bytes are read and compressed before the
// listener opens and are only read afterwards; the edit journal's appends are
// serialised by its mutex.
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/http/gzip.h"
#include "common/http/server.h"

namespace {

// The backend hands its JSON encoder's output down in pieces of this size
// (kJSONChunk) and its gzip writer in pieces of 16 KiB: the same pieces give
// the same chunked framing.
constexpr size_t kPlainPiece = 32 * 1024;
constexpr size_t kGzipPiece = 16 * 1024;

// gzip at the level and window of the backend's streaming writer, so both
// sides send about the same number of bytes.
kelo::Result<std::string> gzipBytes(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return kelo::Status(kelo::Code::kInternal, "deflateInit2 failed");
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return kelo::Status(kelo::Code::kInternal, "deflate did not finish");
  return out;
}

void writePieces(kelo::http::ResponseWriter& w, std::string_view bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece)
    if (!w.write(bytes.substr(at, piece))) return;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelo-bare-serve --file PATH [--route PATH] [--addr HOST] [--port N]\n"
               "                       [--edit-answer PATH --edit-journal PATH --edit-line-bytes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, route = "/api/v1/products", addr = "127.0.0.1", port = "0";
  std::string editAnswerPath, editJournalPath;
  size_t editLineBytes = 0;
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return usage();
    if (flag == "--file")
      file = argv[i + 1];
    else if (flag == "--route")
      route = argv[i + 1];
    else if (flag == "--addr")
      addr = argv[i + 1];
    else if (flag == "--port")
      port = argv[i + 1];
    else if (flag == "--edit-answer")
      editAnswerPath = argv[i + 1];
    else if (flag == "--edit-journal")
      editJournalPath = argv[i + 1];
    else if (flag == "--edit-line-bytes")
      editLineBytes = std::strtoull(argv[i + 1], nullptr, 10);
    else
      return usage();
  }
  if (file.empty() || editAnswerPath.empty() != editJournalPath.empty()) return usage();

  // A gzip input above 4 GiB would overflow zlib's 32-bit counts.
  kelo::Result<std::string> plain = kelo::readFile(file);
  if (!plain.ok() || plain->size() >= (uint64_t{1} << 32)) {
    std::fprintf(stderr, "%s\n", plain.ok() ? "file too large" : plain.status().message().c_str());
    return 1;
  }
  kelo::Result<std::string> gz = gzipBytes(*plain);
  if (!gz.ok()) {
    std::fprintf(stderr, "%s\n", gz.status().message().c_str());
    return 1;
  }

  std::string editAnswer, editLine;
  std::unique_ptr<kelo::AppendFile> editJournal;
  std::mutex editMu;
  if (!editAnswerPath.empty()) {
    kelo::Result<std::string> answer = kelo::readFile(editAnswerPath);
    kelo::Result<std::unique_ptr<kelo::AppendFile>> journal = kelo::AppendFile::open(editJournalPath);
    if (!answer.ok() || !journal.ok()) {
      std::fprintf(stderr, "%s\n", (answer.ok() ? journal.status() : answer.status()).message().c_str());
      return 1;
    }
    editAnswer = std::move(*answer);
    editJournal = std::move(*journal);
    editLine.assign(std::max<size_t>(editLineBytes, 1) - 1, 'x');
    editLine += '\n';
  }

  // Blocked before any thread starts, so only the stop thread receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kelo::http::HttpServer server([&](kelo::http::Request& r, kelo::http::ResponseWriter& w) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    if (r.method == "GET" && r.path == "/api/v1/health") {
      w.writeHeader(200);
      w.write("{\"ok\":true}\n");
      return;
    }
    if (editJournal && r.method == "PUT" && r.path.starts_with("/api/v1/products/")) {
      // Read as the backend reads an edit's body.
      r.setBodyCap(1 << 20);
      r.body();
      kelo::Status st;
      {
        std::lock_guard<std::mutex> hold(editMu);
        st = editJournal->append(editLine);
      }
      w.writeHeader(st.ok() ? 200 : 500);
      writePieces(w, st.ok() ? std::string_view(editAnswer) : std::string_view("{\"error\":\"not saved\"}\n"),
                  kPlainPiece);
      return;
    }
    if (r.method != "GET" || r.path != route) {
      w.writeHeader(404);
      w.write("{\"error\":\"not found\"}\n");
      return;
    }
    if (kelo::http::acceptsGzip(r)) {
      w.header().set("Content-Encoding", "gzip");
      w.header().set("Vary", "Accept-Encoding");
      w.writeHeader(200);
      writePieces(w, *gz, kGzipPiece);
      return;
    }
    w.writeHeader(200);
    writePieces(w, *plain, kPlainPiece);
  });
  if (kelo::Status st = server.listen(addr + ":" + port); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", addr.c_str(), server.port());
  std::fflush(stdout);

  std::thread([stopSignals, &server] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.shutdown();
  }).detach();
  kelo::Status st = server.serve();
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
