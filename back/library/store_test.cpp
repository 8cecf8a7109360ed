// The product store: its files, the delayed writer, batches, scope, undo and
// the one edit operation.
#include "back/library/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "back/testing/sync_fault.h"
#include "back/testing/test_backend.h"
#include "common/base/files.h"
#include "common/base/journal.h"
#include "common/json/json.h"

namespace kelo {
namespace {

using testing::TempDir;
using testing::writeFile;
using namespace std::chrono_literals;

// Polls until pred holds; bounded by a generous wait so a slow machine passes.
template <class P>
bool eventually(P pred) {
  // The deadline is compared after a failed check, so a condition that already holds returns at
  // once, and one that never holds costs about ten seconds before the test fails.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Folds every read failure into one marker text, so a single string comparison tells an absent
// file ("<missing>") from one that exists but is empty ("").
std::string fileText(const std::string& path) {
  Result<std::string> r = readFile(path);
  return r.ok() ? *r : "<missing>";
}

// An empty id leaves the choice to Add, which fills one in. Images are set to a present but empty
// list rather than left unset, a difference the store tests look at: Add answers with the empty
// list, while Get hands back none.
Product item(const std::string& owner, const std::string& name, const std::string& id = "") {
  Product p;
  p.id = id;
  p.owner = owner;
  p.name = name;
  p.status = "collected";
  p.images = std::vector<std::string>{};
  return p;
}

// A store over a temporary folder with a fake clock and a short delay.
struct Fixture {
  // Members are destroyed in reverse order, so the store goes first, while the clock it points to
  // and the folder it writes in still exist. Keep store last.
  TempDir dir;
  // The time stays put until a test advances it, so tests can compare a stored time with
  // formatRFC3339(clock.now()) exactly.
  FakeClock clock{fromUnixMillis(1'760'000'000'000)};
  std::shared_ptr<Store> store;

  // The status is dropped here because a constructor cannot return it. If opening failed, store
  // would be null and the first use would crash; tests that care about the result call open again
  // and assert on it.
  explicit Fixture(std::chrono::milliseconds delay = 20ms) { open(delay); }
  Status open(std::chrono::milliseconds delay = 20ms) {
    // The fixture's hold on the old store is given up before the new one opens the same folder, so
    // two stores do not share the files. It also means a failed open leaves store null rather than
    // pointing at the earlier one.
    store.reset();
    StoreOptions o;
    // The store gets a plain pointer, so the fixture's clock has to outlive it.
    o.clock = &clock;
    o.flushDelay = delay;
    Result<std::shared_ptr<Store>> s = Store::NewStore(dir.path(), o);
    if (!s.ok()) return s.status();
    store = *s;
    return Status::OK();
  }
  std::string file(const std::string& name) const { return fileText(dir.file(name)); }
};

// ---- files ----

TEST(StoreFiles, EmptyFolderOpensAndClosesWithoutWritingAnything) {
  TempDir d;
  // Neither "data" nor "sub" exists yet, so the open has to create both levels itself.
  Result<std::shared_ptr<Store>> s = Store::NewStore(d.file("data/sub"));
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(fileText(d.file("data/sub/products.json")), "<missing>");  // opening writes nothing
  struct stat st {};
  ASSERT_EQ(stat(d.file("data/sub").c_str(), &st), 0);
  // The mask strips the file type bits that stat mixes into st_mode, leaving the permissions: full
  // access for the owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  (*s)->Close();
  (*s)->Close();
  // Closing only waits for the journals; nothing was changed, so nothing is written.
  EXPECT_EQ(fileText(d.file("data/sub/products.json")), "<missing>");
  // An empty text rather than "<missing>" means the journal file is created by the open, unlike
  // products.json, which waits for a rewrite.
  EXPECT_EQ(fileText(d.file("data/sub/products.journal")), "");
  EXPECT_EQ((*s)->writes().products, 0);
  EXPECT_EQ((*s)->writes().productsJournal, 0);
}

TEST(StoreFiles, WrittenBytesAreTheProductEncoderAndReloadWhole) {
  Fixture f;
  Product a = item("alice", "甲");
  a.images = std::vector<std::string>{"http://x/1.jpg"};
  // A present but empty list is easy to lose on the way through JSON; the last check of this test
  // needs it to come back present.
  a.variations = std::vector<Variation>{};
  f.store->Add(a);
  f.store->Add(item("bob", "乙"));
  ASSERT_TRUE(f.store->persist().ok());
  // Records are copied out under the lock in the store's own order, which is the order the file
  // has to follow. ListScoped would not do here, as it sorts by time.
  std::vector<Product> all = f.store->WithLock([](LockedStore& l) {
    std::vector<Product> v;
    for (const ProductRef& p : l.products()) v.push_back(*p);
    return v;
  });
  Result<std::string> expected = encodeProductsFile(all);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(f.file("products.json"), *expected);
  // The flag is worked out for a reader from whether a snapshot exists, so it has no place in the
  // saved record.
  EXPECT_EQ(f.file("products.json").find("hasSnapshot"), std::string::npos);

  f.store->Close();
  ASSERT_TRUE(f.open().ok());
  // A scope with true as its second member covers all owners, which is why the owner can be left
  // empty.
  std::vector<Product> back = f.store->ListScoped({"", true});
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, "甲");
  EXPECT_EQ(back[0].images, a.images);
  EXPECT_TRUE(back[0].variations.has_value());  // [] stays present
}

TEST(StoreFiles, DamagedProductsFileIsBackedUpByteForByteAndTheJournalStillReplaysOverIt) {
  Fixture f;
  // The store is let go before the file is planted, so no open store is working in the folder and
  // the next open reads exactly these bytes.
  f.store.reset();
  // The space after \x01 matters to the compiler: a hex escape takes as many hex digits as follow,
  // and the "b" of "broken" would be read as one.
  const std::string damaged = "[{\"id\":\"x\",\x01 broken";
  writeFile(f.dir.file("products.json"), damaged);
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.store->Count(), 0u);
  EXPECT_EQ(fileText(f.dir.file("products.json.bak")), damaged);
  EXPECT_EQ(f.file("products.json"), damaged);  // untouched until a change
  Product added = *f.store->Add(item("alice", "新"));
  // This second open meets the damaged file again, since nothing has rewritten it. The added
  // product comes back from the journal alone, and the backup must still hold the first bytes.
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.store->Count(), 1u);
  EXPECT_EQ(fileText(f.dir.file("products.json.bak")), damaged);
  ASSERT_TRUE(f.store->persist().ok());  // the rewrite replaces the damaged file
  std::vector<Product> parsed;
  ASSERT_TRUE(json::unmarshal(f.file("products.json"), parsed).ok()) << f.file("products.json");
  // One record, not a merge with remains of the damaged text: the rewrite is made from what the
  // store holds in memory.
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].id, added.id);
}

TEST(StoreFiles, AFileThatCannotBeReadFailsTheOpenAndIsLeftAlone) {
  for (const char* name : {"products.json", "history.json", "folders.json"}) {
    SCOPED_TRACE(name);
    TempDir d;
    // Reading a directory as a file fails even for a user whom permission bits would not stop, so
    // the test does not depend on who runs it.
    std::filesystem::create_directories(d.file(name));  // a folder where the file belongs
    Result<std::shared_ptr<Store>> s = Store::NewStore(d.path());
    ASSERT_FALSE(s.ok());
    // An unreadable file is treated differently from a damaged one. Damage is backed up and the
    // store starts empty; here the contents are unknown, so starting empty could end in
    // overwriting good data, and the open fails instead.
    EXPECT_EQ(s.status().code(), Code::kIO) << s.status().message();
    EXPECT_TRUE(std::filesystem::is_directory(d.file(name)));
    EXPECT_FALSE(std::filesystem::exists(d.file(std::string(name) + ".bak")));
  }
}

