// The folder tree's operations on the product store and the ownership look-up
// of the folder routes. Every function is thread-safe: each store operation
// holds the store lock for its whole body, so each is atomic on its own.
// A change sets *saved (when given) to the write of "folders.json"; a failed
// write leaves the change in memory and the next folder change writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
#include "back/library/store.h"
#include "common/http/http.h"

namespace kelo {

// Folders in scope, stable-sorted by createdAt text ascending.
std::vector<Folder> ListFoldersScoped(Store& s, const Scope& scope);

// The first folder with that id, any owner.
std::optional<Folder> GetFolder(Store& s, std::string_view id);

// Creates a folder of `owner` named by the trimmed name under parentId ("":
// top level) and writes "folders.json". None when the trimmed name is empty,
// when parentId is set but names no folder of exactly this owner, or when a
// sibling of the same owner already has the name.
std::optional<Folder> AddFolder(Store& s, std::string_view name, std::string_view parentId, std::string_view owner,
                                Status* saved = nullptr);

// Renames the folder; false when the trimmed name is empty, the id is unknown,
// or another folder of `owner` under the same parent has the name.
bool RenameFolder(Store& s, std::string_view id, std::string_view name, std::string_view owner,
                  Status* saved = nullptr);

// Puts the folder under newParentId ("": top level); false when the new parent
// is missing, is the folder itself or one of its descendants, or the folder is
// unknown. Checks no owner: the caller does.
bool MoveFolder(Store& s, std::string_view id, std::string_view newParentId, Status* saved = nullptr);

// Removes the folder: its children move up to its parent, every product (live
// or trashed) filed in it becomes unfiled with updatedAt kept. False when the
// id is unknown.
bool DeleteFolder(Store& s, std::string_view id, Status* saved = nullptr);

// GetFolder, found only when the request user is an administrator or owns the
// folder exactly, so another account's folder reads as missing.
std::optional<Folder> getOwnedFolder(Store& s, const http::Request& r, std::string_view id);

}  // namespace kelo
