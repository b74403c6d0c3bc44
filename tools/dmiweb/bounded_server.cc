#include "tools/dmiweb/bounded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include "tools/dmiweb/connection_queue.h"

namespace dmiweb {
namespace {

// The server's time-outs, taken from its settings for each connection.
struct Limits {
  std::chrono::microseconds read, write, keep_alive;
  std::size_t requests_per_connection;
};

std::chrono::microseconds Duration(time_t seconds, time_t microseconds) {
  return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

int Milliseconds(std::chrono::microseconds timeout) {
  return static_cast<int>(
      std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
}

// Waits until the socket is ready for `events`; false on time-out or error.
bool Wait(int fd, short events, std::chrono::microseconds timeout) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, Milliseconds(timeout));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

enum class Woken { kSocket, kCrowd, kTimeOut };

// Sleeps until the socket has bytes, the pool's crowd signal rises (unless `crowded` says it is
// up already: it stays readable while others wait) or the time-out.
Woken WaitForBytesOrCrowd(int fd, bool crowded, std::chrono::microseconds timeout) {
  pollfd entries[2] = {{fd, POLLIN, 0}, {ConnectionQueue::CrowdSignal(), POLLIN, 0}};
  nfds_t count = crowded || entries[1].fd < 0 ? 1 : 2;
  for (;;) {
    int ready = ::poll(entries, count, Milliseconds(timeout));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Woken::kTimeOut;
    if (entries[0].revents != 0) return Woken::kSocket;
    return Woken::kCrowd;
  }
}

void Address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// While other connections wait for a thread, a new connection has this long to begin its
// request, and a request (or a TLS handshake) this long to arrive whole: a client that says
// nothing or trickles its bytes gives its thread back within a second or two.
constexpr std::chrono::microseconds kCrowdedRequestTime = std::chrono::seconds(1);

// One connection's socket (and TLS session, when there is one), read with a budget of bytes
// and of time that each request starts afresh: the whole request must arrive within the read
// time-out, or within kCrowdedRequestTime while others wait, not merely each piece of it.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int fd, SSL* ssl, const Limits& limits) : fd_(fd), ssl_(ssl), limits_(limits) {}

  void NewRequest() {
    read_ = 0;
    started_ = std::chrono::steady_clock::now();
  }
  // Whether the request under way ran into kRequestBytes: cpp-httplib answers it 400 and
  // would read what follows as the next request, so the connection ends after that answer.
  bool Capped() const { return capped_; }
  // Whether a request begins within the keep-alive time; gives up early when `running` says
  // the server stops, and while others wait for a thread: at once between requests, after
  // kCrowdedRequestTime for the `first` of a connection.
  bool AwaitRequest(const std::function<bool()>& running, bool first) const {
    if (Buffered()) return true;
    auto start = std::chrono::steady_clock::now();
    auto crowded_grace = first ? kCrowdedRequestTime : std::chrono::microseconds(0);
    // The pool signals a crowd and its own end alike, so a stop wakes this wait too.
    while (running()) {
      bool crowded = ConnectionQueue::Crowded();
      auto limit = crowded ? std::min<std::chrono::microseconds>(crowded_grace, limits_.keep_alive)
                           : limits_.keep_alive;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          start + limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (WaitForBytesOrCrowd(fd_, crowded, left) == Woken::kSocket) return true;
    }
    return false;
  }
  // Waits for the request's next bytes within its time; false when they do not come in time.
  bool AwaitBytes() const {
    if (Buffered()) return true;
    for (;;) {
      bool crowded = ConnectionQueue::Crowded();
      std::chrono::microseconds budget = limits_.read;
      if (crowded) budget = std::min(budget, kCrowdedRequestTime);
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          started_ + budget - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (WaitForBytesOrCrowd(fd_, crowded, left) == Woken::kSocket) return true;
    }
  }

  bool is_readable() const override { return AwaitBytes(); }
  bool is_writable() const override { return Wait(fd_, POLLOUT, limits_.write) && Alive(); }

  // cpp-httplib reads header lines a byte at a time: the bytes come from a buffer filled by
  // one receive at a time.
  ssize_t read(char* data, size_t size) override {
    if (read_ >= kRequestBytes) {  // the request is failed, and its connection closed
      capped_ = true;
      return -1;
    }
    size = std::min(size, kRequestBytes - read_);
    if (buffered_ == taken_) {
      ssize_t got = ssl_ ? ReadTls(buffer_, sizeof buffer_) : ReadPlain(buffer_, sizeof buffer_);
      if (got <= 0) return got;
      buffered_ = static_cast<std::size_t>(got);
      taken_ = 0;
    }
    std::size_t given = std::min(size, buffered_ - taken_);
    std::memcpy(data, buffer_ + taken_, given);
    taken_ += given;
    read_ += given;
    return static_cast<ssize_t>(given);
  }

  ssize_t write(const char* data, size_t size) override {
    if (!ssl_) {
      if (!Wait(fd_, POLLOUT, limits_.write)) return -1;
      ssize_t sent;
      do {
        sent = ::send(fd_, data, size, MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      return sent;
    }
    for (;;) {
      int sent = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (sent > 0) return sent;
      if (!Retry(SSL_get_error(ssl_, sent))) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool Buffered() const { return taken_ < buffered_ || (ssl_ && SSL_pending(ssl_) > 0); }

  ssize_t ReadPlain(char* data, size_t size) {
    if (!AwaitBytes()) return -1;
    ssize_t got;
    do {
      got = ::recv(fd_, data, size, 0);
    } while (got < 0 && errno == EINTR);
    return got;
  }

  ssize_t ReadTls(char* data, size_t size) {
    for (;;) {
      if (!AwaitBytes()) return -1;
      int got = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (got > 0) return got;
      int error = SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error == SSL_ERROR_WANT_READ) continue;
      if (!Retry(error)) return -1;
    }
  }

  // After SSL_ERROR_WANT_*: waits for the socket as asked; false for any other error.
  bool Retry(int error) const {
    if (error == SSL_ERROR_WANT_READ) return Wait(fd_, POLLIN, limits_.read);
    if (error == SSL_ERROR_WANT_WRITE) return Wait(fd_, POLLOUT, limits_.write);
    return false;
  }

  // Whether the peer is still there: a readable socket with nothing to read has been closed.
  bool Alive() const {
    if (!Wait(fd_, POLLIN, std::chrono::microseconds(0))) return true;
    char byte;
    ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  const int fd_;
  SSL* const ssl_;
  const Limits limits_;
  std::size_t read_ = 0;                           // given out for the request under way
  bool capped_ = false;                            // see Capped
  std::chrono::steady_clock::time_point started_;  // when the request under way began
  char buffer_[4096];
  std::size_t buffered_ = 0, taken_ = 0;
};

using Process = std::function<bool(httplib::Stream&, bool close_connection, bool& closed)>;

// The keep-alive loop of one connection: at most `requests_per_connection` requests, each
// within the keep-alive time of the one before.
bool Serve(BoundedStream& stream, const Limits& limits, const std::function<bool()>& running,
           const Process& process) {
  bool ok = false;
  for (std::size_t left = limits.requests_per_connection; left > 0; --left) {
    if (!stream.AwaitRequest(running, left == limits.requests_per_connection)) break;
    stream.NewRequest();
    bool closed = false;
    // While others wait for a thread, this answer is the connection's last: it says
    // "Connection: close", so the client waits for the close, not for the keep-alive time.
    bool last = left == 1 || ConnectionQueue::Crowded();
    ok = process(stream, last, closed);
    if (!ok || closed || last || stream.Capped()) break;
  }
  return ok;
}

// Each blocking read and write on the socket ends within its time-out, also inside OpenSSL,
// and small writes go out at once.
void SetTimeouts(int fd, const Limits& limits) {
  auto as_timeval = [](std::chrono::microseconds duration) {
    return timeval{static_cast<time_t>(duration.count() / 1000000),
                   static_cast<suseconds_t>(duration.count() % 1000000)};
  };
  timeval read = as_timeval(limits.read), write = as_timeval(limits.write);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read, sizeof read);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write, sizeof write);
  // Headers and body go out in separate writes: without this, each answer waits for the
  // client's delayed acknowledgement.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// cpp-httplib's own options add SO_REUSEPORT, with which a second dmiweb binds the same port
// and the kernel shares the connections between the two: the second must fail to start.
// SO_REUSEADDR alone lets a restart bind at once past the old connections in TIME_WAIT.
void ListenOnItsOwn(socket_t fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void Close(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Ends a connection whose client may still be sending (the rest of a request too large to
// read): closing with bytes unread would reset it and could destroy the answer on its way, so
// what comes is read and thrown away first, for a short while.
void CloseAfterDraining(int fd) {
  ::shutdown(fd, SHUT_WR);
  constexpr std::size_t kDrainBytes = 1 << 20;
  auto give_up = std::chrono::steady_clock::now() + kCrowdedRequestTime;
  char sink[4096];
  for (std::size_t drained = 0; drained < kDrainBytes;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !Wait(fd, POLLIN, left)) break;
    ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  Close(fd);
}

// What both servers share: their settings as Limits, and the connection loop over a stream.
template <typename Base>
class Bounded : public Base {
 public:
  template <typename... Arguments>
  explicit Bounded(Arguments&&... arguments) : Base(std::forward<Arguments>(arguments)...) {
    this->set_socket_options(ListenOnItsOwn);
  }

 protected:
  Limits ConnectionLimits() const {
    return {Duration(this->read_timeout_sec_, this->read_timeout_usec_),
            Duration(this->write_timeout_sec_, this->write_timeout_usec_),
            std::chrono::seconds(this->keep_alive_timeout_sec_), this->keep_alive_max_count_};
  }
  bool ServeRequests(BoundedStream& stream, const Limits& limits) {
    return Serve(
        stream, limits, [this] { return this->svr_sock_ != INVALID_SOCKET; },
        [this](httplib::Stream& s, bool close, bool& closed) {
          return this->process_request(s, close, closed, nullptr);
        });
  }
};

class BoundedServer final : public Bounded<httplib::Server> {
 private:
  bool process_and_close_socket(socket_t sock) override {
    if (ConnectionQueue::Refusing()) {
      Close(sock);
      return false;
    }
    Limits limits = ConnectionLimits();
    SetTimeouts(sock, limits);
    BoundedStream stream(sock, nullptr, limits);
    bool ok = ServeRequests(stream, limits);
    stream.Capped() ? CloseAfterDraining(sock) : Close(sock);
    return ok;
  }
};

class BoundedTlsServer final : public Bounded<httplib::SSLServer> {
 public:
  BoundedTlsServer(const std::string& certificate, const std::string& key)
      : Bounded<httplib::SSLServer>(certificate.c_str(), key.c_str()) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (ConnectionQueue::Refusing()) {
      Close(sock);
      return false;
    }
    Limits limits = ConnectionLimits();
    SetTimeouts(sock, limits);
    bool ok = false;
    bool capped = false;
    SSL* ssl = SSL_new(ssl_context());
    if (ssl && SSL_set_fd(ssl, sock) == 1) {
      BoundedStream stream(sock, ssl, limits);
      // The handshake, whole within the time a request has to arrive.
      stream.NewRequest();
      bool accepted = false;
      for (;;) {
        int result = SSL_accept(ssl);
        if (result == 1) {
          accepted = true;
          break;
        }
        int error = SSL_get_error(ssl, result);
        bool again = (error == SSL_ERROR_WANT_READ && stream.AwaitBytes()) ||
                     (error == SSL_ERROR_WANT_WRITE && Wait(sock, POLLOUT, limits.write));
        if (!again) break;
      }
      if (accepted) {
        ok = ServeRequests(stream, limits);
        capped = stream.Capped();
        SSL_shutdown(ssl);
      }
    }
    if (ssl) SSL_free(ssl);
    capped ? CloseAfterDraining(sock) : Close(sock);
    return ok;
  }
};

}  // namespace

std::unique_ptr<httplib::Server> MakeBoundedServer() { return std::make_unique<BoundedServer>(); }

std::unique_ptr<httplib::Server> MakeBoundedTlsServer(const std::string& certificate,
                                                      const std::string& key) {
  return std::make_unique<BoundedTlsServer>(certificate, key);
}

}  // namespace dmiweb