TEST(StoreFiles, NullAndEmptyFilesStartEmpty) {
  Fixture f;
  f.store.reset();
  // A JSON null is valid and stands for no products, so it must not be taken for damage: no .bak
  // file may appear.
  writeFile(f.dir.file("products.json"), "null");
  writeFile(f.dir.file("history.json"), "{}");
  writeFile(f.dir.file("folders.json"), "[]");
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.store->Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.dir.file("products.json.bak")));
}

TEST(StoreFiles, HistoryWithTwoSnapshotsForOneIdKeepsTheLastAndIsRewrittenAtOnce) {
  Fixture f;
  f.store.reset();
  writeFile(f.dir.file("products.json"), R"([{"id":"p1","name":"now"}])");
  writeFile(f.dir.file("history.json"),
            R"({"p1":[{"id":"p1","name":"first"},{"id":"p1","name":"second"}],"p2":[{"id":"p2","name":"only"}]})");
  ASSERT_TRUE(f.open().ok());
  // The count is read straight after the open, with no polling, so the rewrite has to happen
  // inside the open and not later in the delayed writer.
  EXPECT_EQ(f.store->writes().history, 1);
  ProductHistory h;
  ASSERT_TRUE(json::unmarshal(f.file("history.json"), h).ok());
  // Indexing a map with a missing key inserts an empty list, so a lost "p1" shows up here as size
  // 0 instead of a crash on the next line.
  ASSERT_EQ(h["p1"].size(), 1u);
  EXPECT_EQ(h["p1"][0].name, "second");
  EXPECT_EQ(h["p2"][0].name, "only");
  std::optional<Product> snap = f.store->PopSnapshot("p1");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->name, "second");
}

TEST(StoreFiles, ADuplicatedIdResolvesToTheLaterPositionForEveryOperation) {
  Fixture f;
  f.store.reset();
  writeFile(f.dir.file("products.json"),
            R"([{"id":"d","name":"early","owner":"alice"},{"id":"k","name":"keep"},)"
            R"({"id":"d","name":"late","owner":"alice","deletedAt":"2026-01-01T00:00:00Z"}])");
  ASSERT_TRUE(f.open().ok());
  // Get looks at live records. The id resolves to the third record, which is in the trash, so the
  // live first record must not be offered in its place.
  EXPECT_FALSE(f.store->Get("d"));  // the later copy is trashed
  ASSERT_TRUE(f.store->GetAny("d"));
  EXPECT_EQ(f.store->GetAny("d")->name, "late");
  // The list has to follow the same rule as the look-up: the early copy is live and owned by
  // alice, yet it stays hidden behind the later one.
  EXPECT_TRUE(f.store->ListScoped({"alice", false}).empty());
  ASSERT_EQ(f.store->ListTrashScoped({"alice", false}).size(), 1u);
  // Purging the winner never lets the shadowed copy reappear.
  EXPECT_EQ(f.store->EmptyTrashScoped({"alice", false})->size(), 1u);
  EXPECT_FALSE(f.store->GetAny("d"));
  // The file held three records, two of them with id "d". After the purge "k" is left alone, so
  // both copies went and not just the one that was listed.
  EXPECT_EQ(f.store->Count(), 1u);
}

// ---- delayed writer and batches ----

// Copies the data folder as a crash would leave it at this moment and opens a
// store over the copy.
std::shared_ptr<Store> openCopy(const Fixture& f, const TempDir& into) {
  // The source store is still open and has not been closed or told to persist, so the copy holds
  // just what earlier calls had already put in the files.
  std::filesystem::copy(f.dir.path(), into.file("copy"), std::filesystem::copy_options::recursive);
  StoreOptions o;
  // An explicitly empty list keeps load migrations away from the copy, so the checks see what the
  // files carried and not what a migration made of it.
  o.migrations = std::vector<LoadMigration>{};
  Result<std::shared_ptr<Store>> s = Store::NewStore(into.file("copy"), o);
  // An ASSERT macro returns without a value and so cannot be used in a function that returns one.
  // The failure is noted here and the null result makes the caller stop.
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? *s : nullptr;
}

