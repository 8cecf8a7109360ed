// Where a proxy may come from besides the user's own setting: the system's
// setting (the environment, then GNOME's manual proxy) and a local Clash or
// Mihomo program, found by its configuration files or by probing well-known
// local ports and checked by fetching a connectivity page through it.
// Thread-safe: free functions; each call works on its own state.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desk/backend/util.h"

namespace kelo::desk {

// Local proxy programs' usual ports, in the order they are probed.
inline constexpr int kWellKnownProxyPorts[] = {7890, 7897, 7891, 7898, 1080,  10808, 10809, 1087,
                                               8888, 8080, 2080, 9090, 20171, 2334,  10800};
// A proxy candidate must fetch the connectivity page within this.
inline constexpr std::chrono::milliseconds kProxyTestTimeout{3000};
// gsettings answers from a local database in milliseconds; a hung session
// bus must not hold up the start.
inline constexpr std::chrono::milliseconds kGsettingsTimeout{2000};

struct SystemProxySource {
  // Reads one environment variable ("" when unset); tests give their own.
  std::function<std::string(const char* name)> env;
  // GNOME's settings program, run without a shell; "" never asks it.
  std::string gsettings = "gsettings";
  std::chrono::milliseconds gsettingsTimeout = kGsettingsTimeout;

  SystemProxySource();
};

// https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY (the first not blank),
// else GNOME's https then http proxy as "host:port" when its mode is
// "manual"; "" when none. A missing or failing gsettings counts as none.
std::string systemProxy(const SystemProxySource& source = {});

struct DetectOptions {
  // Home folder whose Clash files are read; "" reads none. Default: $HOME.
  std::string home;
  // Host the local ports are probed and proxied on.
  std::string host = "127.0.0.1";
  std::vector<int> ports{std::begin(kWellKnownProxyPorts), std::end(kWellKnownProxyPorts)};
  std::chrono::milliseconds probeTimeout = kPortProbeTimeout;
  std::chrono::milliseconds testTimeout = kProxyTestTimeout;
  // The plain-HTTP "/generate_204" page a candidate must fetch.
  std::string checkUrl;

  DetectOptions();
};

// The Clash files under home in the order they are read: the fixed names,
// then ".config/clash/profiles/*.yaml|*.yml" (any case) in name order.
std::vector<std::string> clashConfigFiles(const std::string& home);
// The port of a Clash file: "mixed-port", else "port", else "socks-port" (the
// first of each seen; comments and blank lines skipped); "" when none or the
// file cannot be read.
std::string parseClashPort(const std::string& file);
// The first port any of clashConfigFiles(home) names; "" without a home.
std::string clashConfigPort(const std::string& home);

// True when a GET of checkUrl through the proxy answers 200..399 in time; a
// proxy text that is not a URL fails.
bool testProxy(const std::string& proxyUrl, const std::string& checkUrl,
               std::chrono::milliseconds timeout = kProxyTestTimeout);

// The Clash file's port, else the first open well-known port, that passes
// testProxy, as "http://host:port"; "" when none does.
std::string autoDetectProxy(const DetectOptions& options);

}  // namespace kelo::desk
