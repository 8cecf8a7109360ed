// AI title rewriting: the compiled-in title rules (modes with their prompts
// and examples, the mainland-to-Taiwan vocabulary, the forbidden words), the
// filled prompts, one chat request per title or per batch, and the clean-up
// every AI title goes through before the page sees it.
//
// Thread-safe: the rules are parsed once under a one-time guard (a failed
// parse is not kept, so the next call tries again) and only read afterwards;
// every call works on its own copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/status.h"
#include "desk/chat/chat_client.h"

namespace kelo::desk {

struct TitleModePrompt {
  std::string displayName, clientHint;
  bool recommended = false;
  std::string systemPrompt, userPrompt;
  std::vector<std::string> examples;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("displayName", s.displayName);
    f("clientHint", s.clientHint);
    f("recommended", s.recommended);
    f("systemPrompt", s.systemPrompt);
    f("userPrompt", s.userPrompt);
    f("examples", s.examples);
  }
};

// The word lists derived from the rules' two texts, built once with them.
struct TitleWordLists {
  std::vector<std::pair<std::string, std::string>> vocab;  // mainland → Taiwan, longest mainland term first
  std::vector<std::string> forbidden;                      // longest first
};

struct TitleRules {
  std::map<std::string, TitleModePrompt> modePrompts;
  std::vector<std::string> promptOrder;
  std::string taiwanVocabulary;  // lines "mainland | Taiwan"
  std::string forbiddenWords;    // one word a line
  TitleWordLists lists;          // derived, not read from the document
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("modePrompts", s.modePrompts);
    f("promptOrder", s.promptOrder);
    f("taiwanVocabulary", s.taiwanVocabulary);
    f("forbiddenWords", s.forbiddenWords);
  }
};

struct TitleModeInfo {
  std::string clientHint, displayName, key;
  bool recommended = false;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("clientHint", s.clientHint);
    f("displayName", s.displayName);
    f("key", s.key);
    f("recommended", s.recommended);
  }
};

struct OptimizeTitleReq {
  std::string keywords;
  int64_t maxLen = 0, minLen = 0;
  std::string mode, prefix, requirements, title;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("keywords", s.keywords);
    f("maxLen", s.maxLen);
    f("minLen", s.minLen);
    f("mode", s.mode);
    f("prefix", s.prefix);
    f("requirements", s.requirements);
    f("title", s.title);
  }
};

struct OptimizeTitleResp {
  std::string raw;
  std::optional<std::vector<std::string>> stripped;  // null when nothing was cut
  std::string title;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("raw", s.raw);
    f("stripped", s.stripped);
    f("title", s.title);
  }
};

struct OptimizeTitleBatchItem {
  std::string error, raw;
  std::optional<std::vector<std::string>> stripped;
  std::string title;
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("error", s.error);
    f("raw", s.raw);
    f("stripped", s.stripped);
    f("title", s.title);
  }
};

// The parsed rules; "解析标题优化规则失败：…" when they do not parse.
Result<std::shared_ptr<const TitleRules>> loadTitleRules();

// The modes in display order.
Result<std::vector<TitleModeInfo>> listTitleModes();

// One title: the filled prompt sent through chat, the answer cleaned, the
// prefix put in front and the whole cut to maxLen.
Result<OptimizeTitleResp> optimizeTitle(const OptimizeTitleReq& req, const ChatFunction& chat);

// Many titles in one request (the first request's mode and lengths); items
// the answer lacks fall back to one call each. Never fails as a whole.
std::vector<OptimizeTitleBatchItem> optimizeTitleBatch(const std::vector<OptimizeTitleReq>& reqs,
                                                       const ChatFunction& chat);

// The pieces, for tests and benchmarks.
struct CleanedTitle {
  std::string title;
  std::vector<std::string> stripped;  // forbidden words cut, each once
};
TitleWordLists buildTitleWordLists(std::string_view vocabulary, std::string_view forbiddenWords);
std::vector<std::pair<std::string, std::string>> buildVocabPairs(std::string_view vocabulary);
CleanedTitle postProcessTitle(std::string_view answer, const TitleWordLists& lists, bool applyVocab = true,
                              bool cutForbidden = true);
std::string collapseCJKRepeats(std::string_view s);
std::string truncateRunes(std::string_view s, int64_t n);
// Number → trimmed title of a batch answer for numbers 1..n; empty when
// nothing usable was read.
std::map<int64_t, std::string> parseBatchTitles(std::string_view answer, int64_t n);

namespace title_seam {
// Replaces the rules document (null: the compiled-in one) and forgets the
// parsed rules. Tests only, while no title call runs.
void setRulesText(const std::string* text);
}  // namespace title_seam

}  // namespace kelo::desk