TEST(StoreWriter, EveryChangeIsOnDiskWhenItsCallReturns) {
  const Scope alice{"alice", false};
  // Each case applies change to the live store and runs check on a second store opened over a copy
  // of its files. An id is passed in because it is created anew for each case.
  struct Case {
    const char* name;
    std::function<void(Store&, const std::string& id)> change;
    std::function<void(Store&, const std::string& id)> check;
  } cases[] = {
      {"add", [](Store&, const std::string&) {},
       [](Store& s, const std::string& id) { EXPECT_EQ(s.GetAny(id)->name, "v1"); }},
      {"undoable edit",
       [&](Store& s, const std::string& id) {
         // ASSERT inside a lambda leaves that lambda and not the test, so after a failure here the
         // copy and the check still run and may report more.
         ASSERT_TRUE(s.Edit(id, {.scope = alice, .undoable = true}, [](Product& p) {
                        p.name = "v2";
                        return Status::OK();
                      }).ok());
       },
       [](Store& s, const std::string& id) {
         EXPECT_EQ(s.GetAny(id)->name, "v2");
         // The snapshot has to survive together with the edit; a journal that carried the new name
         // alone would make the edit impossible to undo after a restart.
         EXPECT_EQ(s.PopSnapshot(id)->name, "v1");
       }},
      {"undo",
       [&](Store& s, const std::string& id) {
         ASSERT_TRUE(s.Edit(id, {.scope = alice, .undoable = true}, [](Product& p) {
                        p.name = "v2";
                        return Status::OK();
                      }).ok());
         ASSERT_TRUE(s.Undo(id, alice).ok());
       },
       [](Store& s, const std::string& id) {
         EXPECT_EQ(s.GetAny(id)->name, "v1");
         // Undo uses up the snapshot, and that removal must be on disk too, or a restart would
         // offer the same undo a second time.
         EXPECT_FALSE(s.HasSnapshot(id));
       }},
      {"trash", [](Store& s, const std::string& id) { ASSERT_TRUE(s.Delete(id).ok()); },
       [](Store& s, const std::string& id) { EXPECT_FALSE(s.GetAny(id)->deletedAt.empty()); }},
      {"restore from the trash",
       [](Store& s, const std::string& id) {
         ASSERT_TRUE(s.Delete(id).ok());
         ASSERT_TRUE(s.RestoreTrash(id).ok());
       },
       [](Store& s, const std::string& id) { EXPECT_TRUE(s.Get(id)); }},
      {"empty the trash",
       [&](Store& s, const std::string& id) {
         // The snapshot is taken while the product is live, since Get does not find it once it is
         // in the trash. It gives the purge something to remove besides the record.
         s.Snapshot(*s.Get(id));
         ASSERT_TRUE(s.Delete(id).ok());
         ASSERT_EQ(s.EmptyTrashScoped(alice)->size(), 1u);
       },
       [](Store& s, const std::string& id) {
         EXPECT_FALSE(s.GetAny(id));
         EXPECT_FALSE(s.HasSnapshot(id));
         // The one left is bob's record, so the purge kept to alice's scope.
         EXPECT_EQ(s.Count(), 1u);
       }},
      {"delete by owner", [](Store& s, const std::string&) { EXPECT_EQ(s.DeleteByOwner("alice"), 1u); },
       [](Store& s, const std::string& id) {
         EXPECT_FALSE(s.GetAny(id));
         EXPECT_EQ(s.Count(), 1u);
       }},
      {"a locked-store change",
       [](Store& s, const std::string& id) {
         // Whatever the callback returns comes back from WithLock. The record is copied, changed
         // and put back, because the change reaches the store and its journal through put and not
         // through the found record.
         s.WithLock([&](LockedStore& l) {
           Product p = *l.find(id);
           p.stock = 42;
           return l.put(std::move(p));
         });
       },
       [](Store& s, const std::string& id) { EXPECT_EQ(s.GetAny(id)->stock, 42); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(10s);  // no rewrite can help: only the journal
    // A second owner's record lets the checks tell removing alice's products (count 1) from
    // removing everything (count 0).
    f.store->Add(item("bob", "other"));
    std::string id = f.store->Add(item("alice", "v1"))->id;
    c.change(*f.store, id);
    // Declared before the store that opens inside it, so that store is destroyed first and its
    // folder afterwards.
    TempDir crash;
    std::shared_ptr<Store> after = openCopy(f, crash);
    ASSERT_TRUE(after);
    c.check(*after, id);
    EXPECT_EQ(fileText(crash.file("copy/products.json")), "<missing>") << "the journal alone carried it";
  }
}

TEST(StoreWriter, AJournalPastItsBoundIsFoldedIntoTheSnapshotAndRestarted) {
  Fixture f;
  f.store.reset();
  StoreOptions o;
  o.clock = &f.clock;
  o.flushDelay = 20ms;
  // A low floor lets a small test reach the bound. Each round journals the 200-character
  // description twice, in the product and in its snapshot, so 50 rounds write over 20,000 bytes
  // against a floor of 4,096.
  o.journalBoundFloor = 4096;
  Result<std::shared_ptr<Store>> s = Store::NewStore(f.dir.path(), o);
  ASSERT_TRUE(s.ok());
  f.store = *s;
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    Product p = item("alice", "n" + std::to_string(i));
    p.description = std::string(200, 'x');
    ids.push_back(f.store->Add(p)->id);
    f.store->Snapshot(*f.store->Get(ids.back()));
  }
  // The folding runs on the delayed writer and not inside Add, so the counters have to be polled.
  // Both files are expected, since the one journal carries products and snapshots alike.
  ASSERT_TRUE(eventually([&] { return f.store->writes().products >= 1 && f.store->writes().history >= 1; }));
  // Restarted: it holds at most its bound (a quarter of the snapshot) and the last entry.
  ASSERT_TRUE(eventually(
      [&] { return fileText(f.dir.file("products.journal")).size() < fileText(f.dir.file("products.json")).size(); }));
  f.store->Close();
  std::vector<Product> onDisk;
  ASSERT_TRUE(json::unmarshal(f.file("products.json"), onDisk).ok());
  // The file may have been written when fewer than 50 products existed; the later ones are then
  // still in the journal. The full count is therefore checked after the reopen, where file and
  // journal come together.
  EXPECT_GE(onDisk.size(), 1u);
  ASSERT_TRUE(f.open().ok());
  ASSERT_EQ(f.store->Count(), 50u);
  for (const std::string& id : ids) {
    // A gap between writing the snapshot file and restarting the journal would lose the entries
    // made in between, so every id is looked up and not just the total.
    EXPECT_TRUE(f.store->Get(id)) << id;
    EXPECT_TRUE(f.store->HasSnapshot(id)) << id;
  }
}

// One journal line of each entry, as the store writes them.
std::string entryLine(std::string_view key, const Product& p) {
  // The key names the operation ("put" for a product here) and its value is the whole record;
  // journalLine then puts the payload into the form of a journal line. Dereferencing the result
  // assumes the record can be encoded.
  return journalLine("{\"" + std::string(key) + "\":" + *json::marshal(p) + "}");
}
std::string delLine(std::string_view key, std::string_view id) {
  // The id is pasted between quotes without escaping, which suits the plain ids used here but not
  // one holding a quote or a backslash.
  return journalLine("{\"" + std::string(key) + "\":\"" + std::string(id) + "\"}");
}

TEST(StoreFiles, AnOlderBuildsSeparateSnapshotJournalLoadsAndIsFoldedIn) {
  Fixture f;
  f.store.reset();
  Product a = item("alice", "a1", "a"), b = item("alice", "b1", "b"), c = item("alice", "c1", "c");
  // The starting state is a and b, with a snapshot b0 for b. The journals below then change it, so
  // the expected result depends on replaying them over the files.
  writeFile(f.dir.file("products.json"), *encodeProductsFile({a, b}));
  writeFile(f.dir.file("history.json"), *encodeHistoryFile({{"b", {item("alice", "b0", "b")}}}));
  Product a2 = a;
  a2.name = "a2";
  // Replayed over {a, b}, this gives a the name a2, adds c and drops b, which leaves two products.
  writeFile(f.dir.file("products.journal"), entryLine("put", a2) + entryLine("put", c) + delLine("del", "b"));
  // The older form: snapshots as put/del in a journal of their own.
  writeFile(f.dir.file("history.journal"),
            entryLine("put", a) + delLine("del", "b") + entryLine("put", item("alice", "c0", "c")));
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.store->Count(), 2u);
  EXPECT_EQ(f.store->Get("a")->name, "a2");
  EXPECT_FALSE(f.store->GetAny("b"));
  EXPECT_FALSE(f.store->HasSnapshot("b"));
  // Once its entries are in history.json the old journal has to be emptied; otherwise they would
  // replay at each open and bring back snapshots that had since been used.
  EXPECT_EQ(f.file("history.journal"), "") << "folded into history.json and emptied";
  EXPECT_EQ(f.store->PopSnapshot("c")->name, "c0");
  // The folding left a with the snapshot a1. This edit must replace it with a2, the state just
  // before the change.
  ASSERT_TRUE(f.store
                  ->Edit("a", {.scope = {"alice", false}, .undoable = true},
                         [](Product& p) {
                           p.name = "a3";
                           return Status::OK();
                         })
                  .ok());
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.store->Get("a")->name, "a3");
  EXPECT_EQ(f.store->PopSnapshot("a")->name, "a2");
  // c0 is still in the history.json written by the folding, so its absence proves that the pop was
  // journaled and replays over that file.
  EXPECT_FALSE(f.store->HasSnapshot("c"));
}

TEST(StoreWriter, AnUndoableEditIsOneFlushAndACrashInsideItUndoesNothing) {
  Fixture f(10s);
  std::string id = f.store->Add(item("alice", "v1"))->id;
  // The counters are copied before the edit, so the check below sees the edit's own flush without
  // the one made by Add.
  const StoreWrites before = f.store->writes();
  ASSERT_TRUE(f.store
                  ->Edit(id, {.scope = {"alice", false}, .undoable = true},
                         [](Product& p) {
                           p.name = "v2";
                           return Status::OK();
                         })
                  .ok());
  EXPECT_EQ(f.store->writes().productsJournal - before.productsJournal, 1);
  EXPECT_EQ(fileText(f.dir.file("history.journal")), "<missing>") << "nothing of it elsewhere";
  // The snapshot's line comes first: a write cut after it leaves the product
  // as it was, with a snapshot equal to it.
  std::string journal = f.file("products.journal");
  // Three lines are the product from Add, then the snapshot and the changed product from the edit.
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 3);
  // The search starts before the final newline, so it finds the end of the second line, and the +1
  // keeps that newline. For "A\nB\nC\n" it starts at index 4, finds 3 and cuts to "A\nB\n".
  std::string cut = journal.substr(0, journal.rfind('\n', journal.size() - 2) + 1);
  TempDir crash;
  std::filesystem::copy(f.dir.path(), crash.file("copy"), std::filesystem::copy_options::recursive);
  // The first 40 bytes of the third line are put back, as a write that stopped midway would leave
  // them. The replay has to drop this torn tail and still accept the two whole lines before it.
  writeFile(crash.file("copy/products.journal"), cut + journal.substr(cut.size(), 40));
  Result<std::shared_ptr<Store>> after = Store::NewStore(crash.file("copy"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)->Get(id)->name, "v1");
  // The snapshot entry was complete, so it does replay. It equals the record, which means an undo
  // from here changes no undoable member.
  EXPECT_EQ((*after)->PopSnapshot(id)->name, "v1");
}

