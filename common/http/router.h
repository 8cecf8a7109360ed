// Method-and-path patterns with "{name}" segments. Matching is segment by
// segment on the undecoded path; a literal segment beats a parameter in the same
// place; paths match exactly (no trailing "/" added or removed); a parameter
// matches one non-empty segment and is captured percent-decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo::http {

// Built once, then read-only: match() is thread-safe.
class Router {
 public:
  struct Match {
    int id;  // the id given to add()
    std::vector<std::pair<std::string, std::string>> params;
  };

  // method "*" matches every method, below a route of the exact method.
  void add(std::string_view method, std::string_view pattern, int id);
  std::optional<Match> match(std::string_view method, std::string_view rawPath) const;

 private:
  // A segment trie; the root's literal children are the methods. Defined here
  // because the vector of it is destroyed wherever a Router is.
  struct Node {
    std::vector<std::pair<std::string, int>> literals;  // segment -> child node
    int param = -1;                                     // child node for a "{name}" segment
    int id = -1;                                        // route that ends here, -1 when none
    std::vector<std::string> names;                     // that route's parameter names, in order
  };
  std::vector<Node> nodes_;  // nodes_[0] is the root
  int nodeFor(std::string_view method);
};

}  // namespace kelo::http
