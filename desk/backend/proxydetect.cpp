/*
 * Finds a proxy in two separate ways. systemProxy reads the environment and then asks gsettings,
 * run as a child process with a time limit. autoDetectProxy takes a port from the Clash files, or
 * else the open ones of a port list, and accepts a candidate only after testProxy has fetched the
 * check page through it. Failures along both ways become an empty string, so the caller simply
 * moves on to the next source.
 */
#include "desk/backend/proxydetect.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/base/files.h"
#include "common/base/text.h"
#include "common/net/client.h"
#include "desk/shell/build_settings.h"

extern char** environ;

namespace kelo::desk {
namespace {

// A longer line is no configuration line; reading stops there.
constexpr size_t kMaxClashLine = 64 * 1024;

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Closes whichever ends are still open on every return path. An end closed by hand must be set to
// -1, or its number, perhaps reused by then, would be closed again.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// Standard output of the program, or nullopt: it could not start, timed out
// (then killed) or exited other than 0. stdin and stderr are /dev/null.
std::optional<std::string> runCommand(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
  Pipe out;
  // O_CLOEXEC keeps both ends from leaking into the started program; the dup2 onto descriptor 1
  // makes a copy without that flag.
  if (::pipe2(out.fd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.fd[1]);
  // The parent's write end has to be closed before reading: while it is open, read never sees end
  // of file and the loop would run until the timeout. The -1 keeps ~Pipe from closing the number a
  // second time.
  out.fd[1] = -1;
  if (rc != 0) return std::nullopt;

  std::string text;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Computed anew each round, so output in small pieces or interrupted polls cannot stretch the
    // reading beyond timeout. Less than 1 ms left is cut to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out.fd[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = true;  // a failing poll too: the child is not left running
      break;
    }
    char buf[4096];
    ssize_t got = ::read(out.fd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; the exit status below decides whether the
    // text counts.
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  // Must come before waitpid, which would otherwise block for as long as the program runs. The
  // wait is needed after a kill too, or the child would stay a zombie.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A GVariant text as gsettings prints it: 'manual', "it's", 8080, uint32 8080.
std::string variantText(std::string_view v) {
  v = trimView(v);
  size_t sp = v.rfind(' ');
  // Drops a type prefix: "uint32 8080" becomes "8080", while a quoted text may contain spaces and
  // stays whole. An empty v has no space, so front() is not reached.
  if (sp != std::string_view::npos && !(v.front() == '\'' || v.front() == '"')) v = v.substr(sp + 1);
  // The size check keeps a single quote character from being taken as both the opening and the
  // closing one.
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::string gsettingsGet(const SystemProxySource& s, const std::string& schema, const std::string& key) {
  std::optional<std::string> out = runCommand(s.gsettings, {"get", schema, key}, s.gsettingsTimeout);
  return out ? variantText(*out) : std::string();
}

std::string gnomeProxy(const SystemProxySource& s) {
  // A gsettings that fails gives "", which is not "manual", so the host and port are then not
  // asked for.
  if (s.gsettings.empty() || gsettingsGet(s, "org.gnome.system.proxy", "mode") != "manual") return {};
  for (const char* kind : {"https", "http"}) {
    std::string schema = std::string("org.gnome.system.proxy.") + kind;
    std::string host = gsettingsGet(s, schema, "host");
    if (host.empty()) continue;
    std::string port = gsettingsGet(s, schema, "port");
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text must be a number from 1 to 65535; "0", "70000" or "80x" passes on to the next
    // kind.
    if (ec != std::errc() || end != port.data() + port.size() || n <= 0 || n > 65535) continue;
    return host + ":" + port;
  }
  return {};
}

const re2::RE2& clashLine() {
  // Matches the whole line: mixed-port: "7890" gives the key mixed-port and the value 7890, but a
  // line with a comment after the number does not match. Never freed, so it stays usable while the
  // process exits.
  static const re2::RE2* re = new re2::RE2(R"re(^\s*(mixed-port|port|socks-port)\s*:\s*"?(\d+)"?\s*$)re");
  return *re;
}

std::string defaultCheckUrl() {
  std::string host = build::kProxyCheckHost;
  // Without kTestOverrides the environment variable has no effect on the host.
  if constexpr (build::kTestOverrides) {
    if (std::string v = envValue("KELO_DESK_PROXY_CHECK_HOST"); !v.empty()) host = v;
  }
  return "http://" + host + "/generate_204";
}

}  // namespace

SystemProxySource::SystemProxySource() : env(envValue) {}

std::string systemProxy(const SystemProxySource& source) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    // The check is needed because calling an empty std::function throws; an empty env means going
    // straight on to GNOME.
    std::string v = source.env ? trim(source.env(name)) : std::string();
    if (!v.empty()) return v;
  }
  return gnomeProxy(source);
}

DetectOptions::DetectOptions() : home(envValue("HOME")), checkUrl(defaultCheckUrl()) {}

std::vector<std::string> clashConfigFiles(const std::string& home) {
  std::vector<std::string> files;
  if (home.empty()) return files;
  // The Windows folders of Clash for Windows ("AppData/…") have no place here.
  for (const char* rel : {".config/clash/config.yaml", ".config/clash/config.yml", ".config/mihomo/config.yaml",
                          ".config/mihomo/config.yml", ".clash/config.yaml", ".clash/config.yml"})
    files.push_back(joinPath(home, rel));
  std::error_code ec;
  std::vector<std::string> profiles;
  // With ec, a missing profiles folder yields no entries instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(joinPath(home, ".config/clash/profiles"), ec)) {
    std::error_code typeEc;
    if (e.is_directory(typeEc)) continue;
    std::string name = e.path().filename().string();
    std::string lower = asciiLower(name);
    if (hasSuffix(lower, ".yaml") || hasSuffix(lower, ".yml")) profiles.push_back(name);
  }
  // A directory is listed in no fixed order, and the first file with a port wins, so sorting keeps
  // the choice stable. The order is by bytes: "B.yaml" comes before "a.yaml".
  std::sort(profiles.begin(), profiles.end());
  for (const std::string& name : profiles) files.push_back(joinPath(home, ".config/clash/profiles/" + name));
  return files;
}

std::string parseClashPort(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string found[3];  // mixed-port, port, socks-port
  std::string line;
  while (std::getline(in, line)) {
    // Ports found before the overlong line still count.
    if (line.size() > kMaxClashLine) break;
    std::string_view t = trimView(line);
    if (t.empty() || t.front() == '#') continue;
    std::string key, value;
    if (!re2::RE2::FullMatch(re2::StringPiece(t.data(), t.size()), clashLine(), &key, &value)) continue;
    // The slot is the key's rank, not its place in the file: "port: 7890" followed by "mixed-port:
    // 7897" fills slots 1 and 0, and the loop below returns 7897.
    int slot = key == "mixed-port" ? 0 : key == "port" ? 1 : 2;
    if (found[slot].empty()) found[slot] = value;
  }
  for (const std::string& v : found)
    if (!v.empty()) return v;
  return {};
}

std::string clashConfigPort(const std::string& home) {
  for (const std::string& f : clashConfigFiles(home)) {
    std::string port = parseClashPort(f);
    if (!port.empty()) return port;
  }
  return {};
}

bool testProxy(const std::string& proxyUrl, const std::string& checkUrl, std::chrono::milliseconds timeout) {
  if (!net::parsesAsUrl(proxyUrl)) return false;
  net::ClientOptions o;
  o.proxy = proxyUrl;
  o.timeout = timeout;
  // A redirect counts as an answer: a 302 passes the range check below without its target being
  // fetched.
  o.followRedirects = false;
  Result<net::Response> r = net::Client(o).get(checkUrl, 0);
  return r.ok() && r->status >= 200 && r->status <= 399;
}

std::string autoDetectProxy(const DetectOptions& options) {
  auto url = [&](const std::string& port) { return "http://" + options.host + ":" + port; };
  std::string clashPort = clashConfigPort(options.home);
  // A configured port that fails the test does not end the search; the port list is tried next.
  if (!clashPort.empty() && testProxy(url(clashPort), options.checkUrl, options.testTimeout)) return url(clashPort);

  std::vector<std::string> addresses;
  for (int port : options.ports) addresses.push_back(options.host + ":" + std::to_string(port));
  // Probing comes first so that the much longer testTimeout is spent only on open ports. open[i]
  // belongs to ports[i], and the list's order decides which working proxy wins.
  std::vector<bool> open = portsOpen(addresses, options.probeTimeout);
  for (size_t i = 0; i < options.ports.size(); ++i) {
    std::string candidate = url(std::to_string(options.ports[i]));
    if (open[i] && testProxy(candidate, options.checkUrl, options.testTimeout)) return candidate;
  }
  return {};
}

}  // namespace kelo::desk