// A record with members of every shape, so a replay that loses or reorders
// any of them shows in its bytes.
Product richItem(const std::string& owner) {
  // Spaces at both ends, quotes and non-ASCII text would each change if a replay trimmed, escaped
  // or re-encoded the name differently.
  Product p = item(owner, "  夏季 T 恤 \"特价\"  ");
  // The length has a second use: a journal entry holding the whole record can't pass for one
  // holding a few members.
  p.description = std::string(3000, 'd') + "描述\n\\";
  p.price = 12.5;
  // The empty string in the middle keeps its place in the list; dropping it would shift the third
  // image to the second position.
  p.images = std::vector<std::string>{"https://img/1.jpg", "", "https://img/3.jpg"};
  p.variations = std::vector<Variation>{{"颜色", std::vector<std::string>{"红", "蓝"}, {"a.jpg", "b.jpg"}}};
  p.models = std::vector<Model>{{"红", 9.9, 3, "S1", "a.jpg", std::vector<int64_t>{0}}};
  p.attributes.attrs = std::map<std::string, std::string>{{"材质", "棉"}};
  p.logistics = std::vector<LogisticsChannel>{};
  p.status = "ready";
  // As collected: the source's texts kept for the listing check.
  p.collectedRisk = SourceReview{{{"description", std::string(2000, 's')}}, {{"title", "原标题"}}};
  return p;
}

TEST(StoreWriter, AChangeOfSomeMembersJournalsThemAloneAndReplaysByteForByte) {
  // With the rewrite held off for ten seconds, the journal keeps growing at its end, and the text
  // added by one case can be cut out by position.
  Fixture f(10s);
  const std::string id = f.store->Add(richItem("alice"))->id;
  const std::string other = f.store->Add(richItem("alice"))->id;
  struct Case {
    const char* name;
    std::function<void(LockedStore&)> change;
    bool small = true;  // the members alone, not the record
  } cases[] = {
      {"claim",
       [&](LockedStore& l) {
         Product p = *l.find(id);
         p.status = "uploading";
         p.uploadError.clear();
         p.updatedAt = "2026-05-01T14:03:09+08:00";
         // The list names the members that go into the journal. One changed in the record but left
         // out here would not be part of what the entry is meant to carry, so the list must match
         // the assignments above.
         l.putMembers(std::move(p), {"status", "uploadError", "updatedAt"});
       }},
      {"report as a write-back",
       [&](LockedStore& l) {
         Product p = *l.find(id);
         p.status = "uploaded";
         p.uploadedItemId = "778899";
         p.name = "夏季 T 恤";
         // Passing no source texts leaves the stored ones as they are, and keeps their 2,000
         // characters out of this entry.
         l.replaceCollected(std::move(p), std::nullopt, {"status", "uploadedItemId", "uploadError", "name"});
       }},
      {"a write-back with fresh source texts",
       [&](LockedStore& l) {
         Product p = *l.find(id);
         p.name = "新名";
         // Merged as collection merges: the earlier texts stay, the new join.
         SourceReview fresh = *p.collectedRisk;
         // These texts join the entry as a whole, the long earlier one included, which is why this
         // case is not held to the small size.
         fresh.fields.push_back({"title", "新来源"});
         l.replaceCollected(std::move(p), fresh, {"name"});
       },
       false},
      {"a record removed after its change",
       [&](LockedStore& l) {
         Product p = *l.find(other);
         p.status = "failed";
         l.putMembers(std::move(p), {"status"});
         // The change and the removal happen under one lock hold and must replay in that order. If
         // the member change were applied last or brought the record back, the copy would hold one
         // product too many.
         l.removeIf([&](const Product& q) { return q.id == other; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh in each round, since the journal still holds the entries of the earlier cases.
    const size_t before = f.file("products.journal").size();
    f.store->WithLock([&](LockedStore& l) { c.change(l); });
    // Close waits for the journal, so the file read next includes this change. The store is
    // therefore opened again at the end of the round.
    f.store->Close();  // on disk
    const std::string added = f.file("products.journal").substr(before);
    if (c.small) {
      // The long description and source text alone make over 5,000 bytes, so an entry under 600
      // cannot contain the full record.
      EXPECT_LT(added.size(), 600u) << "the members alone, not the record";
    }
    TempDir crash;
    std::shared_ptr<Store> after = openCopy(f, crash);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Count(), f.store->Count());
    for (const std::string& key : {id, other}) {
      std::optional<Product> want = f.store->GetAny(key), got = after->GetAny(key);
      // After the last case the second record is gone from both stores, so being absent is a valid
      // match and the bytes are compared only when there is a record.
      ASSERT_EQ(got.has_value(), want.has_value()) << key;
      if (want) {
        // Comparing the encoded text covers all encoded members at once, including their order and
        // the difference between an empty list and none.
        EXPECT_EQ(*json::marshal(*got), *json::marshal(*want)) << key;
      }
    }
    // The next case continues from this state, so a member lost in one replay would also show in
    // the later rounds.
    ASSERT_TRUE(f.open(10s).ok());
  }
  EXPECT_EQ(f.store->Get(id)->uploadedItemId, "778899");
}

TEST(StoreWriter, BatchesDeferTheFlushToTheLastCloseOnTheirThread) {
  Fixture f;
  Product p = *f.store->Add(item("alice", "x"));
  // The first Add has already been flushed by now; the checks below count from here.
  const StoreWrites start = f.store->writes();
  std::string y;
  {
    Store::Batch outer = f.store->batch();
    // Batches on one thread nest. The flush is owed when the last of them closes, not when each
    // one does.
    Store::Batch inner = f.store->batch();
    y = f.store->Add(item("alice", "y"))->id;
    f.store->Snapshot(*f.store->GetAny(p.id));
    EXPECT_EQ(f.store->writes().productsJournal, start.productsJournal);
    EXPECT_TRUE(inner.close().ok());  // a batch is still open
    EXPECT_EQ(f.store->writes().productsJournal, start.productsJournal);
    // A second close must not count again, or it would end the outer batch too and flush early;
    // the unchanged counter in the next check depends on this.
    EXPECT_TRUE(inner.close().ok());  // closes once
    // Another thread's change is not part of the batch: it waits for itself.
    std::thread([&] { f.store->Add(item("bob", "elsewhere")); }).join();
    // The other thread has no batch, so its Add returns after its own flush. That flush takes
    // everything pending, including y and the snapshot, which makes the rise exactly one.
    EXPECT_EQ(f.store->writes().productsJournal, start.productsJournal + 1);
  }  // outer closes: the other thread's flush already carried y and the snapshot
  EXPECT_EQ(f.store->writes().productsJournal, start.productsJournal + 1);
  // The journal was enough; products.json itself has not been rewritten.
  EXPECT_EQ(f.store->writes().products, 0);
  ASSERT_TRUE(f.open().ok());
  EXPECT_TRUE(f.store->Get(y));
  EXPECT_TRUE(f.store->HasSnapshot(p.id));
}

// A batch answers for the changes it made and for any a failed write left
// behind, never OK while one of them is not on disk.
TEST(StoreWriter, ABatchAnswersForItsOwnChangesAndThoseKeptBehind) {
  Fixture f;
  const std::string x = f.store->Add(item("alice", "x"))->id;
  // The edit's result is handed back as it is. Inside an open batch it can be OK before anything
  // is on disk, and the answer about the disk comes from closing the batch.
  auto rename = [&](const std::string& id, const char* name) {
    return f.store->Edit(id, EditSpec{.scope = {"", true}}, [&](Product& p) {
      p.name = name;
      return Status::OK();
    });
  };
  // A batch without changes of its own probes for leftovers: its close fails if an earlier change
  // is still in memory only, and retries writing it.
  auto emptyBatch = [&] {
    Store::Batch b = f.store->batch();
    return b.close();
  };
  {
    Store::Batch b = f.store->batch();
    ASSERT_TRUE(rename(x, "x2").ok());
    // Another thread's change carries the batch's to disk with its own.
    std::thread([&] { EXPECT_TRUE(f.store->Add(item("bob", "y")).ok()); }).join();
    EXPECT_TRUE(b.close().ok());
  }
  EXPECT_TRUE(emptyBatch().ok());
  {
    // The fault holds until the end of this block, so syncing the journal fails for both threads
    // inside it and works again right after.
    testing::SyncFault fault("products.journal");
    std::thread([&] {
      Result<Product> added = f.store->Add(item("bob", "z"));
      // Without a batch, the Add itself reports the failure. The code says not saved rather than
      // not done: z stays in memory and is written later.
      EXPECT_EQ(added.status().code(), Code::kNotSaved);
    }).join();
    EXPECT_EQ(emptyBatch().code(), Code::kNotSaved) << "z is kept in memory only";
    Store::Batch failing = f.store->batch();
    // The edit succeeds in memory although the disk is failing, because the batch puts off the
    // write. The close is where the caller learns of it.
    ASSERT_TRUE(rename(x, "x3").ok());
    EXPECT_EQ(failing.close().code(), Code::kNotSaved);
  }
  EXPECT_TRUE(emptyBatch().ok()) << "the kept changes are written now";
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.store->Get(x)->name, "x3");
  // The three are x, y and z. The last one was reported as not saved at first and reached the disk
  // with the retry.
  EXPECT_EQ(f.store->Count(), 3u);
}

TEST(StoreWriter, BatchUndoOfAThousandProductsWritesEachFileOnce) {
  Fixture f(10s);  // the delayed writer stays out of the count
  std::vector<std::string> ids;
  {
    // The setup is batched as well, so that preparing a thousand products does not wait for the
    // disk at each step.
    Store::Batch b = f.store->batch();
    for (int i = 0; i < 1000; ++i) {
      Product p = *f.store->Add(item("alice", "v1"));
      ids.push_back(p.id);
      ASSERT_TRUE(f.store
                      ->Edit(p.id, {.scope = {"alice", false}, .undoable = true},
                             [](Product& q) {
                               q.name = "v2";
                               return Status::OK();
                             })
                      .ok());
    }
  }
  StoreWrites before = f.store->writes();
  {
    Store::Batch b = f.store->batch();
    for (const std::string& id : ids) ASSERT_TRUE(f.store->Undo(id, {"alice", false}).ok());
    // Closed by hand because the destructor has nowhere to return a status; a failed flush would
    // otherwise go unnoticed.
    ASSERT_TRUE(b.close().ok());
  }
  // The products and their snapshots' removals: one flush.
  EXPECT_EQ(f.store->writes().productsJournal - before.productsJournal, 1);
  EXPECT_EQ(f.store->Get(ids[999])->name, "v1");
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.store->Get(ids[999])->name, "v1");
  EXPECT_FALSE(f.store->HasSnapshot(ids[0]));
  ASSERT_TRUE(f.store->persistHistory().ok());
  // With all snapshots used by the undos, the rewritten file is an empty object and not a list of
  // ids with nothing under them.
  EXPECT_EQ(f.file("history.json"), "{}");
}

// ---- look-ups and scope ----

TEST(StoreLookups, TrashAndScopeDecideWhatIsFound) {
  Fixture f;
  Product own = *f.store->Add(item("alice", "a"));
  Product other = *f.store->Add(item("bob", "b"));
  Product trashed = *f.store->Add(item("alice", "t"));
  ASSERT_TRUE(f.store->Delete(trashed.id).ok());
  // Three things have to agree for a product to be found: the id exists, the scope covers its
  // owner, and its live or trashed state is within reach. The last row shows that owners are
  // compared with their letter case.
  struct Case {
    std::string id;
    Scope scope;
    Reach reach;
    bool found;
  } cases[] = {
      {own.id, {"alice", false}, Reach::kLive, true},     {other.id, {"alice", false}, Reach::kLive, false},
      {other.id, {"admin", true}, Reach::kLive, true},    {trashed.id, {"alice", false}, Reach::kLive, false},
      {trashed.id, {"alice", false}, Reach::kAny, true},  {trashed.id, {"alice", false}, Reach::kTrashed, true},
      {own.id, {"alice", false}, Reach::kTrashed, false}, {"nope", {"admin", true}, Reach::kAny, false},
      {own.id, {"Alice", false}, Reach::kLive, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.scope.owner);
    // The product pointer is null when nothing is found, with no distinction between an unknown id
    // and one outside the scope.
    EXPECT_EQ(f.store->Find(c.id, c.scope, c.reach).product != nullptr, c.found);
  }
  EXPECT_FALSE(f.store->Get(trashed.id));
  EXPECT_TRUE(f.store->GetAny(trashed.id));
}

TEST(StoreLookups, GetIsADeepCopyWithTheSnapshotFlag) {
  Fixture f;
  Product p = item("alice", "a");
  p.variations = std::vector<Variation>{};
  p.attributes.attrs = std::map<std::string, std::string>{};
  Product stored = *f.store->Add(p);
  // Add answers with the record as it is stored. The deep copy made by Get comes next and differs
  // from it in the empty images.
  EXPECT_TRUE(stored.images.has_value());  // stored as given
  std::optional<Product> got = f.store->Get(stored.id);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->images.has_value());  // [] becomes null in the deep copy
  // Of the three empty members only images turns into none. Variations and attributes stay
  // present, so code that reads a copy must not treat them alike.
  EXPECT_TRUE(got->variations.has_value());
  EXPECT_TRUE(got->attributes.attrs.has_value());
  EXPECT_FALSE(got->hasSnapshot);
  f.store->Snapshot(stored);
  EXPECT_TRUE(f.store->Get(stored.id)->hasSnapshot);
  // The flag is filled in by Get. GetAny leaves it unset even though the snapshot exists, so it is
  // no answer to whether an undo is possible; HasSnapshot is.
  EXPECT_FALSE(f.store->GetAny(stored.id)->hasSnapshot);
}

