// The category classifier: official Taiwan leaves for a list of products in
// one run. Local gates (risk, use conflict, use rules, product kinds) decide
// or stop a product where they can; the others go through a dialogue with the
// chat model in two phases, all open products sharing one request per phase
// and attempt: first up to three groups per product, then one leaf inside
// them. Products left open go to one cross-group review; at the end the saved
// category of each is protected against a move across top-level categories.
//
// Thread-safety: a run works on the calling thread and keeps all its state
// locally; runs share only the read-only catalog and rule tables, so any
// number run at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desk/chat/chat_client.h"
#include "desk/listing/category/answers.h"
#include "desk/listing/category/candidates.h"
#include "desk/listing/category/catalog.h"
#include "desk/listing/category/review.h"

namespace kelo::desk {

enum class CatalogPhase { kGroups = 0, kLeaves = 1 };

// The name of a phase in traces and messages.
std::string_view phaseName(CatalogPhase phase);

struct PhasePromptTexts {
  std::string system;
  std::string user;
};
// The request texts of a phase for the rows still open.
PhasePromptTexts phasePrompt(const leafCatalog& catalog, CatalogPhase phase, const std::vector<catalogInput>& rows);

// The group listing of a catalog, one line per group ascending; built once per
// catalog and kept for the process.
const std::string& groupListing(const leafCatalog& catalog);

// Whether a group-phase answer's id may be taken as the row's leaf (groups:
// the answer's validated groups). The leaf is null when not accepted.
struct RouteLeaf {
  const catalogLeaf* leaf = nullptr;
  bool accepted = false;
};
RouteLeaf confirmedRouteLeaf(const leafCatalog& catalog, const std::vector<int>& groups, const catalogInput& row,
                             const CatalogAnswer& answer);

// One outcome per request, in order; never fails as a whole. Each outcome's
// decision holds the trace of the steps taken.
std::vector<ClassifyCategoryResp> classifyWithCatalog(const leafCatalog& catalog,
                                                      std::vector<ClassifyCategoryReq> requests,
                                                      const ChatFunction& chat);

// The product open in the editor: a blank title answers {"raw": "请先填写商品标题"}
// without a request; otherwise the saved category becomes savedID and the
// editor's flag partialSpecs before the run. The JSON text of the answer.
std::string classifyEditorProduct(const leafCatalog& catalog, ClassifyCategoryReq req, const ChatFunction& chat);

}  // namespace kelo::desk
