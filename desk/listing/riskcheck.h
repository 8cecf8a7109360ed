// The AI risk check of listed products: each product's review view is read
// from the backend, the products are asked about in batches (a long one in
// segments), a confirmed or doubtful verdict is kept only when its quoted word
// stands in the named field, and every verdict is written back to the backend.
//
// DESIGN: reading runs on the calling thread, one product after another.
// Batches then go to a pool of at most kRiskPoolSize workers taking them from
// a shared index; each worker holds its batch through its AI requests, its
// write-backs and its progress event, and writes only its own products'
// verdicts. The finished-batch counter is atomic; progress events go out one
// at a time under one mutex. The caller joins the pool before answering.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desk/backend/serverapi.h"
#include "desk/chat/chat_client.h"
#include "desk/listing/risk_parts.h"

namespace kelo::desk {

class App;

// Batches in progress at once, and so AI requests of one call in flight.
inline constexpr size_t kRiskPoolSize = 20;
// A batch closes at this many products or before passing this many characters.
inline constexpr size_t kRiskBatchProducts = 20;
inline constexpr size_t kRiskBatchChars = 16000;
// "read" is emitted after every this many ids, and after the last.
inline constexpr size_t kRiskReadStep = 100;

// The system prompt of every risk request.
const std::string& riskSystemPrompt();

// The user prompt of a batch: each product text and a blank line, then the
// closing demand.
std::string buildRiskCheckPrompt(const std::vector<std::string>& texts);

// (phase, done, total) of one "risk:progress" event.
using RiskProgress = std::function<void(std::string_view phase, size_t done, size_t total)>;

// One text checked alone: accepted only when the answer holds exactly one
// valid verdict, for this text's id, with a good quote.
RiskAIVerdict riskCheckOne(const ChatFunction& chat, const std::string& text);

// All segments of one product, ranked: confirmed, then an error, then
// doubtful, else a pass.
RiskAIVerdict checkRiskParts(const std::string& id, const std::vector<std::string>& parts,
                             const std::function<RiskAIVerdict(const std::string& text)>& checkOne);

// The verdicts of one batch of product texts, in order; a batch of one, and
// every product the batch answer leaves without a good verdict, is checked alone.
std::vector<RiskAIVerdict> riskCheckBatchFill(const ChatFunction& chat, const std::vector<std::string>& ids,
                                              const std::vector<std::string>& texts);

// Product indexes per batch, in order, from each product's character count;
// a product longer than a batch's bound (every one with segments) goes alone.
std::vector<std::vector<size_t>> riskBatches(const std::vector<size_t>& chars);

// The whole check: one verdict per id in the same order; never fails as a
// whole. chat must be thread-safe; progress is called one event at a time.
std::vector<RiskAIVerdict> riskCheckProducts(const std::vector<std::string>& ids, const ChatFunction& chat,
                                             const BackendCall& backend, const RiskProgress& progress);

// The bound method: the App's chat settings (thinking off), its backend
// client and its window's event "risk:progress".
std::vector<RiskAIVerdict> riskCheckByAI(App& app, const std::vector<std::string>& ids);

}  // namespace kelo::desk