TEST(StoreLookups, FindBySourceMatchesOwnerPlatformAndItemExactly) {
  Fixture f;
  Product a = item("alice", "a");
  a.source = {"shopee", "100", "", ""};
  Product t = item("alice", "t");
  t.source = {"shopee", "200", "", ""};
  Product storedA = *f.store->Add(a);
  Product storedT = *f.store->Add(t);
  f.store->Delete(storedT.id);
  // Each failing row spoils one part of the match. "admin" finds nothing because this look-up
  // compares the owner and knows no wider scope, and item 200 is missing because its product is in
  // the trash.
  struct Case {
    const char *owner, *platform, *item;
    bool found;
  } cases[] = {
      {"alice", "shopee", "100", true}, {"admin", "shopee", "100", false}, {"alice", "Shopee", "100", false},
      {"alice", "shopee", "", false},   {"alice", "", "100", false},       {"alice", "shopee", "200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + "/" + c.platform + "/" + c.item);
    std::optional<Product> got = f.store->FindBySource(c.owner, c.platform, c.item);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(got->id, storedA.id);
    }
  }
}

TEST(StoreLookups, ListsAreSortedStablyByTheirTimes) {
  Fixture f;
  Product b = item("alice", "b");
  b.createdAt = "2026-01-02T00:00:00+08:00";
  Product a1 = item("alice", "a1");
  a1.createdAt = "2026-01-01T00:00:00+08:00";
  Product a2 = item("alice", "a2");
  a2.createdAt = "2026-01-01T00:00:00+08:00";
  // The latest is added first, so the expected order cannot come from insertion. a1 and a2 share
  // one time and have to keep the order in which they were added.
  f.store->Add(b);
  f.store->Add(a1);
  f.store->Add(a2);
  std::vector<Product> live = f.store->ListScoped({"alice", false});
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].name, "a1");
  EXPECT_EQ(live[1].name, "a2");
  EXPECT_EQ(live[2].name, "b");
  EXPECT_TRUE(f.store->ListScoped({"nobody", false}).empty());

  for (const Product& p : live) {
    // Advancing before each delete gives the three products different times in the trash. They go
    // in as a1, a2, b, and the trash lists the most recent first, so b leads and a1 ends.
    f.clock.advance(1s);
    f.store->Delete(p.id);
  }
  std::vector<Product> trash = f.store->ListTrashScoped({"admin", true});
  ASSERT_EQ(trash.size(), 3u);
  EXPECT_EQ(trash[0].name, "b");
  EXPECT_EQ(trash[2].name, "a1");
  // All products are in the trash by now, so an empty slim list shows that it covers live ones
  // only.
  std::vector<SlimProduct> slim = f.store->ListScopedSlim({"admin", true});
  EXPECT_TRUE(slim.empty());
}

