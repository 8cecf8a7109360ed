// The folder tree on the product store. Folder writes happen under the store
// lock, at once after each change; a failed write is logged by the writer and
// the change stays in memory, so the operations answer success regardless.
#include "back/library/folders.h"

#include <algorithm>

#include "back/accounts/auth.h"
#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo {
namespace {

// The pointer goes into the vector itself, so it holds only while the store lock is held and until
// a folder is added or erased. With repeated ids the first record wins; an unknown id gives null.
Folder* findFolderLocked(std::vector<Folder>& folders, std::string_view id) {
  for (Folder& f : folders)
    if (f.id == id) return &f;
  return nullptr;
}

bool hasFolderLocked(std::vector<Folder>& folders, std::string_view id) {
  return findFolderLocked(folders, id) != nullptr;
}

// Whether the walk up from `start` reaches `id`. A parent cycle that misses
// `id` (only possible in a hand-edited file) ends after one step per folder
// and counts as reaching it, so such data refuses the move.
bool isDescendantLocked(std::vector<Folder>& folders, std::string_view start, std::string_view id) {
  // An id that names no folder ends the walk like the top level does, so an unknown `start`
  // answers false. MoveFolder therefore checks separately that the new parent exists.
  std::string cur(start);
  for (size_t steps = 0; !cur.empty(); ++steps) {
    // A chain without a cycle runs out after at most folders.size() steps, so a count above that
    // can only mean a cycle.
    if (cur == id || steps > folders.size()) return true;
    const Folder* f = findFolderLocked(folders, cur);
    cur = f ? f->parentId : std::string();
  }
  return false;
}

// Compares names byte for byte, so names differing in case are distinct, and callers must pass the
// name already trimmed. An empty exceptId leaves no folder out.
bool siblingHasName(const std::vector<Folder>& folders, std::string_view owner, std::string_view parentId,
                    std::string_view name, std::string_view exceptId) {
  return std::any_of(folders.begin(), folders.end(), [&](const Folder& f) {
    return f.owner == owner && f.parentId == parentId && f.name == name && (exceptId.empty() || f.id != exceptId);
  });
}

}  // namespace

std::vector<Folder> ListFoldersScoped(Store& s, const Scope& scope) {
  // Copies leave the lock, never references into the store; the sort below then works on those
  // copies without holding it.
  std::vector<Folder> out = s.WithLock([&](LockedStore& l) {
    std::vector<Folder> in;
    for (const Folder& f : l.folders())
      if (scope.reaches(f)) in.push_back(f);
    return in;
  });
  // Folders with equal createdAt keep their store order, which is creation order because AddFolder
  // appends.
  std::stable_sort(out.begin(), out.end(), [](const Folder& a, const Folder& b) { return a.createdAt < b.createdAt; });
  return out;
}

std::optional<Folder> GetFolder(Store& s, std::string_view id) {
  return s.WithLock([&](LockedStore& l) -> std::optional<Folder> {
    const Folder* f = findFolderLocked(l.folders(), id);
    if (!f) return std::nullopt;
    return *f;
  });
}

std::optional<Folder> AddFolder(Store& s, std::string_view name, std::string_view parentId, std::string_view owner,
                                Status* saved) {
  std::string trimmed = trim(name);
  if (trimmed.empty()) return std::nullopt;
  Status written;
  std::optional<Folder> made = s.WithLockWritten(
      [&](LockedStore& l) -> std::optional<Folder> {
        std::vector<Folder>& folders = l.folders();
        // The parent is looked up under the same lock as the insertion, so it cannot be deleted
        // between the check and the push_back.
        if (!parentId.empty()) {
          const Folder* parent = findFolderLocked(folders, parentId);
          if (!parent || parent->owner != owner) return std::nullopt;
        }
        if (siblingHasName(folders, owner, parentId, trimmed, "")) return std::nullopt;
        Folder f{.id = newUUID(),
                 .owner = std::string(owner),
                 .name = trimmed,
                 .parentId = std::string(parentId),
                 .createdAt = l.now()};
        // Stores a copy, since `f` is also the return value. Growth may move the records, so no
        // pointer found earlier may be used after this.
        folders.push_back(f);
        (void)l.saveFolders();
        return f;
      },
      written);
  // Assigned on a refusal too, so a caller should look at the result first and at *saved only
  // after success, as the route handlers do.
  if (saved) *saved = written;
  return made;
}

// `owner` only selects the siblings to compare with; it isn't checked against the folder. The
// rename route passes the folder's own owner, not the caller's name.
bool RenameFolder(Store& s, std::string_view id, std::string_view name, std::string_view owner, Status* saved) {
  std::string trimmed = trim(name);
  if (trimmed.empty()) return false;
  Status written;
  bool done = s.WithLockWritten(
      [&](LockedStore& l) {
        std::vector<Folder>& folders = l.folders();
        Folder* f = findFolderLocked(folders, id);
        if (!f) return false;
        // Leaving out the folder's own id lets "A" be renamed to " A ", which trims to the name it
        // already has.
        if (siblingHasName(folders, owner, f->parentId, trimmed, f->id)) return false;
        f->name = trimmed;
        (void)l.saveFolders();
        return true;
      },
      written);
  if (saved) *saved = written;
  return done;
}

bool MoveFolder(Store& s, std::string_view id, std::string_view newParentId, Status* saved) {
  Status written;
  bool done = s.WithLockWritten(
      [&](LockedStore& l) {
        std::vector<Folder>& folders = l.folders();
        if (!newParentId.empty()) {
          // Moving root below its grandchild walks grandchild, child, root and stops there with
          // true. Starting at the new parent itself also catches a move of a folder into itself.
          if (isDescendantLocked(folders, newParentId, id)) return false;
          if (!hasFolderLocked(folders, newParentId)) return false;
        }
        Folder* f = findFolderLocked(folders, id);
        if (!f) return false;
        f->parentId = std::string(newParentId);
        (void)l.saveFolders();
        return true;
      },
      written);
  if (saved) *saved = written;
  return done;
}

bool DeleteFolder(Store& s, std::string_view id, Status* saved) {
  Status written;
  bool done = s.WithLockWritten(
      [&](LockedStore& l) {
        std::vector<Folder>& folders = l.folders();
        auto it = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == id; });
        if (it == folders.end()) return false;
        // Copies: `id` may point into the record erased below.
        const std::string gone = it->id;
        // With top > doomed > kid, the kid gets top's id. For a deleted top-level folder this is
        // empty, so its children become top-level.
        const std::string up = it->parentId;
        folders.erase(it);
        for (Folder& f : folders)
          if (f.parentId == gone) f.parentId = up;
        (void)l.saveFolders();

        // The affected products are copied out first, so the loop over products() has ended before
        // put changes the store.
        std::vector<Product> unfiled;
        for (const ProductRef& p : l.products())
          if (p.folderId() == gone) unfiled.push_back(*p);
        for (Product& p : unfiled) {
          p.folderId.clear();
          l.put(std::move(p));
        }
        // One signal covers all the puts, and none is sent when no product was filed here.
        if (!unfiled.empty()) l.signal();
        return true;
      },
      written);
  if (saved) *saved = written;
  return done;
}

std::optional<Folder> getOwnedFolder(Store& s, const http::Request& r, std::string_view id) {
  const User* u = userFromCtx(r);
  if (!u) return std::nullopt;
  // A copy taken under its own lock, so the folder may change afterwards; the operations that
  // follow look the id up again.
  std::optional<Folder> f = GetFolder(s, id);
  if (!f || !(u->isAdmin || f->owner == u->username)) return std::nullopt;
  return f;
}

}  // namespace kelo
