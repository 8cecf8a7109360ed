// The page form of the product list: only the members the front end's pages
// draw (README, "The product list's page form"), and, for a refresh, only the
// records changed since the list the page holds.
//
// GET /api/v1/products?view=page answers {"version", "products"}; with
// &since=<version> it answers the change set {"version", "total", "changed",
// "at", "removed"}: the records changed or added in that time with their
// positions in the list now (ascending), and the ids that left it. Unchanged:
// {"version", "changed":[], "at":[], "removed":[]}. A version of another
// scope, another run of the store or older than the change log answers the
// whole list again.
//
// A first load may come in parts: &limit=<n> answers the first n records as
// {"version", "total", "products", "next"}, and &after=<id>&limit=<n> the n
// records after that id in the list now as {"version", "products", "next"};
// "next" (the last id sent) is there while more follow. An id no longer listed answers no records. Parts are
// taken at different moments: the caller asks for the change set since the
// first part's version afterwards, and starts over when an id it asked after
// is in that set. With since, after and limit are not read.
#pragma once

#include <string>

#include "back/library/store.h"
#include "common/http/http.h"

namespace kelo {

// Member for member what the pages read; see toPageProduct. Thread-compatible
// value type.
struct PageSource {
  std::string platform;
  std::string itemId;
  std::string shopName;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("platform", s.platform);
    f("itemId", s.itemId);
    f("shopName", s.shopName);
  }
};

struct PageProduct {
  std::string id;
  std::string owner;
  PageSource source;
  std::string name;
  std::string description;  // the list form's start
  double price = 0;
  std::string currency;
  std::string status;
  std::string cover;  // the first image
  int64_t imageCount = 0;
  std::string video;
  std::string optimizedCover;
  bool watermarked = false;
  Shipping shipping;
  std::string folderId;
  std::string uploadedItemId;
  std::string createdAt;
  std::string updatedAt;
  bool hasSnapshot = false;
  int64_t specCount = 0;
  double minPrice = 0;
  int64_t skuImageCount = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id);
    f("owner", s.owner, json::kOmitEmpty);
    f("source", s.source);
    f("name", s.name);
    f("description", s.description);
    f("price", s.price);
    f("currency", s.currency);
    f("status", s.status);
    f("cover", s.cover, json::kOmitEmpty);
    f("imageCount", s.imageCount);
    f("video", s.video, json::kOmitEmpty);
    f("optimizedCover", s.optimizedCover, json::kOmitEmpty);
    f("watermarked", s.watermarked, json::kOmitEmpty);
    f("shipping", s.shipping);
    f("folderId", s.folderId);
    f("uploadedItemId", s.uploadedItemId, json::kOmitEmpty);
    f("createdAt", s.createdAt);
    f("updatedAt", s.updatedAt);
    f("hasSnapshot", s.hasSnapshot, json::kOmitEmpty);
    f("specCount", s.specCount);
    f("minPrice", s.minPrice);
    f("skuImageCount", s.skuImageCount);
  }
};

// The page form of a stored record. Pure.
PageProduct toPageProduct(const Product& p, bool hasSnapshot);
// Its encoding as the lists keep it (hasSnapshot left out). Pure.
ListForm makePageForm(const Product& p);
// makePageForm(p), made on first use and kept with it. Thread-safe.
// REQUIRES: p is not changed while it lives.
const ListForm& pageFormOf(const Product& p);

// What a page-form request asks for; every member empty: the whole list.
struct PageListAsk {
  std::string since;  // a version: its change set
  std::string after;  // a part: the records after this id
  size_t limit = 0;   // a part: at most this many records; 0: all
};

// Reads since, after and limit from the query; a limit that is no positive
// number is none. Pure.
PageListAsk pageListAskOf(const http::Request& r);

// Answers the page form (whole, a part, or the change set after the version
// `since`) of the live products in scope. Thread-safe.
void writePageList(http::ResponseWriter& w, Store& store, const Scope& scope, const PageListAsk& ask);

}  // namespace kelo