// ---- changes ----

TEST(StoreChanges, AddFillsIdAndTimesAndKeepsGivenOnes) {
  Fixture f;
  Product fresh = *f.store->Add(item("alice", "a"));
  EXPECT_EQ(fresh.id.size(), 36u);
  EXPECT_EQ(fresh.createdAt, formatRFC3339(f.clock.now()));
  Product given = item("alice", "b", "my-id");
  given.createdAt = "2020-01-01T00:00:00Z";
  // The value is not a time at all, so the check that it was replaced cannot pass by chance. A
  // given createdAt is kept, while updatedAt is set by the store.
  given.updatedAt = "old";
  Product stored = *f.store->Add(given);
  EXPECT_EQ(stored.id, "my-id");
  EXPECT_EQ(stored.createdAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(stored.updatedAt, formatRFC3339(f.clock.now()));
}

TEST(StoreChanges, ReplaceKeepsStoredRiskMembersAndTrash) {
  Fixture f;
  Product p = item("alice", "a");
  p.riskApproval = "approved-key";
  p.cloudRisk = std::make_shared<const CloudRisk>(CloudRisk{"k", "pass", "", "", "", 1});
  Product stored = *f.store->Add(p);
  // The record goes to the trash first, so that the cleared deletedAt in the edit below has
  // something to undo by mistake.
  ASSERT_TRUE(f.store->Delete(stored.id).ok());

  // The edit plays a caller that sends back a record with members missing or made up. The name has
  // to be taken over; the rest must come from the stored record.
  Product edit = stored;
  edit.name = "b";
  edit.createdAt.clear();
  edit.deletedAt.clear();
  edit.riskApproval = "forged";
  edit.cloudRisk = nullptr;
  f.clock.advance(5s);
  EXPECT_TRUE(f.store->Replace(edit));
  Product back = *f.store->GetAny(stored.id);
  EXPECT_EQ(back.name, "b");
  EXPECT_EQ(back.createdAt, stored.createdAt);
  EXPECT_FALSE(back.deletedAt.empty());  // still in the trash
  EXPECT_EQ(back.riskApproval, "approved-key");
  ASSERT_TRUE(back.cloudRisk);
  EXPECT_EQ(back.cloudRisk->state, "pass");
  EXPECT_EQ(back.updatedAt, formatRFC3339(f.clock.now()));

  size_t before = f.store->Count();
  // Replace does not add. An unknown id is refused and the count stays, so a product removed in
  // the meantime does not return through a late save.
  EXPECT_FALSE(f.store->Replace(item("alice", "ghost", "unknown")));
  EXPECT_EQ(f.store->Count(), before);
}

TEST(StoreChanges, TrashRestoreAndDeleteAgain) {
  Fixture f;
  Product p = *f.store->Add(item("alice", "a"));
  EXPECT_FALSE(f.store->RestoreTrash(p.id).ok());  // live
  EXPECT_FALSE(f.store->Delete("unknown").ok());
  f.clock.advance(1s);
  ASSERT_TRUE(f.store->Delete(p.id).ok());
  std::string first = f.store->GetAny(p.id)->deletedAt;
  EXPECT_EQ(f.store->GetAny(p.id)->updatedAt, p.updatedAt);  // trashing keeps updatedAt
  f.clock.advance(1s);
  // Deleting something already in the trash succeeds and renews its time, so it counts as the
  // latest again.
  ASSERT_TRUE(f.store->Delete(p.id).ok());
  // Comparing the texts works as comparing times here because both have the same fixed-width form
  // and the same zone.
  EXPECT_GT(f.store->GetAny(p.id)->deletedAt, first);
  f.clock.advance(1s);
  ASSERT_TRUE(f.store->RestoreTrash(p.id).ok());
  Product back = *f.store->Get(p.id);
  EXPECT_TRUE(back.deletedAt.empty());
  // Restoring counts as a change and sets updatedAt, unlike trashing, which left it alone.
  EXPECT_EQ(back.updatedAt, formatRFC3339(f.clock.now()));
}

TEST(StoreChanges, EmptyTrashRemovesExactlyTheScopedTrashWithSnapshots) {
  Fixture f;
  Product a = *f.store->Add(item("alice", "a"));
  Product b = *f.store->Add(item("bob", "b"));
  Product live = *f.store->Add(item("alice", "live"));
  f.store->Snapshot(a);
  f.store->Delete(a.id);
  f.store->Delete(b.id);

  std::vector<Product> removed = *f.store->EmptyTrashScoped({"alice", false});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, a.id);
  EXPECT_FALSE(f.store->HasSnapshot(a.id));
  EXPECT_TRUE(f.store->GetAny(b.id));
  // Nothing to remove is an empty result and not an error, so the call can be repeated.
  EXPECT_TRUE(f.store->EmptyTrashScoped({"alice", false})->empty());

  removed = *f.store->EmptyTrashScoped({"admin", true});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].id, b.id);
  EXPECT_EQ(f.store->Count(), 1u);
  // Removing a and b moves this product from the third position to the first. An index still
  // pointing at the old position would miss it or read past the end.
  EXPECT_TRUE(f.store->Get(live.id));  // the index was rebuilt
}

TEST(StoreChanges, DeleteByOwnerRemovesProductsTrashAndFolders) {
  Fixture f;
  f.store.reset();
  writeFile(f.dir.file("folders.json"), R"([{"id":"f1","owner":"alice","name":"A","parentId":"","createdAt":""},)"
                                        R"({"id":"f2","owner":"bob","name":"B","parentId":"","createdAt":""}])");
  ASSERT_TRUE(f.open().ok());
  Product a1 = *f.store->Add(item("alice", "1"));
  f.store->Add(item("alice", "2"));
  Product b = *f.store->Add(item("bob", "3"));
  f.store->Delete(a1.id);
  // The product is already in the trash; Snapshot takes the record it is given, so this still
  // leaves one for the removal to clear.
  f.store->Snapshot(a1);

  // The result counts products, live and trashed together: one of each here. The removed folder is
  // not part of it.
  EXPECT_EQ(f.store->DeleteByOwner("alice"), 2u);
  EXPECT_EQ(f.store->Count(), 1u);
  EXPECT_TRUE(f.store->Get(b.id));
  EXPECT_FALSE(f.store->HasSnapshot(a1.id));
  std::vector<Folder> folders;
  // The folder file is read right after the call without polling, so it has to be rewritten before
  // DeleteByOwner returns.
  ASSERT_TRUE(json::unmarshal(f.file("folders.json"), folders).ok());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].id, "f2");
  EXPECT_EQ(f.store->DeleteByOwner("nobody"), 0u);
}

// ---- edit and undo ----

