#include "desk/shell/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>
#include <vector>

#include "common/base/files.h"
#include "common/base/text.h"

namespace kelo::desk {
namespace {

// The kernel's code for a listening socket in the "st" column.
constexpr std::string_view kListenState = "0A";

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Inodes of the LISTEN rows for the port: "sl local rem st … uid timeout inode".
void listenInodes(const std::string& table, int port, std::set<std::string>& inodes) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::vector<std::string> f = fieldsOf(line);
    if (f.size() < 10 || f[3] != kListenState) continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    const char* begin = f[1].data() + colon + 1;
    const char* end = f[1].data() + f[1].size();
    auto [stop, ec] = std::from_chars(begin, end, value, 16);
    if (ec != std::errc() || stop != end || static_cast<int>(value) != port) continue;
    if (f[9] != "0") inodes.insert(f[9]);
  }
}

// Process folders of procRoot in ascending pid order.
std::vector<int> pids(const std::string& procRoot) {
  std::vector<int> out;
  DIR* d = ::opendir(procRoot.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    int pid = 0;
    auto [stop, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    if (ec == std::errc() && stop == n.data() + n.size() && pid > 0) out.push_back(pid);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// True when one of the process's descriptors is one of the sockets. Folders
// of other users' processes cannot be listed and hold nothing for us.
bool holdsSocket(const std::string& fdDir, const std::set<std::string>& inodes) {
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  char target[128];
  while (!found) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlink(joinPath(fdDir, e->d_name).c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
    std::string_view link(target, static_cast<size_t>(n));
    if (!hasPrefix(link, "socket:[") || !hasSuffix(link, "]")) continue;
    found = inodes.count(std::string(link.substr(8, link.size() - 9))) > 0;
  }
  ::closedir(d);
  return found;
}

}  // namespace

Result<PortOwner> findPortOwner(int port, const std::string& procRoot) {
  std::set<std::string> inodes;
  Status firstError;
  bool anyTable = false;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    Result<std::string> text = readFile(joinPath(procRoot, table));
    if (!text.ok()) {
      // A kernel without IPv6 has no tcp6; only both missing is a failure.
      if (firstError.ok()) firstError = text.status();
      continue;
    }
    anyTable = true;
    listenInodes(*text, port, inodes);
  }
  if (!anyTable) return firstError;
  if (inodes.empty()) return PortOwner{};

  for (int pid : pids(procRoot)) {
    std::string dir = joinPath(procRoot, std::to_string(pid));
    if (!holdsSocket(joinPath(dir, "fd"), inodes)) continue;
    Result<std::string> comm = readFile(joinPath(dir, "comm"));
    PortOwner owner{pid, comm.ok() ? trim(*comm) : std::string()};
    if (owner.name.empty()) owner.name = "PID " + std::to_string(pid);
    return owner;
  }
  return Status(Code::kPermission, "port " + std::to_string(port) +
                                       " is held by a process this user cannot see (socket inode " + *inodes.begin() +
                                       ")");
}

}  // namespace kelo::desk
