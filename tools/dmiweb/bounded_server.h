// cpp-httplib's servers with a bound on what one request may send. The library limits each
// header line and the body, but not the number of header lines, so a client could make the
// server keep headers until memory ran out. These servers read every request through a
// stream that gives out at most kRequestBytes, after which the request fails (400) and its
// connection is closed; the HTTP itself stays the library's. A request must also arrive whole
// within the read time-out, and a connection that has nothing to say gives its thread back
// early while others wait for one (ConnectionQueue::Crowded), so slow clients cannot hold
// every thread.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>

namespace dmiweb {

// Request line, headers and body of one request together: far above what a browser, curl or
// Prometheus sends, and above the largest body dmiweb takes.
inline constexpr std::size_t kRequestBytes = 64 * 1024;

std::unique_ptr<httplib::Server> MakeBoundedServer();
// HTTPS with this certificate and key; check is_valid() before use.
std::unique_ptr<httplib::Server> MakeBoundedTlsServer(const std::string& certificate,
                                                      const std::string& key);

}  // namespace dmiweb
