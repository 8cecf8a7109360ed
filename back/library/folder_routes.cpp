// The five folder routes. Each handler's ownership check and the store
// operation after it are two holdings of the store lock: a folder deleted in
// between makes the operation refuse.
#include "back/accounts/auth.h"
#include "back/frame/api.h"
#include "back/library/folders.h"
#include "back/library/library_routes.h"

namespace kelo {
namespace {

constexpr std::string_view kNoFolder = "文件夹不存在";

// {"name", "parentId"} of create, rename and move; missing keys stay empty.
// Thread-compatible value type.
struct FolderBody {
  std::string name;
  std::string parentId;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("name", s.name);
    f("parentId", s.parentId);
  }
};

void handleListFolders(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  const User* u = userFromCtx(r);
  writeJSON(w, 200, ListFoldersScoped(*c.store, Scope{u->username, u->isAdmin}));
}

// The folder belongs to the caller, the administrator included, so its parent
// must be one of the caller's own folders.
void handleCreateFolder(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  FolderBody b;
  if (!decodeBodyOrReply(r, w, b)) return;
  Status saved;
  std::optional<Folder> f = AddFolder(*c.store, b.name, b.parentId, userFromCtx(r)->username, &saved);
  if (!f) return errJSON(w, 400, "文件夹名称不能为空、同级已存在，或父文件夹不存在");
  if (notSavedReply(saved, w)) return;
  writeJSON(w, 200, *f);
}

// The body is checked before the folder: a bad body answers 400 even for an
// unknown folder. Names are compared among the folder's own siblings, also
// when the administrator renames another account's folder.
void handleRenameFolder(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  FolderBody b;
  if (!decodeBodyOrReply(r, w, b)) return;
  std::string id(r.param("id"));
  std::optional<Folder> f = getOwnedFolder(*c.store, r, id);
  if (!f) return errJSON(w, 404, std::string(kNoFolder));
  Status saved;
  if (!RenameFolder(*c.store, id, b.name, f->owner, &saved)) return errJSON(w, 400, "文件夹不存在或名称重复");
  if (notSavedReply(saved, w)) return;
  writeJSON(w, 200, OkBody{});
}

void handleMoveFolder(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  FolderBody b;
  if (!decodeBodyOrReply(r, w, b)) return;
  std::string id(r.param("id"));
  std::optional<Folder> f = getOwnedFolder(*c.store, r, id);
  if (!f) return errJSON(w, 404, std::string(kNoFolder));
  if (!b.parentId.empty()) {
    std::optional<Folder> parent = GetFolder(*c.store, b.parentId);
    if (!parent || parent->owner != f->owner) return errJSON(w, 400, "目标文件夹不存在或不属于同一账号");
  }
  Status saved;
  if (!MoveFolder(*c.store, id, b.parentId, &saved))
    return errJSON(w, 400, "移动失败：目标文件夹不存在，或不能移动到自身/其子文件夹内");
  if (notSavedReply(saved, w)) return;
  writeJSON(w, 200, OkBody{});
}

void handleDeleteFolder(LibraryContext& c, http::Request& r, http::ResponseWriter& w) {
  std::string id(r.param("id"));
  Status saved;
  if (!getOwnedFolder(*c.store, r, id) || !DeleteFolder(*c.store, id, &saved))
    return errJSON(w, 404, std::string(kNoFolder));
  if (notSavedReply(saved, w)) return;
  writeJSON(w, 200, OkBody{});
}

}  // namespace

std::vector<Route> folderRoutes(LibraryContext* c) {
  return {
      {"GET", "/api/v1/folders", Access::kLogin, 0, false, bindRoute<handleListFolders>(c)},
      {"POST", "/api/v1/folders", Access::kLogin, 1 * MiB, false, bindRoute<handleCreateFolder>(c)},
      {"PUT", "/api/v1/folders/{id}", Access::kLogin, 1 * MiB, false, bindRoute<handleRenameFolder>(c)},
      {"PUT", "/api/v1/folders/{id}/move", Access::kLogin, 1 * MiB, false, bindRoute<handleMoveFolder>(c)},
      {"DELETE", "/api/v1/folders/{id}", Access::kLogin, 0, false, bindRoute<handleDeleteFolder>(c)},
  };
}

}  // namespace kelo