TEST(StoreEdit, EditsInScopeWithSnapshotAndFailuresChangeNothing) {
  Fixture f;
  Product p = *f.store->Add(item("alice", "before"));
  // The edit also tries to change the id. Edit must put the real one back, or the record could no
  // longer be found under the id that callers hold.
  auto rename = [](Product& q) {
    q.name = "after";
    q.id = "tampered";
    return Status::OK();
  };
  Result<Product> other = f.store->Edit(p.id, {.scope = {"bob", false}}, rename);
  ASSERT_FALSE(other.ok());
  // A product of another owner answers just like one that does not exist, so the caller does not
  // learn that the id is taken.
  EXPECT_EQ(other.status().code(), Code::kNotFound);
  EXPECT_EQ(other.status().message(), "商品不存在");

  Result<Product> refused = f.store->Edit(p.id, {.scope = {"alice", false}, .undoable = true}, [](Product& q) {
    // The name is changed before the refusal on purpose. The stored record stays "before", so the
    // function has to work on a copy that is thrown away on failure.
    q.name = "half";
    return Status(Code::kConflict, "不允许");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "不允许");
  EXPECT_EQ(f.store->Get(p.id)->name, "before");
  // A refused edit must not leave a snapshot either, since it would offer an undo for a change
  // that never happened.
  EXPECT_FALSE(f.store->HasSnapshot(p.id));

  f.clock.advance(3s);
  // touch asks for a new updatedAt, and the clock was moved three seconds so that the new value
  // differs from the one set by Add.
  Result<Product> done = f.store->Edit(p.id, {.scope = {"admin", true}, .undoable = true, .touch = true}, rename);
  ASSERT_TRUE(done.ok()) << done.status().message();
  EXPECT_EQ(done->id, p.id);
  EXPECT_EQ(done->name, "after");
  EXPECT_TRUE(done->hasSnapshot);
  EXPECT_EQ(done->updatedAt, formatRFC3339(f.clock.now()));
  EXPECT_EQ(f.store->PopSnapshot(p.id)->name, "before");
}

// An edit that names the record.
EditFn renameTo(std::string name) {
  // The name is captured by value because the returned function outlives this call and its
  // parameter.
  return [name](Product& q) {
    q.name = name;
    return Status::OK();
  };
}

// An edit's answer, the next edit's undo snapshot and the rewrites write the
// JSON the edit's journal entry made; a copy edited later never carries it.
TEST(StoreEdit, TheBytesAnEditJournaledServeItsAnswerItsSnapshotAndTheRewrite) {
  Fixture f;
  const Scope admin{"", true};
  Product p = *f.store->Add(item("alice", "zero"));
  const EditSpec how{.scope = admin, .undoable = true};
  Result<EditedRecord> first = f.store->EditRecord(p.id, how, renameTo("一"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  // The bytes are copied into a string of their own, to be searched for in the journal after the
  // next edit has been made.
  const std::string firstBytes(first->encoded);
  EXPECT_EQ(firstBytes, *json::marshal(*first->product));
  Result<EditedRecord> second = f.store->EditRecord(p.id, how, renameTo("二"));
  ASSERT_TRUE(second.ok()) << second.status().message();
  Product answered;
  ASSERT_TRUE(json::unmarshal(std::string(second->encoded), answered).ok());
  EXPECT_EQ(answered.name, "二");
  EXPECT_EQ(std::string(second->encoded), *json::marshal(*second->product));
  // The second edit's snapshot entry is the first edit's record, byte for byte.
  EXPECT_NE(f.file("products.journal").find(journalLine("{\"hput\":" + firstBytes + "}")), std::string::npos);
  {
    Store::Batch batch(*f.store);
    Result<EditedRecord> batched = f.store->EditRecord(p.id, how, renameTo("三"));
    ASSERT_TRUE(batched.ok());
    // Callers that batch must be ready for an empty text and encode the record themselves.
    EXPECT_TRUE(batched->encoded.empty()) << "a batch's records keep no second form";
  }
  ASSERT_TRUE(f.store->persist().ok());
  // The last edit was the batched one, so the snapshot now in the history is the record of the
  // second edit, and its exact bytes are expected in the file.
  EXPECT_NE(f.file("history.json").find(std::string(second->encoded)), std::string::npos);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "from the rewritten files" : "replayed");
    ASSERT_TRUE(f.open().ok());
    EXPECT_EQ(f.store->Get(p.id)->name, "三");
    Result<Product> undone = f.store->Undo(p.id, admin);
    ASSERT_TRUE(undone.ok()) << undone.status().message();
    EXPECT_EQ(undone->name, "二");
    // Puts the state back to what the round started with: name 三 over a snapshot 二. The second
    // round then has to rebuild it from journal entries laid over the files.
    ASSERT_TRUE(f.store->EditRecord(p.id, how, renameTo("三")).ok());
  }
}

// A rewrite lets go of the JSON the edits kept; an answer taken before keeps
// its bytes, and the next edit answers and journals the same bytes as ever.
TEST(StoreEdit, AfterARewriteLetGoOfTheKeptJsonTheBytesStayTheSame) {
  Fixture f;
  const Scope admin{"", true};
  Product p = item("alice", "zero");
  // Negative zero equals zero in a comparison but can be written differently, so an encoder that
  // took another path after the rewrite would show in the bytes.
  p.models = std::vector<Model>{Model{.name = "红", .price = -0.0, .sku = "k"}};
  p = *f.store->Add(p);
  const EditSpec how{.scope = admin, .undoable = true};
  Result<EditedRecord> first = f.store->EditRecord(p.id, how, renameTo("一"));
  ASSERT_TRUE(first.ok());
  const std::string answered(first->encoded);
  ASSERT_TRUE(f.store->persist().ok());
  EXPECT_EQ(first->product->journaled.get(), nullptr) << "let go once written";
  EXPECT_EQ(std::string(first->encoded), answered) << "the answer holds its bytes";
  Result<EditedRecord> second = f.store->EditRecord(p.id, how, renameTo("二"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::string(second->encoded), *json::marshal(*second->product));
  // The kept JSON is gone, so this snapshot entry had to be made from the record again, and it
  // must still match the earlier answer byte for byte.
  EXPECT_NE(f.file("products.journal").find(journalLine("{\"hput\":" + answered + "}")), std::string::npos);
  Result<Product> undone = f.store->Undo(p.id, admin);
  ASSERT_TRUE(undone.ok());
  EXPECT_EQ(undone->name, "一");
}

TEST(StoreEdit, UndoRestoresOnlyTheUndoableMembers) {
  Fixture f;
  Product p = item("alice", "old title");
  p.description = "old description";
  p.price = 10;
  p.folderId = "f-old";
  p.images = std::vector<std::string>{"old.jpg"};
  Product stored = *f.store->Add(p);
  ASSERT_TRUE(f.store
                  ->Edit(stored.id, {.scope = {"alice", false}, .undoable = true},
                         [](Product& q) {
                           q.name = "new title";
                           q.description = "new description";
                           q.price = 20;
                           q.folderId = "f-new";
                           q.images = std::vector<std::string>{"new.jpg"};
                           return Status::OK();
                         })
                  .ok());
  // Later work that is not undoable: uploads, image work, risk.
  ASSERT_TRUE(f.store
                  ->Edit(stored.id, {.scope = {"admin", true}},
                         [](Product& q) {
                           q.status = "uploaded";
                           q.uploadedItemId = "998877";
                           q.uploadError = "was failing";
                           q.originalImages = {"orig.jpg"};
                           q.optimized.cover = "gen.jpg";
                           q.imagesReplaced = true;
                           q.watermarked = true;
                           q.skuDemarked = true;
                           q.skuDemarkedSlots = {"sku-0"};
                           q.riskApproval = "confirmed";
                           return Status::OK();
                         })
                  .ok());

  Result<Product> undone = f.store->Undo(stored.id, {"alice", false});
  ASSERT_TRUE(undone.ok()) << undone.status().message();
  // The snapshot was used up by the undo, and the answer says so at once, without another read.
  EXPECT_FALSE(undone->hasSnapshot);
  Product back = *f.store->Get(stored.id);
  EXPECT_EQ(back.name, "old title");
  EXPECT_EQ(back.description, "old description");
  EXPECT_EQ(back.price, 10);
  EXPECT_EQ(back.folderId, "f-old");
  EXPECT_EQ(back.images, (std::vector<std::string>{"old.jpg"}));
  EXPECT_EQ(back.status, "uploaded");
  EXPECT_EQ(back.uploadedItemId, "998877");
  EXPECT_EQ(back.uploadError, "was failing");
  EXPECT_EQ(back.originalImages, (std::vector<std::string>{"orig.jpg"}));
  EXPECT_EQ(back.optimized.cover, "gen.jpg");
  EXPECT_TRUE(back.imagesReplaced);
  EXPECT_TRUE(back.watermarked);
  EXPECT_TRUE(back.skuDemarked);
  EXPECT_EQ(back.skuDemarkedSlots, (std::vector<std::string>{"sku-0"}));
  EXPECT_EQ(back.riskApproval, "confirmed");

  struct Case {
    std::string id;
    Scope scope;
    Code code;
  } failures[] = {
      {stored.id, {"alice", false}, Code::kConflict},  // the one level is used up
      {stored.id, {"bob", false}, Code::kNotFound},
      {"unknown", {"admin", true}, Code::kNotFound},
  };
  for (const Case& c : failures) {
    Result<Product> r = f.store->Undo(c.id, c.scope);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), c.code) << r.status().message();
  }
}

