#include "common/http/router.h"

#include "common/http/http.h"

namespace kelo::http {
namespace {

// "/a/b/" -> {"a", "b", ""}: every "/" starts a segment, so a trailing slash is
// an empty last segment and "/a/" never equals "/a".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

bool isParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

int findLiteral(const std::vector<std::pair<std::string, int>>& lits, std::string_view seg) {
  for (const auto& [text, child] : lits)
    if (text == seg) return child;
  return -1;
}

}  // namespace

int Router::nodeFor(std::string_view method) {
  if (nodes_.empty()) nodes_.emplace_back();
  int found = findLiteral(nodes_[0].literals, method);
  if (found >= 0) return found;
  nodes_.emplace_back();
  int idx = static_cast<int>(nodes_.size()) - 1;
  nodes_[0].literals.emplace_back(std::string(method), idx);
  return idx;
}

void Router::add(std::string_view method, std::string_view pattern, int id) {
  int node = nodeFor(method);
  std::vector<std::string> names;
  for (std::string_view seg : splitPath(pattern)) {
    // Indices, not references: emplace_back may move every node.
    int next;
    if (isParam(seg)) {
      names.emplace_back(seg.substr(1, seg.size() - 2));
      next = nodes_[node].param;
      if (next < 0) {
        nodes_.emplace_back();
        next = static_cast<int>(nodes_.size()) - 1;
        nodes_[node].param = next;
      }
    } else {
      next = findLiteral(nodes_[node].literals, seg);
      if (next < 0) {
        nodes_.emplace_back();
        next = static_cast<int>(nodes_.size()) - 1;
        nodes_[node].literals.emplace_back(std::string(seg), next);
      }
    }
    node = next;
  }
  // The same method and pattern added again: the later route replaces the earlier.
  nodes_[node].id = id;
  nodes_[node].names = std::move(names);
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view rawPath) const {
  if (nodes_.empty() || rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  const std::vector<std::string_view> segs = splitPath(rawPath);
  std::vector<std::string_view> values;

  // Depth first, literal before parameter; a dead end below a literal falls back
  // to the parameter at the same depth.
  auto walk = [&](auto& self, int node, size_t i) -> int {
    const Node& n = nodes_[node];
    if (i == segs.size()) return n.id >= 0 ? node : -1;
    int lit = findLiteral(n.literals, segs[i]);
    if (lit >= 0) {
      int end = self(self, lit, i + 1);
      if (end >= 0) return end;
    }
    if (n.param >= 0 && !segs[i].empty()) {
      values.push_back(segs[i]);
      int end = self(self, n.param, i + 1);
      if (end >= 0) return end;
      values.pop_back();
    }
    return -1;
  };

  for (std::string_view m : {method, std::string_view("*")}) {
    int root = findLiteral(nodes_[0].literals, m);
    if (root < 0) continue;
    values.clear();
    int end = walk(walk, root, 0);
    if (end < 0) continue;
    const Node& hit = nodes_[end];
    Match out{hit.id, {}};
    out.params.reserve(values.size());
    for (size_t k = 0; k < values.size() && k < hit.names.size(); ++k)
      out.params.emplace_back(hit.names[k], percentDecode(values[k]));
    return out;
  }
  return std::nullopt;
}

}  // namespace kelo::http
