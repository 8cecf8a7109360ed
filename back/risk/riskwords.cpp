// Builds the risk word tables once and hands out read-only references.
#include "back/risk/riskwords.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <string>

#include "back/risk/riskwords_data.h"

namespace kelo {
namespace {

// Turns the raw rows of riskdata into compiled patterns, a word index and lookup lists, held in
// one heap object that lives as long as the process. The accessors, except riskPatternName, reach
// it through tables(), whose first call runs buildTables. A failure on the way is recorded in the
// object's status while building goes on, so references stay valid and initRiskWords is where the
// failure shows. RiskPatternSet adds a single RE2::Set pass over several of these patterns and
// identifies them by address. The counts below are what buildTables checks the rows against.
constexpr size_t kHardRiskWordCount = 189;
constexpr size_t kAccessorySuffixCount = 8;
constexpr size_t kShopKindCount = 11;
// These two counts also decide where the rule list is cut: the views cover indexes 0 to 57 and 58
// to 95. The check in buildTables sees just their sum, 96, so a rule added to the first group
// needs this count raised; raising the other one passes the check but moves the last general rule
// into the batch-supply view.
constexpr size_t kMerchandiseRuleCount = 58;
constexpr size_t kBatchSupplyRuleCount = 38;

// Holds the enum value rather than a pointer because the table is constexpr and the RE2 objects
// are made at run time; buildTables resolves one to the other.
struct ShopKindRow {
  std::string_view kind;
  RiskPattern which;
};

// Scanning order; "vape" is searched twice, disguised sticks first.
constexpr ShopKindRow kShopKinds[] = {
    {"twLens", RiskPattern::twContactLens},
    {"twMedicine", RiskPattern::twMedicines},
    {"twDevice", RiskPattern::twRestrictedDevices},
    {"twBetel", RiskPattern::twBetel},
    {"gelatinOrStick", RiskPattern::blockedGelatinOrStick},
    {"vape", RiskPattern::disguisedVape},
    {"vape", RiskPattern::vapeGoods},
    {"pork", RiskPattern::pigIngredients},
    {"smoking", RiskPattern::smokingGoods},
    {"knife", RiskPattern::shopKnives},
    {"toyGun", RiskPattern::toyGuns},
};

// Shared by the single patterns and the RE2::Set, so both read a pattern text the same way.
// Logging is off because compile() passes the error text on in a Status.
RE2::Options screeningOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_longest_match(false);
  o.set_log_errors(false);
  return o;
}

// Always returns a pattern object so every accessor stays valid; a failure is
// reported through the returned Status instead.
std::unique_ptr<const RE2> compile(std::string_view text, std::string_view label, Status* st) {
  auto re = std::make_unique<const RE2>(re2::StringPiece(text.data(), text.size()), screeningOptions());
  // The first failure is kept; later ones leave the status as it is.
  if (!re->ok() && st->ok()) {
    *st = Invalid(std::string(label) + " does not compile: " + re->error());
  }
  return re;
}

Status countError(std::string_view table, size_t got, size_t want) {
  return Internal(std::string(table) + " holds " + std::to_string(got) + " entries, want " + std::to_string(want));
}

// Process-lifetime tables; never destroyed, so handlers running at exit still
// see valid objects.
struct Tables {
  // A word's position here is the number RiskWordIndex reports for it, so the index must be built
  // from this list in this order.
  std::vector<std::string> hard;
  std::unique_ptr<const RiskWordIndex> hardIndex;
  std::vector<std::string> soft;
  std::map<std::string, std::vector<std::string>, std::less<>> suffixes;
  // Slot number equals the RiskPattern value. The objects are owned here and pointed to by kinds,
  // fieldScan and textRules, so a slot must not be replaced once those are built.
  std::vector<std::unique_ptr<const RE2>> patterns;
  std::vector<ShopKind> kinds;
  std::unique_ptr<const RE2> negated;
  std::unique_ptr<const RiskPatternSet> fieldScan;
  std::unique_ptr<const RiskPatternSet> textRules;
  std::vector<merchandiseRule> rules;
  Status status;
};

// Runs to the end even after a failure. The order matters: the words come before the index and the
// negation pattern made from them, and the pattern slots are all filled before shop kinds and
// pattern sets take their addresses.
const Tables* buildTables() {
  auto* t = new Tables;
  Status st;
  auto fail = [&st](Status s) {
    if (st.ok()) st = std::move(s);
  };

  for (std::string_view w : riskdata::hardRiskWordTexts()) t->hard.emplace_back(w);
  if (t->hard.size() != kHardRiskWordCount) fail(countError("hardRiskWords", t->hard.size(), kHardRiskWordCount));
  t->hardIndex = std::make_unique<const RiskWordIndex>(t->hard);

  for (const riskdata::SuffixRow& row : riskdata::accessorySuffixRows()) {
    // Rows with the same word would append to one list and count once in the size check below.
    std::vector<std::string>& list = t->suffixes[std::string(row.word)];
    std::string_view rest = row.suffixes;
    while (!rest.empty()) {
      // For "a|b" the first round stores "a" and leaves "b"; the second finds no bar, stores "b"
      // and ends the loop. A bar at the very end adds no empty suffix, but two bars in a row
      // would.
      size_t bar = rest.find('|');
      list.emplace_back(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
  }
  if (t->suffixes.size() != kAccessorySuffixCount) {
    fail(countError("riskAccessorySuffixes", t->suffixes.size(), kAccessorySuffixCount));
  }

  std::span<const riskdata::PatternRow> rows = riskdata::patternRows();
  if (rows.size() != static_cast<size_t>(kRiskPatternCount)) {
    fail(countError("screening patterns", rows.size(), kRiskPatternCount));
  }
  // Indexed by RiskPattern; missing rows get a never-matching stand-in so
  // riskPattern() can always index.
  t->patterns.resize(kRiskPatternCount);
  for (size_t i = 0; i < rows.size(); i++) {
    const riskdata::PatternRow& row = rows[i];
    // One row missing in the middle shifts all later rows off their slots, so each of them is
    // refused here instead of being compiled under the wrong name. The status names the first.
    if (static_cast<size_t>(row.which) != i) {
      fail(Internal("screening pattern " + std::string(row.name) + " is out of order"));
      continue;
    }
    if (i < t->patterns.size()) t->patterns[i] = compile(row.text, "screening pattern " + std::string(row.name), &st);
  }
  for (auto& p : t->patterns) {
    // The class excludes the whole Unicode range, so it compiles but can match nothing.
    if (!p) p = compile("[^\\x00-\\x{10FFFF}]", "placeholder", &st);
  }

  for (const ShopKindRow& k : kShopKinds) t->kinds.push_back({k.kind, k.which, t->patterns[int(k.which)].get()});
  if (t->kinds.size() != kShopKindCount) fail(countError("shop kinds", t->kinds.size(), kShopKindCount));

  t->negated = compile(negatedRiskNameText(t->hard), "negatedRiskName", &st);

  const auto patternOf = [&](RiskPattern p) { return t->patterns[static_cast<size_t>(p)].get(); };
  // With the 11 shop kinds and englishRiskWords this makes 15 members, well under kMaxMembers.
  // Their order is free, since Hits::has looks a pattern up by address.
  std::vector<const RE2*> scan = {patternOf(RiskPattern::teaFilterName), t->negated.get(),
                                  patternOf(RiskPattern::includedTea)};
  for (const ShopKind& k : t->kinds) scan.push_back(k.pattern);
  scan.push_back(patternOf(RiskPattern::englishRiskWords));
  t->fieldScan = std::make_unique<const RiskPatternSet>(std::move(scan));
  t->textRules = std::make_unique<const RiskPatternSet>(
      std::vector<const RE2*>{patternOf(RiskPattern::ingredientsLabel), patternOf(RiskPattern::eatingInstruction),
                              patternOf(RiskPattern::nonEating), patternOf(RiskPattern::uncertainVaporUse),
                              patternOf(RiskPattern::uncertainOrigin), patternOf(RiskPattern::possibleRisk)});

  // Counted from 1, so a failure label carries the same number as the comment beside the row in
  // the rule table.
  int n = 0;
  for (const riskdata::MerchandiseRow& row : riskdata::merchandiseRows()) {
    n++;
    std::string label = "merchandise rule " + std::to_string(n);
    merchandiseRule r;
    r.article = compile(row.article, label + " article \"" + std::string(row.article) + "\"", &st);
    r.phrase = compile(row.phrase, label + " phrase \"" + std::string(row.phrase) + "\"", &st);
    r.optionOnly = row.optionOnly;
    t->rules.push_back(std::move(r));
  }
  if (t->rules.size() != kMerchandiseRuleCount + kBatchSupplyRuleCount) {
    fail(countError("allMerchandiseRules", t->rules.size(), kMerchandiseRuleCount + kBatchSupplyRuleCount));
  }

  t->status = std::move(st);
  return t;
}

// Function-local static: built exactly once, thread-safe under C++11 rules.
const Tables& tables() {
  static const Tables* const t = buildTables();
  return *t;
}

// Clamps to what is there: with 70 rules, a request for 38 from index 58 yields 12. The early
// return also keeps the subtraction from wrapping below zero.
std::span<const merchandiseRule> ruleRange(size_t from, size_t count) {
  std::span<const merchandiseRule> all = tables().rules;
  if (from >= all.size()) return {};
  return all.subspan(from, std::min(count, all.size() - from));
}

}  // namespace

// The combined pass; bit i of an answer stands for member i.
struct RiskPatternSet::Impl {
  RE2::Set set{screeningOptions(), RE2::UNANCHORED};
  // Needed because skipped members leave gaps: if member 1 of three did not compile, this holds 0
  // and 2, and set index 1 means member 2.
  std::vector<int> memberOf;  // set index -> member index
};

// Each early return leaves impl_ null, which match() answers with all bits set. Callers then lose
// the speed of the combined pass but no possible match.
RiskPatternSet::RiskPatternSet(std::vector<const RE2*> members) : members_(std::move(members)) {
  if (members_.size() > kMaxMembers) return;
  auto impl = std::make_unique<Impl>();
  for (size_t i = 0; i < members_.size(); ++i) {
    if (!members_[i]->ok()) continue;  // never matches, so never present
    // Add returns the index of the new pattern, counting up from 0, or a negative value on
    // failure; the push_back below relies on that sequence.
    if (impl->set.Add(members_[i]->pattern(), nullptr) < 0) return;
    impl->memberOf.push_back(static_cast<int>(i));
  }
  if (!impl->set.Compile()) return;
  impl_ = std::move(impl);
}

RiskPatternSet::~RiskPatternSet() = default;

// The result keeps a pointer to this set, so it must not outlive it.
RiskPatternSet::Hits RiskPatternSet::match(std::string_view text) const {
  if (!impl_) return Hits(this, ~uint64_t{0});
  std::vector<int> found;
  RE2::Set::ErrorInfo error{};
  // Match returns false both for no hit and for an error, so the error kind tells them apart. A
  // plain miss falls through with found empty and gives zero bits.
  if (!impl_->set.Match(re2::StringPiece(text.data(), text.size()), &found, &error) && error.kind != RE2::Set::kNoError)
    return Hits(this, ~uint64_t{0});
  uint64_t bits = 0;
  for (int k : found) bits |= uint64_t{1} << impl_->memberOf[static_cast<size_t>(k)];
  return Hits(this, bits);
}

// Compares addresses, not pattern texts: a second RE2 compiled from the same text is not a member.
// The bound on i comes before the shift because shifting a 64-bit value by 64 or more is
// undefined.
bool RiskPatternSet::Hits::has(const RE2& re) const {
  const std::vector<const RE2*>& members = set_->members_;
  for (size_t i = 0; i < members.size(); ++i)
    if (members[i] == &re) return i >= kMaxMembers || (bits_ >> i & 1) != 0;
  return true;
}

// The call that builds the tables if no accessor did so earlier; repeated calls return a copy of
// the stored status.
Status initRiskWords() { return tables().status; }

// Compiles both texts even if the first fails, but the status names the first failure. Nothing is
// added to the shared tables.
Result<merchandiseRule> merchandise(std::string_view article, std::string_view phrase, bool optionOnly) {
  Status st;
  merchandiseRule r;
  r.article = compile(article, "merchandise article \"" + std::string(article) + "\"", &st);
  r.phrase = compile(phrase, "merchandise phrase \"" + std::string(phrase) + "\"", &st);
  r.optionOnly = optionOnly;
  if (!st.ok()) return st;
  return r;
}

// Alternation takes the first branch that fits, so a shorter word placed first would cut the match
// short. In 不含猪肉松, 猪肉松 (9 bytes) is tried before 猪肉 (6 bytes) and the match covers the whole name.
// The stable sort keeps list order among words of equal length.
std::string negatedRiskNameText(const std::vector<std::string>& words) {
  std::vector<std::string> byLength = words;
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string joined;
  for (const std::string& w : byLength) {
    if (!joined.empty()) joined += '|';
    // Quoting makes any regular expression sign in a word stand for itself.
    joined += RE2::QuoteMeta(w);
  }
  return "(?:不含有|不含(?:任何)?|未含|不附送|不赠送|不附|不赠)(?:" + joined + ")";
}

const std::vector<std::string>& hardRiskWords() { return tables().hard; }
const RiskWordIndex& hardRiskWordIndex() { return *tables().hardIndex; }
const std::vector<std::string>& softRiskWords() { return tables().soft; }
const std::map<std::string, std::vector<std::string>, std::less<>>& riskAccessorySuffixes() {
  return tables().suffixes;
}
const std::vector<ShopKind>& shopKinds() { return tables().kinds; }

const RE2& riskPattern(RiskPattern which) { return *tables().patterns[static_cast<size_t>(which)]; }

// Reads the raw rows directly, so it neither builds the tables nor depends on their slots. A value
// without a row gives an empty view.
std::string_view riskPatternName(RiskPattern which) {
  for (const riskdata::PatternRow& row : riskdata::patternRows()) {
    if (row.which == which) return row.name;
  }
  return {};
}

const RE2& negatedRiskName() { return *tables().negated; }
const RiskPatternSet& fieldScanSet() { return *tables().fieldScan; }
const RiskPatternSet& textRuleSet() { return *tables().textRules; }

std::span<const merchandiseRule> merchandiseRules() { return ruleRange(0, kMerchandiseRuleCount); }
std::span<const merchandiseRule> batchSupplyRules() { return ruleRange(kMerchandiseRuleCount, kBatchSupplyRuleCount); }
std::span<const merchandiseRule> allMerchandiseRules() { return tables().rules; }

}  // namespace kelo
