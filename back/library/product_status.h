// The values of Product::status. Kept byte for byte: they are stored in
// "products.json" and the web front end and the extension compare them.
#pragma once

#include <string_view>

namespace kelo {

// Just collected; an empty status reads as this.
inline constexpr std::string_view kStatusCollected = "collected";
// Edited by the seller after a failed listing or while queued.
inline constexpr std::string_view kStatusEdited = "edited";
// Image generation covered every image slot, or only some of them.
inline constexpr std::string_view kStatusOptimized = "optimized";
inline constexpr std::string_view kStatusPartial = "partial";
// The upload queue: queued, claimed by the extension, listed, listing failed.
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusUploading = "uploading";
inline constexpr std::string_view kStatusUploaded = "uploaded";
inline constexpr std::string_view kStatusFailed = "failed";

}  // namespace kelo
