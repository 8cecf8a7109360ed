// The route matcher: routes and the request both come from the input. The
// first line is the request ("METHOD /path"), each further line a route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/router.h"

using kelo::http::Router;

namespace {

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::pair<std::string_view, std::string_view> split(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {line, ""};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string_view> ls = lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ls.empty()) return 0;
  Router router;
  // A fixed table like the server's, so short inputs still reach deep paths.
  router.add("GET", "/api/v1/health", 0);
  router.add("GET", "/api/v1/products", 1);
  router.add("GET", "/api/v1/products/{id}", 2);
  router.add("PUT", "/api/v1/products/{id}", 3);
  router.add("POST", "/api/v1/products/{id}/images/{slot}", 4);
  router.add("GET", "/api/v1/products/trash", 5);
  router.add("*", "/api/v1/{rest}", 6);
  int next = 100;
  for (size_t i = 1; i < ls.size(); ++i) {
    auto [method, pattern] = split(ls[i]);
    router.add(method, pattern, next++);
  }
  auto [method, path] = split(ls[0]);
  auto m = router.match(method, path);
  if (!m) return 0;
  if (m->id < 0 || (m->id > 6 && (m->id < 100 || m->id >= next))) std::abort();
  return 0;
}
