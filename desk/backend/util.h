// Small network helpers the desktop's subsystems share: local port probes and the
// download client that tries the proxy first and falls back to a direct
// connection. Every call goes through common/net's client.
// Thread-safe: free functions without shared state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/base/status.h"
#include "common/net/client.h"

namespace kelo::desk {

// A loopback port answers or refuses at once; only a filtered one waits, and
// fifteen of them must fit a detection's budget of 4.5 s even one by one.
inline constexpr std::chrono::milliseconds kPortProbeTimeout{300};
// Connection set-up of a download, through the proxy or directly.
inline constexpr std::chrono::milliseconds kDownloadConnectTimeout{8000};

// True when a TCP connection to "host:port" ("[v6]:port" too) is accepted
// within the time-out; the connection is closed at once.
bool portOpen(const std::string& address, std::chrono::milliseconds timeout = kPortProbeTimeout);
// portOpen of every address at the same time, answered in the same order:
// the whole probe costs one time-out at most.
std::vector<bool> portsOpen(const std::vector<std::string>& addresses,
                            std::chrono::milliseconds timeout = kPortProbeTimeout);

// Options of a download client: through the trimmed proxy when it parses as a
// URL, again directly when that fails at the transport level; never the
// environment's proxy. timeout covers the whole call, both tries.
net::ClientOptions proxyDownloadOptions(const std::string& proxy, std::chrono::milliseconds timeout);
net::Client newProxyDownloadClient(const std::string& proxy, std::chrono::milliseconds timeout);

// Downloads are net::download with one of these clients: the body (at most
// net::kDownloadCap bytes) and its Content-Type, else "HTTP %d", "HTTP %d：%s"
// or the transport's error.

}  // namespace kelo::desk
