#include "back/library/slim_list.h"

#include <algorithm>
#include <string_view>

#include "common/http/gzip.h"

namespace kelo {
namespace {

// Records handed to the writer at once: a few megabytes of pieces, so the
// writes are large while the list of pieces stays small.
constexpr size_t kSlimRecordsPerWrite = 1024;

// The answer's fixed texts, with their compressed forms. Thread-safe:
// immutable after the first use.
struct Joints {
  struct Text {
    explicit Text(std::string_view t) : bytes(t), deflated(http::deflatePiece(t)) {}
    http::BodyPiece piece(bool gzip) const {
      return gzip ? http::BodyPiece{bytes, deflated.deflated, deflated.crc} : http::BodyPiece{bytes};
    }
    std::string bytes;
    http::DeflatedPiece deflated;
  };
  Text open{"["};
  Text comma{","};
  Text close{"]\n"};  // writeJSON's line break after the value
  Text empty{"[]\n"};
  Text snapshot{ListForm::kSnapshotFlag};
};

const Joints& joints() {
  static const Joints j;
  return j;
}

}  // namespace

void writeSlimList(http::ResponseWriter& w, const std::vector<ProductEntry>& entries) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  const Joints& j = joints();
  const bool gzip = w.takesDeflated();
  if (entries.empty()) {
    const http::BodyPiece piece[] = {j.empty.piece(gzip)};
    w.writePieces(piece);
    return;
  }
  std::vector<http::BodyPiece> pieces;
  pieces.reserve(4 * std::min(entries.size(), kSlimRecordsPerWrite) + 2);
  pieces.push_back(j.open.piece(gzip));
  for (size_t i = 0; i < entries.size(); ++i) {
    const ListForm& f = entries[i].product.listForm();
    // The kept bytes begin with the comma between records.
    std::string_view bytes = f.bytes;
    if (gzip) {
      const DeflatedListForm& d = deflatedListFormOf(f);
      if (i > 0) pieces.push_back(j.comma.piece(true));
      pieces.push_back({bytes.substr(1, f.snapshotAt - 1), d.head.deflated, d.head.crc});
      if (entries[i].hasSnapshot) pieces.push_back(j.snapshot.piece(true));
      pieces.push_back({bytes.substr(f.snapshotAt), d.tail.deflated, d.tail.crc});
      continue;
    }
    if (i == 0) bytes.remove_prefix(1);
    if (entries[i].hasSnapshot) {
      const size_t at = f.snapshotAt - (i == 0 ? 1 : 0);
      pieces.push_back({bytes.substr(0, at)});
      pieces.push_back({j.snapshot.bytes});
      pieces.push_back({bytes.substr(at)});
    } else {
      pieces.push_back({bytes});
    }
    if ((i + 1) % kSlimRecordsPerWrite == 0) {
      if (!w.writePieces(pieces)) return;  // the client is gone
      pieces.clear();
    }
  }
  pieces.push_back(j.close.piece(gzip));
  w.writePieces(pieces);
}

}  // namespace kelo
