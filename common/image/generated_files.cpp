/*
 * Stores images that arrive as data URLs under checked file names, and finds them again. A save
 * runs from decodeDataURL, which records a fault instead of returning early, to saveDecodedImage,
 * which checks the folder, that fault and the name, picks the extension and perhaps re-encodes,
 * and then to writeGeneratedFile. The caller gets back a prefix plus the file name, not a path on
 * disk. The state shared between calls is one write mutex and one compiled name pattern.
 */
#include "common/image/generated_files.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <mutex>

#include "common/base/file_write.h"
#include "common/base/files.h"
#include "common/base/text.h"
#include "common/image/image_codec.h"

namespace kelo {
namespace {

// PNG data is kept as JPEG at this quality when that is smaller.
constexpr int kStoredJPEGQuality = 85;
// Decoding a data URL's PNG is refused above this many pixels.
constexpr uint64_t kMaxDecodedPixels = 100'000'000;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int8_t base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each character adds 6 bits to acc, and four of them release 3 bytes. On false, out may already
// hold the bytes decoded before the bad character, so callers must not use it.
bool decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0, pad = 0;
  for (char c : in) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pad;
      if (pad > 2) return false;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    int8_t v = base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  // Padding is legal only to complete a started group, so an empty input decodes to nothing and
  // succeeds, while "=" alone fails.
  if (have == 0) return pad == 0;
  // A single leftover character carries just 6 bits, less than a byte. Two need "==" and three
  // need "=", so unpadded input is refused.
  if (have == 1 || have + pad != 4) return false;
  // Two characters hold 12 bits, of which the low 4 are dropped: "TQ==" gives 19 and 16, acc is
  // 1232, and 1232 >> 4 is 77, "M". Three hold 18 bits and drop 2.
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return true;
}

std::string encodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// header is a view into url, so it is valid only as long as the text behind url. Without a comma,
// neither output is touched.
bool splitDataURL(std::string_view url, std::string_view& header, std::string& bytes) {
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return false;
  header = url.substr(0, comma);
  return decodeBase64(url.substr(comma + 1), bytes);
}

bool isGeneratedName(std::string_view name) {
  static const RE2 kName(
      R"(^[0-9a-fA-F-]+_(cover|sizechart|sku-[0-9]+|var-[0-9]+-[0-9]+|img-[0-9]+|orig-[0-9]+|[0-9]+)\.(png|jpg|webp|wm\.jpg)$)");
  // The explicit length 4 keeps the NUL in the set of refused characters; built from the bare
  // literal, the view would stop before it.
  if (name.empty() || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return false;
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kName);
}

// The .png is only there to complete the pattern: the real extension is not known until
// saveDecodedImage has looked at the data, and each one it can choose is accepted by the same
// pattern.
bool generatedNameFits(std::string_view productId, std::string_view slot) {
  return isGeneratedName(std::string(productId) + "_" + std::string(slot) + ".png");
}

// When neither file exists the answer is still a path, so a caller learns of a missing file only
// on opening it.
std::string resolveGeneratedFile(const std::string& generatedDir, const std::string& dataDir, std::string_view name) {
  std::string first = joinPath(generatedDir, name);
  if (exists(first)) return first;
  std::string fallback = joinPath(joinPath(dataDir, "generated"), name);
  if (exists(fallback)) return fallback;
  return first;
}

Result<std::string> writeGeneratedFile(const std::string& folder, const std::string& name, std::string_view bytes,
                                       std::string_view prefix, const WriteErrorText& explain) {
  if (Status st = makeDirs(folder, 0700); !st.ok()) return st.wrap("创建目录 " + folder + " 失败：");
  // Two slots of one run may write the same name at once, and the atomic write
  // uses one temporary name per file: one writer at a time.
  static std::mutex writing;
  std::lock_guard<std::mutex> lock(writing);
  // The lock is still held while explain runs, and std::mutex is not recursive, so explain must
  // not write a generated file itself. An empty explain is tested first because calling an empty
  // std::function throws.
  if (Status st = writeFileAtomic(joinPath(folder, name), bytes); !st.ok())
    return st.wrapAs("写入文件 " + name + " 失败：" + (explain ? explain(st.message()) : st.message()));
  return std::string(prefix) + name;
}

DecodedDataURL decodeDataURL(std::string_view dataURL) {
  DecodedDataURL d;
  std::string_view header;
  if (!hasPrefix(dataURL, "data:"))
    d.fault = Invalid("图片数据不是 data URL");
  else if (dataURL.find(',') == std::string_view::npos)
    d.fault = Invalid("data URL 格式非法（缺逗号）");
  else if (!splitDataURL(dataURL, header, d.bytes))
    d.fault = Invalid("base64 解码失败");
  d.header = std::string(header);
  // A failed decode can leave partial bytes behind; swapping with a fresh string drops them and
  // gives up their buffer, which clear() need not do.
  if (!d.fault.ok()) std::string().swap(d.bytes);
  return d;
}

Result<std::string> saveDecodedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                                     DecodedDataURL image, std::string_view prefix, const WriteErrorText& explain) {
  if (folder.empty()) return Invalid("生图目录未设置");
  // The decode fault is reported after the folder check and before the name check, although
  // decoding has already happened by then.
  if (!image.fault.ok()) return image.fault;
  if (!generatedNameFits(productId, slot))
    return Invalid("本地生成图路径非法：" + std::string(productId) + "_" + std::string(slot));
  std::string& bytes = image.bytes;
  const std::string& header = image.header;
  std::string ext = "png";
  if (containsText(header, "image/png")) {
    // A failed conversion is not an error: the PNG is kept as it came. A 400000-byte PNG that
    // becomes a 90000-byte JPEG is stored as jpg, while a JPEG of equal or greater size is
    // discarded.
    Result<std::string> jpeg = pngToJPEG(bytes, kStoredJPEGQuality, kMaxDecodedPixels);
    if (jpeg.ok() && jpeg->size() < bytes.size()) {
      bytes = std::move(*jpeg);
      ext = "jpg";
    }
  } else if (containsText(header, "image/jpeg") || containsText(header, "image/jpg")) {
    ext = "wm.jpg";
  } else if (containsText(header, "image/webp")) {
    ext = "webp";
  }
  std::string name = std::string(productId) + "_" + std::string(slot) + "." + ext;
  return writeGeneratedFile(folder, name, bytes, prefix, explain);
}

Result<std::string> saveGeneratedImage(const std::string& folder, std::string_view productId, std::string_view slot,
                                       std::string_view dataURL, std::string_view prefix,
                                       const WriteErrorText& explain) {
  return saveDecodedImage(folder, productId, slot, decodeDataURL(dataURL), prefix, explain);
}

// Callers tell the outcomes apart only by the text returned, since the reason for a failure is
// dropped here.
std::string saveGeneratedImageToDir(const std::string& folder, std::string_view productId, std::string_view slot,
                                    std::string_view dataURL, std::string_view prefix) {
  Result<std::string> url = saveGeneratedImage(folder, productId, slot, dataURL, prefix);
  return url.ok() ? *url : std::string(dataURL);
}

}  // namespace kelo