TEST(StoreEdit, ConcurrentEditsThroughTheApplyOperationLoseNothing) {
  Fixture f;
  Product p = item("alice", "counter");
  Product stored = *f.store->Add(p);
  // Eight threads with 200 edits each make 1,600 changes, and a single lost update would leave the
  // final stock below that.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Result<Product> r =
            f.store->Edit(stored.id, {.scope = {"alice", false}, .undoable = (i % 2 == 0)}, [&](Product& q) {
              // Stock and slots change together in one edit, so their being equal is the sign of a
              // whole record for readers on other threads.
              q.stock += 1;
              q.skuDemarkedSlots.push_back(std::to_string(t));
              return Status::OK();
            });
        EXPECT_TRUE(r.ok());
        // Readers meanwhile see whole records.
        std::vector<Product> list = f.store->ListScoped({"alice", false});
        // The counter stays at position 0 because it was added first and the clock does not move:
        // the extras share its time, and the sort keeps insertion order for equal times.
        EXPECT_EQ(static_cast<size_t>(list.at(0).stock), list.at(0).skuDemarkedSlots.size());
        // Runs at i = 0, 50, 100 and 150, so each thread adds four. With eight threads that makes
        // 32 extras and the counter, 33 in all.
        if (i % 50 == 0) f.store->Add(item("alice", "extra"));
      }
    });
  }
  // The checks below need all edits finished; leaving a thread unjoined would also end the program
  // when the vector is destroyed.
  for (std::thread& t : threads) t.join();
  Product back = *f.store->GetAny(stored.id);
  EXPECT_EQ(back.stock, kThreads * kEach);
  EXPECT_EQ(back.skuDemarkedSlots.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(f.store->Count(), 1u + kThreads * (kEach / 50));
  const size_t count = f.store->Count();
  ASSERT_TRUE(f.open().ok());
  EXPECT_EQ(f.store->Count(), count);
  EXPECT_EQ(f.store->GetAny(stored.id)->stock, kThreads * kEach);
}

namespace lockwatch {

// While the watched file's temporary file is written, another thread reads the
// store; it finishes only if the store lock is free during the disk write.
Store* gStore = nullptr;
std::string gWatched;  // e.g. "history.json.tmp"
// Atomic because a watched write may happen on a thread other than the one running the test.
std::atomic<int> gWatchedWrites{0};
std::atomic<int> gReadsDuringWrite{0};
std::vector<std::thread> gReaders;  // joined by the test, after the change returned

// Takes the place of the write call used for files. It learns the path from the descriptor, lets a
// reader try the store if the path is the watched one, and then does the real write in either
// case, so the files come out as usual.
ssize_t watchingWrite(int fd, const void* buf, size_t n) {
  char target[512];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink does not end the text with a zero byte, so the string is built from the returned
  // length. A failed call gives an empty path, which matches no watched file.
  ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
  std::string path = len > 0 ? std::string(target, static_cast<size_t>(len)) : "";
  // The slash makes the whole file name match and not just its ending.
  if (gStore && path.ends_with("/" + gWatched)) {
    ++gWatchedWrites;
    // Shared with the reader because this function may give up waiting and return first; the
    // promise must still exist when the reader sets it.
    auto read = std::make_shared<std::promise<void>>();
    std::future<void> done = read->get_future();
    Store* store = gStore;
    // The thread is not joined here. If the store lock were held during the write, the reader
    // could finish only after this function returned, and joining would hang both.
    gReaders.emplace_back([store, read] {
      (void)store->Count();
      read->set_value();
    });
    // A bound so a lock held here fails the test instead of hanging it.
    if (done.wait_for(10s) == std::future_status::ready) ++gReadsDuringWrite;
  }
  return ::write(fd, buf, n);
}

}  // namespace lockwatch

TEST(StoreWriter, JournalsSnapshotsAndFolderFilesAreWrittenWithoutTheStoreLock) {
  // The order of the cases matters, as they share one product: Snapshot reads it with Get, so it
  // has to come before Delete. The later cases then write the state with the product in the trash.
  struct Case {
    const char* file;
    std::function<void(Store&, const std::string& id)> change;
  } cases[] = {
      {"products.journal", [](Store& s, const std::string& id) { s.Snapshot(*s.Get(id)); }},
      {"products.journal", [](Store& s, const std::string& id) { s.PopSnapshot(id); }},
      {"products.journal", [](Store& s, const std::string& id) { s.Delete(id); }},
      {"products.json.tmp", [](Store& s, const std::string&) { ASSERT_TRUE(s.persist().ok()); }},
      {"history.json.tmp", [](Store& s, const std::string&) { ASSERT_TRUE(s.persistHistory().ok()); }},
      {"folders.json.tmp",
       [](Store& s, const std::string&) {
         s.WithLock([](LockedStore& l) {
           // The folder list is changed under the lock, while the file write that saveFolders asks
           // for has to happen after the lock is released. That is what the watched write checks.
           l.folders().push_back(Folder{.id = "f1", .owner = "alice", .name = "夏季"});
           return l.saveFolders();
         });
       }},
  };
  Fixture f;
  std::string id = f.store->Add(item("alice", "a"))->id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    lockwatch::gStore = f.store.get();
    // Set while the hook is not yet installed, since the hook reads this plain string without a
    // lock.
    lockwatch::gWatched = c.file;
    lockwatch::gWatchedWrites = 0;
    lockwatch::gReadsDuringWrite = 0;
    file_write_seam::WriteFn old = file_write_seam::exchangeWrite(&lockwatch::watchingWrite);
    c.change(*f.store, id);
    // The usual write is put back before the readers are joined and the globals cleared, so later
    // writes do not enter the hook.
    file_write_seam::exchangeWrite(old);
    for (std::thread& t : lockwatch::gReaders) t.join();
    lockwatch::gReaders.clear();
    lockwatch::gStore = nullptr;
    // Without this check a wrong file name would pass unnoticed, as zero reads equal zero writes.
    EXPECT_GT(lockwatch::gWatchedWrites, 0);
    EXPECT_EQ(lockwatch::gReadsDuringWrite, lockwatch::gWatchedWrites);
  }
  // What was written is the state after the last change.
  EXPECT_EQ(f.file("history.json"), "{}");
  EXPECT_NE(f.file("folders.json").find("夏季"), std::string::npos);
  ASSERT_TRUE(f.open().ok());
  // The trash state came through the journal write, the rewrites and the reopen, so writing
  // outside the lock lost no change.
  EXPECT_FALSE(f.store->GetAny(id)->deletedAt.empty());
}

}  // namespace
}  // namespace kelo
