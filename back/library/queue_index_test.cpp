// The queue index must answer what a walk over the whole library answers,
// after every kind of change the store makes to a record or to the list.
#include "back/library/queue_index.h"

#include <gtest/gtest.h>

#include <functional>

#include "back/library/store.h"
#include "back/testing/test_backend.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

// The name is built once from the starting owner and status, and failure messages print it: a2
// still reads "alice collected" after it turns ready and moves to bob.
Product queued(const std::string& owner, const std::string& status, const std::string& createdAt,
               const std::string& id = "") {
  Product p;
  p.id = id;
  p.owner = owner;
  p.name = owner + " " + status;
  p.status = status;
  p.createdAt = createdAt;
  return p;
}

// What the queue index stands in for: the owner's live products filtered by
// status, in list order.
std::vector<std::pair<ProductRef, bool>> scanned(Store& s, const std::string& owner) {
  std::vector<std::pair<ProductRef, bool>> out;
  for (const ProductEntry& e : s.ListScopedRefs(Scope{owner, false}))
    if (inUploadQueue(e.product->status)) out.emplace_back(e.product, e.hasSnapshot);
  return out;
}

// Gives the store's queued list the same shape as scanned(), so the two can be compared element by
// element.
std::vector<std::pair<ProductRef, bool>> indexed(Store& s, const std::string& owner) {
  std::vector<std::pair<ProductRef, bool>> out;
  for (const ProductEntry& e : s.ListQueuedRefs(owner)) out.emplace_back(e.product, e.hasSnapshot);
  return out;
}

// Changes a copy and puts it back inside one WithLock call, so the read and the write share the
// lock. The id must exist, because find's result is dereferenced.
void setStatus(Store& s, const std::string& id, const char* status) {
  s.WithLock([&](LockedStore& l) {
    Product p = *l.find(id);
    p.status = status;
    l.put(std::move(p));
  });
}

// The steps run in order on one store, each building on what the earlier ones left, so moving or
// dropping one can break a later one. After each step both lists are compared for three owners.
TEST(QueueIndex, QueuedListsMatchAFullScanAfterEveryChange) {
  testing::TempDir dir;
  FakeClock clock(fromUnixMillis(1'760'000'000'000));
  StoreOptions o;
  o.clock = &clock;
  o.flushDelay = 5ms;
  std::shared_ptr<Store> store = Store::NewStore(dir.path(), o).value();

  // Equal createdAt texts keep list order; one is older than all.
  const std::string t1 = "2026-01-01T00:00:00Z", t2 = "2026-01-02T00:00:00Z";
  std::string a1 = store->Add(queued("alice", "ready", t2))->id;
  std::string a2 = store->Add(queued("alice", "collected", t1))->id;
  std::string a3 = store->Add(queued("alice", "failed", t2))->id;
  store->Add(queued("bob", "ready", t1));
  std::string a4 = store->Add(queued("alice", "uploaded", t1))->id;
  store->Add(queued("bob", "uploading", t2));
  const EditSpec alice{.scope = Scope{"alice", false}};

  struct Step {
    const char* what;
    // The steps capture by reference, so those after the reopening use the new store.
    std::function<void()> run;
  } steps[] = {
      {"as loaded", [] {}},
      {"put into the queue", [&] { setStatus(*store, a2, "ready"); }},
      {"put between queue states", [&] { setStatus(*store, a1, "uploading"); }},
      {"edited out of the queue",
       [&] {
         ASSERT_TRUE(store
                         ->Edit(a3, alice,
                                [](Product& p) {
                                  // "edited" is not a queue status, so a3 must leave alice's
                                  // queue.
                                  p.status = "edited";
                                  return Status::OK();
                                })
                         .ok());
       }},
      {"edited with an undo snapshot",
       [&] {
         // A copy, so the later edit that uses alice stays without the undo flag.
         EditSpec undoable = alice;
         undoable.undoable = true;
         ASSERT_TRUE(store
                         ->Edit(a4, undoable,
                                [](Product& p) {
                                  // The status stays "uploaded", so a4 must remain listed; its
                                  // snapshot flag is compared as well.
                                  p.name = "renamed";
                                  return Status::OK();
                                })
                         .ok());
       }},
      {"given to another member",
       [&] {
         ASSERT_TRUE(store
                         ->Edit(a2, alice,
                                [](Product& p) {
                                  // The status stays "ready", so a2 must move from alice's queue
                                  // to bob's. Bob then owns three records, his two from the start
                                  // and a2, which the count in the later removal step relies on.
                                  p.owner = "bob";
                                  return Status::OK();
                                })
                         .ok());
       }},
      {"trashed", [&] { ASSERT_TRUE(store->Delete(a1).ok()); }},
      {"restored", [&] { ASSERT_TRUE(store->RestoreTrash(a1).ok()); }},
      {"added older than the rest", [&] { store->Add(queued("alice", "ready", "2025-12-31T00:00:00Z")); }},
      {"added under a known id", [&] { store->Add(queued("alice", "failed", t1, a4)); }},
      {"an earlier record purged",
       [&] {
         ASSERT_TRUE(store->Delete(a1).ok());
         // Only a1 is in alice's trash here, as its earlier deletion was undone by the restore
         // step.
         ASSERT_EQ(store->EmptyTrashScoped(Scope{"alice", false})->size(), 1u);
       }},
      {"another member removed", [&] { EXPECT_EQ(store->DeleteByOwner("bob"), 3u); }},
      {"reopened",
       [&] {
         // The old store is closed and released before another opens the same directory.
         store->Close();
         store.reset();
         store = Store::NewStore(dir.path(), o).value();
       }},
      {"a reopened record moved", [&] { setStatus(*store, a4, "ready"); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
    // carol never owns a record, so she covers the lookup that finds no owner.
    for (const char* owner : {"alice", "bob", "carol"}) {
      SCOPED_TRACE(owner);
      std::vector<std::pair<ProductRef, bool>> want = scanned(*store, owner), got = indexed(*store, owner);
      // Equal sizes must hold before the loop below indexes both lists by the same i.
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i << ": " << got[i].first->name << " for " << want[i].first->name;
        EXPECT_EQ(got[i].second, want[i].second) << i;
      }
    }
  }
  // Two empty lists would match as well; a4, just set to "ready", shows that the last comparison
  // had something to compare.
  EXPECT_FALSE(indexed(*store, "alice").empty());
  store->Close();
}

}  // namespace
}  // namespace kelo
