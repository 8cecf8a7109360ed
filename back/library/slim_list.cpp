#include "back/library/slim_list.h"

#include <algorithm>
#include <string_view>

#include "back/library/deflated_runs.h"

namespace kelo {
namespace {

// Records handed to the writer at once: a few megabytes of pieces, so the
// writes are large while the list of pieces stays small.
constexpr size_t kSlimRecordsPerWrite = 1024;

constexpr std::string_view kOpen = "[";
constexpr std::string_view kClose = "]\n";  // writeJSON's line break after the value

}  // namespace

void writeSlimList(http::ResponseWriter& w, const std::vector<ProductEntry>& entries) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  if (w.takesDeflated()) {
    if (w.write(kOpen) && writeDeflatedRuns(w, entries, &ProductRef::listForm, true)) w.write(kClose);
    return;
  }
  std::vector<http::BodyPiece> pieces;
  pieces.reserve(3 * std::min(entries.size(), kSlimRecordsPerWrite) + 2);
  pieces.push_back({kOpen});
  for (size_t i = 0; i < entries.size(); ++i) {
    const ListForm& f = entries[i].product.listForm();
    // The kept bytes begin with the comma between records.
    std::string_view bytes = f.bytes;
    if (i == 0) bytes.remove_prefix(1);
    if (entries[i].hasSnapshot) {
      const size_t at = f.snapshotAt - (i == 0 ? 1 : 0);
      pieces.push_back({bytes.substr(0, at)});
      pieces.push_back({ListForm::kSnapshotFlag});
      pieces.push_back({bytes.substr(at)});
    } else {
      pieces.push_back({bytes});
    }
    if ((i + 1) % kSlimRecordsPerWrite == 0) {
      if (!w.writePieces(pieces)) return;  // the client is gone
      pieces.clear();
    }
  }
  pieces.push_back({kClose});
  w.writePieces(pieces);
}

}  // namespace kelo
