// Screened fields: the flat list of (field key, text) that screening reads
// instead of a product, in its listing form and its source form, and the
// collected-source record (`collectedRisk`) built from them. Review keys and AI
// content keys digest these lists, so every text and its order are part of the
// stored format. REQUIRES: initRiskWords() succeeded before any call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "back/library/product.h"
#include "back/library/risk_field.h"
#include "back/risk/riskscan.h"

namespace kelo {

// The product's raw fields in order: title, description (rich-text tags as one
// space, character references decoded), brand, each tier's name and options,
// each model's name and SKU, each attribute's key and value (map order). Texts
// unchanged, empty ones included. Pure.
std::vector<RiskField> buildRiskFields(const Product& p);

// The sentences of a description: block tags become line breaks, other markup
// goes, references are decoded, the text is split at runs of sentence ends,
// runs of tabs and blanks become one blank, pieces are trimmed, empty ones
// dropped. Pure.
std::vector<std::string> reviewLines(std::string_view description);

// True when a description sentence belongs in the source form: it carries a
// context cue, an uncertain vapour-use, origin, possible-risk or eating pattern,
// or the scanner finds a hit in it. Pure.
bool contextLine(std::string_view line);

// True when there is a "title" field and every title names a bag. Pure.
bool describesLuggage(std::span<const RiskField> fields);
bool describesLuggage(const FoldedFields& fields);

// An "attr", "model" or "variation" field naming a bag colour (颜色：奶茶,
// 咖啡【旅行包】) with the colour word replaced by 颜色款 in the trimmed text;
// every other field unchanged. Pure.
RiskField scanLuggageOption(const RiskField& field);

// scanLuggageOption with `folded` == foldRiskText(field.text) made by the
// caller, and any other fold taken from `memo`; none when the field stays as
// it is.
std::optional<RiskField> labelLuggageOption(const RiskField& field, const FoldedText& folded, FoldMemo& memo);

// The screened fields of a product: the listing form (`original` false) or the
// source form (`original` true: source category added, only context sentences
// of the description). Gift tiers and a bag's bare colour options are labelled
// on a private copy so they read as what they are. The result has passed
// uniqueRiskFields. Pure: `p` is not changed.
std::vector<RiskField> reviewFields(const Product& p, bool original);
// The same, folding through `memo`.
std::vector<RiskField> reviewFields(const Product& p, bool original, FoldMemo& memo);

// Trims every text and keeps the first of each (key, text) pair, dropping empty
// texts; order kept. An empty result is "no list": wherever it is encoded (the
// record's `fields`, review-key digests) it must be written null, not []. Pure.
std::vector<RiskField> uniqueRiskFields(std::span<const RiskField> fields);

// True for the Pinduoduo platform: "pdd" or "pinduoduo" in any ASCII case, or
// exactly 拼多多. Not trimmed.
bool isPDD(std::string_view platform);

// The collected-source record of a collection submit, from its parts:
// `platform` (the source platform), `listing` (a product holding only the
// request's name, description, tiers, models and attributes) and the
// marketplace's own `sourceAttributes` when the request carries them. None when
// the platform is not Pinduoduo. `beforeEdit` is empty. Pure.
std::optional<SourceReview> sourceFromCollection(std::string_view platform, const Product& listing,
                                                 const std::optional<Attributes>& sourceAttributes);

// The same from a collection request with the body's members (source.platform,
// name, description, variations, models, categoryId, categoryName,
// categoryPath, brand, attrs, sourceAttributes as std::optional<Attributes>).
template <class Request>
std::optional<SourceReview> sourceFromCollection(const Request& r) {
  Product listing;
  listing.name = r.name;
  listing.description = r.description;
  listing.variations = r.variations;
  listing.models = r.models;
  listing.attributes.categoryId = r.categoryId;
  listing.attributes.categoryName = r.categoryName;
  listing.attributes.categoryPath = r.categoryPath;
  listing.attributes.brand = r.brand;
  listing.attributes.attrs = r.attrs;
  return sourceFromCollection(r.source.platform, listing, r.sourceAttributes);
}

// Either record when the other is absent (none when both are). Otherwise a new
// record: the old fields followed by the fresh ones, through uniqueRiskFields,
// and the old `beforeEdit`. Pure.
std::optional<SourceReview> mergeSource(const std::optional<SourceReview>& old,
                                        const std::optional<SourceReview>& fresh);

// The collectedRisk a write-back stores (StoreOptions::mergeCollectedRisk):
// the stored record's, or for a Pinduoduo product without one its source form
// as `beforeEdit`, merged with `fresh` by mergeSource. Pure.
std::optional<SourceReview> mergeCollectedSource(const Product& stored, const std::optional<SourceReview>& fresh);

}  // namespace kelo
