// One HTTP/1.x connection, served on the calling thread: the keep-alive loop of
// HttpServer. Internal to common/http.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "common/http/http.h"
#include "common/http/server.h"

namespace kelo::http::detail {

// Reads requests from sock and answers them until either side ends the
// connection. Shuts the socket down but leaves closing it to the caller, which
// must keep the descriptor alive while another thread may still shut it down.
// Never throws; the handler is shared and must be thread-safe.
void serveConnection(boost::asio::ip::tcp::socket& sock, const Handler& handler, const ServerOptions& options,
                     const std::string& remoteAddr);

// "127.0.0.1:5555" or "[::1]:5555"; an IPv4-mapped IPv6 address as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace kelo::http::detail
