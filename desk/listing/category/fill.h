// Categories filled in without a classifier run where the saved data allows:
// the official name and path from a saved id, and the id from a saved name or
// path (the AI asked only when the path names no single leaf). Each product is
// read again and compared before its write, so an edit made in between is
// never lost. Product by product on the calling thread; calls share only the
// read-only catalog.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desk/backend/serverapi.h"
#include "desk/chat/chat_client.h"
#include "desk/listing/category/catalog.h"

namespace kelo::desk {

class App;

struct FillCategoryNamesBatchItem {
  std::string id;
  std::string name;
  std::string error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("name", s.name);
    f("error", s.error);
  }
};

struct FillCategoryIDsByNameItem {
  std::string id;
  int64_t categoryId = 0;
  std::optional<std::vector<std::string>> path;
  bool skipped = false;
  bool notFound = false;
  std::string msg;
  std::string error;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("categoryId", s.categoryId);
    f("path", s.path);
    f("skipped", s.skipped);
    f("notFound", s.notFound);
    f("msg", s.msg);
    f("error", s.error);
  }
};

struct ResolvedCategoryID {
  int64_t id = 0;
  std::vector<std::string> path;
  bool found = false;
};

// The leaf a saved path names: an exact path match (two make it none), a lone
// name match of a one-segment path that is no catch-all, else the classifier
// with the path as the one hint.
ResolvedCategoryID resolveCategoryID(const leafCatalog& catalog, const std::string& title,
                                     const std::vector<std::string>& path, const ChatFunction& chat);

std::vector<FillCategoryNamesBatchItem> fillCategoryNames(const leafCatalog& catalog,
                                                          const std::vector<std::string>& ids,
                                                          const BackendCall& backend);
std::vector<FillCategoryIDsByNameItem> fillCategoryIDs(const leafCatalog& catalog, const std::vector<std::string>& ids,
                                                       const ChatFunction& chat, const BackendCall& backend);

}  // namespace kelo::desk
