#include "apps/host-http/src/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/host-http/src/refusals.h"
#include "apps/host-http/src/routes.h"
#include "apps/host-http/src/startup.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/openssl.h"

namespace orrelwick::host {

namespace {

using Clock = std::chrono::steady_clock;

// After an early refusal, the client may still be sending a body the host refused to
// read. Closing with unread bytes makes the kernel send a reset, which can destroy the
// answer before the client reads it; so the host stops writing and discards what arrives,
// for a short while, until the client closes.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// While accepting fails (no descriptors left), the listening socket rests this long, so
// that a persistent failure does not spin the loop.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// How often the front looks at its deadlines and flushes the refusal summaries.
constexpr std::chrono::milliseconds kTick{100};

// Connections accepted per readiness of the listening socket, so that a burst of new
// connections does not starve the ones already open.
constexpr int kAcceptBurst = 64;

// The TLS session's receive buffer with read-ahead: four full records.
constexpr std::size_t kTlsReadBufferBytes = 4 * (16384 + 256);

// The front answers a request itself only while fewer bytes than this wait in the socket's
// send queue: the kernel's default send buffer (16 KiB) then takes a small answer at once,
// so the write never waits for the client.
constexpr int kFrontQueuedBytes = 4096;

// How long a worker waits on a kept-alive connection for its next request before giving it
// back to the front: long enough for a client that sends requests one after the other
// (writing and flushing each answer to disk in between), short against the idle time.
constexpr std::chrono::milliseconds kWorkerKeepWait{20};

// The heap bytes a string holds (0 while it fits in the string itself).
std::size_t heap_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() : 0;
}

// The descriptors the process may hold: every connection, plus spool files, notebooks and
// the audit trail.
constexpr rlim_t kDescriptorsWanted = kMaxConnections + 512;

// A TLS failure that left nothing in OpenSSL's error queue.
constexpr std::string_view kNoTlsDetail = "TLS failure";

// The error of a failed TLS call other than one that wants the socket; nothing when the
// call is to be repeated.
std::optional<toolkit::OsError> tls_call_error(int code, int saved_errno) {
  switch (code) {
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0)
        return toolkit::OsError::with_message(toolkit::openssl_error_text(kNoTlsDetail));
      if (saved_errno == EINTR) return std::nullopt;
      if (saved_errno == 0) return toolkit::OsError::with_message("the connection was closed");
      return toolkit::OsError::from_code(saved_errno);
    default:
      return toolkit::OsError::with_message(toolkit::openssl_error_text(kNoTlsDetail));
  }
}

void report_connection_refusal(HostState& state, std::string_view reason, const Peer& peer) {
  report_refusal(state.refusals, connection_now(), RefusalLayer::connection, reason, 0, kRouteNone,
                 peer);
}

// A failed handshake or a read error of a head, as the serve loop has always reported it.
void report_read_failure(HostState& state, const Peer& peer) {
  report_refusal(state.refusals, connection_now(), RefusalLayer::connection,
                 wire_error_word(WireErrorKind::wire_io), wire_error_status(WireErrorKind::wire_io),
                 kRouteUnparsed, peer);
}

Result<void, toolkit::OsError> set_timeout(int fd, int option) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kSocketTimeout.count());
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return unexpected(toolkit::OsError::last());
  }
  return {};
}

Response wire_failure(HostState& state, const WireError& error, std::int64_t now,
                      const Peer& peer) {
  const bool io = error.kind == WireErrorKind::wire_io;
  const std::uint16_t status = wire_error_status(error.kind);
  report_refusal(state.refusals, now, io ? RefusalLayer::connection : RefusalLayer::parse,
                 wire_error_word(error.kind), status, kRouteUnparsed, peer);
  return json_error(
      status, io ? fmt::format("could not read the request: {}", error.message) : error.message);
}

// serve_exchange once the head has been read (or failed).
Exchange serve_parsed_head(HostState& state, WireReader& reader, ByteSink& sink,
                           Result<RequestHead, WireError> head, std::int64_t now, const Peer& peer,
                           const std::filesystem::path& spool_dir, bool keep_alive_allowed) {
  Exchange exchange;
  std::optional<Request> request;
  Response response;
  bool asked = false;
  if (!head) {
    response = wire_failure(state, head.error(), now, peer);
    // A read error leaves nothing worth waiting for; a refused head may leave a body coming.
    exchange.unread_input = head.error().kind != WireErrorKind::wire_io;
  } else if (auto refused = precheck_head(state, *head, now, peer)) {
    response = std::move(*refused);
    exchange.unread_input = true;
  } else {
    asked = head->keep_alive;
    if (head->expect_continue && head->length > 0) (void)sink.write_all(kContinueAnswer);
    // An upload to a replica is spooled as the object's own file where the system allows.
    std::filesystem::path object_root;
    if (state.destination && head->request.path.starts_with(kObjectPutPrefix)) {
      object_root = state.destination->root;
    }
    if (auto body = read_request_body(reader, *head, spool_dir, object_root); !body) {
      response = wire_failure(state, body.error(), now, peer);
      exchange.unread_input = body.error().kind != WireErrorKind::wire_io;
    } else {
      request.emplace(std::move(head->request));
      response = route_request(state, *request, now, peer, &exchange.authenticated);
    }
  }
  exchange.keep_alive = keep_alive_allowed && asked && request && exchange.authenticated;

  auto streamed = write_response(sink, response, exchange.keep_alive);
  if (streamed && (streamed->error || streamed->copied < streamed->announced)) {
    report_refusal(state.refusals, now, RefusalLayer::route,
                   streamed->error ? "body_failed" : "body_short", response.status, kRouteStreamed,
                   peer);
    exchange.keep_alive = false;
  }
  return exchange;
}

// One connection, owned by the front or, while a request is served, by one worker.
struct Connection {
  enum class Phase { handshake, head, idle, worker, linger };
  enum class After { close, keep_alive, linger };

  toolkit::UniqueFd fd;
  SslHandle ssl;
  Peer peer;
  std::uint64_t serial = 0;
  Phase phase = Phase::handshake;
  Clock::time_point head_deadline;  // handshake and whole head; the drain's end in linger
  Clock::time_point idle_deadline;  // idle: the first byte of the next request
  std::string received;             // read, not yet served
  HeadScanner scanner;
  std::int64_t now = 0;  // the current request's one `now`
  bool authenticated = false;
  std::size_t served = 0;
  bool ended = false;                          // the peer closed after `received`
  std::optional<toolkit::OsError> read_error;  // reading failed after `received`
  std::uint32_t interest = 0;                  // the epoll events asked for
  std::size_t drained = 0;
  std::size_t held = 0;        // the heap bytes of `received` counted in the front's head budget
  After after = After::close;  // set by whoever served the request
};

// Ends a connection's TLS session: the close alert when the socket takes it at once (never
// waits), then the session freed.
void end_tls(Connection& c) {
  ERR_clear_error();
  (void)SSL_shutdown(c.ssl.get());
  ERR_clear_error();
  c.ssl.reset();
}

// One TLS read of a connection into what it has received: bytes, what the session waits
// for, or the stream's end or failure (recorded on the connection).
enum class ReadStep { got, want_read, want_write, ended };

ReadStep read_some(Connection& c) {
  std::uint8_t buffer[16384];
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int result = SSL_read_ex(c.ssl.get(), buffer, sizeof buffer, &got);
    if (result == 1) {
      c.received.append(reinterpret_cast<const char*>(buffer), got);
      return ReadStep::got;
    }
    const int saved_errno = errno;
    const int code = SSL_get_error(c.ssl.get(), result);
    if (code == SSL_ERROR_WANT_READ) return ReadStep::want_read;
    if (code == SSL_ERROR_WANT_WRITE) return ReadStep::want_write;
    if (code == SSL_ERROR_ZERO_RETURN) {
      c.ended = true;
    } else if (auto error = tls_call_error(code, saved_errno)) {
      c.read_error = std::move(*error);
    } else {
      continue;  // interrupted
    }
    return ReadStep::ended;
  }
}

// A kept-alive client that leaves between requests has nothing more to say.
bool left_between_requests(const Connection& c) { return c.received.empty() && c.served > 0; }

// What a worker reads: the bytes the front received, then the TLS stream (or the end or
// the error the front met).
class ReceivedSource final : public ByteSource {
 public:
  ReceivedSource(Connection& connection, TlsStream& tls) : connection_(connection), tls_(tls) {}

  Result<std::size_t, toolkit::OsError> read(std::span<std::uint8_t> out) override {
    const std::string& received = connection_.received;
    if (position_ < received.size()) {
      const std::size_t n = std::min(out.size(), received.size() - position_);
      std::memcpy(out.data(), received.data() + position_, n);
      position_ += n;
      return n;
    }
    if (connection_.read_error) return unexpected(*connection_.read_error);
    if (connection_.ended) return std::size_t{0};
    return tls_.read(out);
  }
  void begin_body(std::uint64_t length) override { tls_.begin_body(length); }

  std::string rest() const { return connection_.received.substr(position_); }

 private:
  Connection& connection_;
  TlsStream& tls_;
  std::size_t position_ = 0;
};

// The front: one thread, every connection that is not being served.
class Front {
 public:
  Front(int listen_fd, SSL_CTX* tls, HostState& state, int stop_fd)
      : listen_fd_(listen_fd), tls_(tls), state_(state), stop_fd_(stop_fd) {}
  ~Front();

  void run();

 private:
  void start();
  void accept_ready();
  void admit(int fd, const Peer& peer);
  bool make_room();
  void on_ready(Connection& c);
  void handshake(Connection& c);
  void read_head(Connection& c);
  enum class Received { ready, waiting, gone };
  Received receive(Connection& c);
  void track(Connection& c);
  bool shed_heads();
  void dispatch(Connection& c);
  bool serve_here(Connection& c);
  bool resume(Connection& c);
  void drain(Connection& c);
  void want(Connection& c, std::uint32_t events);
  void hand_off(Connection& c);
  void take_back();
  void welcome_back(std::unique_ptr<Connection> c);
  void close(Connection& c);
  void sweep();
  void stop();

  void work();
  void serve(Connection& c);
  bool next_request_here(Connection& c);
  bool wait_for_next_head(Connection& c);
  void signal_job_waiting();
  void conclude(Connection& c, const Exchange& exchange, WireReader& reader,
                ReceivedSource& source);

  int listen_fd_;
  SSL_CTX* tls_;
  HostState& state_;
  int stop_fd_;
  toolkit::UniqueFd epoll_;
  toolkit::UniqueFd wake_;
  bool accept_paused_ = false;
  Clock::time_point accept_resume_;
  Clock::time_point next_sweep_;
  std::uint64_t next_serial_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Connection>> owned_;  // by age
  std::vector<std::unique_ptr<Connection>> closed_;             // freed after each batch
  std::size_t in_workers_ = 0;
  std::size_t head_bytes_ = 0;  // the heap bytes of the heads the front holds
  bool lone_event_ = false;     // this round of epoll_wait woke for one event only

  std::vector<std::thread> workers_;
  std::mutex jobs_lock_;
  std::condition_variable jobs_ready_;
  std::deque<std::unique_ptr<Connection>> jobs_;
  bool closing_ = false;
  // Workers waiting for a request, workers waiting on their own connection for its next
  // request, and whether those have been told that a request waits for a worker
  // (job_waiting_ is then readable); all under jobs_lock_.
  std::size_t idle_ = 0;
  std::size_t keeping_ = 0;
  bool job_signalled_ = false;
  toolkit::UniqueFd job_waiting_;
  std::mutex done_lock_;
  std::vector<std::unique_ptr<Connection>> done_;
};

// The epoll tags of the listening socket, the wake-up event and the stop signal; every
// other event carries its Connection.
char listen_tag;
char wake_tag;
char stop_tag;

Front::~Front() {
  {
    std::lock_guard hold(jobs_lock_);
    closing_ = true;
    if (job_waiting_) signal_job_waiting();
  }
  jobs_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Front::start() {
  epoll_ = toolkit::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  wake_ = toolkit::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  job_waiting_ = toolkit::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto add = [&](int fd, void* tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = tag;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  };
  add(listen_fd_, &listen_tag);
  add(wake_.get(), &wake_tag);
  if (stop_fd_ >= 0) add(stop_fd_, &stop_tag);
  for (std::size_t i = 0; i < kWorkerThreads; ++i) workers_.emplace_back([this] { work(); });
  next_sweep_ = Clock::now() + kTick;
}

void Front::run() {
  start();
  epoll_event events[256];
  for (;;) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(next_sweep_ - Clock::now(), Clock::duration::zero()));
    const int n =
        ::epoll_wait(epoll_.get(), events, std::size(events), static_cast<int>(wait.count()) + 1);
    if (n < 0 && errno != EINTR) {
      print_console_error(
          fmt::format("could not wait for connections: {}", toolkit::OsError::last().display()));
    }
    lone_event_ = n == 1;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listen_tag) {
        accept_ready();
      } else if (tag == &wake_tag) {
        take_back();
      } else if (tag == &stop_tag) {
        stop();
        return;
      } else {
        auto* c = static_cast<Connection*>(tag);
        // A connection closed earlier in this batch waits in closed_ until it ends.
        if (c->fd) on_ready(*c);
      }
    }
    closed_.clear();
    if (Clock::now() >= next_sweep_) sweep();
  }
}

void Front::accept_ready() {
  for (int i = 0; i < kAcceptBurst; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      auto error = toolkit::OsError::last();
      print_console_error(fmt::format("refused a connection: {}", error.display()));
      report_connection_refusal(state_, "accept_failed", std::nullopt);
      epoll_event event{};
      event.data.ptr = &listen_tag;
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_fd_, &event);
      accept_paused_ = true;
      accept_resume_ = Clock::now() + kAcceptRetryPause;
      return;
    }
    admit(fd, peer_from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length));
  }
}

// Drops the oldest connection not yet authenticated (or still draining) to make room for
// a new one; false when every connection is authenticated.
bool Front::make_room() {
  for (auto& [serial, c] : owned_) {
    if (!c->authenticated || c->phase == Connection::Phase::linger) {
      if (c->phase != Connection::Phase::linger) {
        report_connection_refusal(state_, "connection_dropped", c->peer);
      }
      close(*c);
      return true;
    }
  }
  return false;
}

void Front::admit(int raw_fd, const Peer& peer) {
  toolkit::UniqueFd socket(raw_fd);
  if (owned_.size() + in_workers_ >= kMaxConnections && !make_room()) {
    report_connection_refusal(state_, "connection_dropped", peer);
    return;
  }
  // The timeouts of a blocking socket; kept on the socket as a second bound.
  if (auto set = set_timeout(raw_fd, SO_RCVTIMEO); !set) {
    print_console_error(fmt::format("could not set a read timeout: {}", set.error().display()));
    report_connection_refusal(state_, "read_timeout_unset", peer);
    return;
  }
  if (auto set = set_timeout(raw_fd, SO_SNDTIMEO); !set) {
    print_console_error(fmt::format("could not set a write timeout: {}", set.error().display()));
    report_connection_refusal(state_, "write_timeout_unset", peer);
    return;
  }
  // Each answer leaves in as few segments as it takes, without waiting for the client's ACK.
  int on = 1;
  (void)::setsockopt(raw_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  ERR_clear_error();
  SslHandle ssl(SSL_new(tls_));
  if (!ssl || SSL_set_fd(ssl.get(), raw_fd) != 1) {
    print_console_error(fmt::format("could not start a TLS session: {}",
                                    toolkit::openssl_error_text(kNoTlsDetail)));
    report_connection_refusal(state_, "tls_session_unavailable", peer);
    return;
  }
  SSL_set_accept_state(ssl.get());
  // A client that closes without the TLS close alert has still sent what it sent; the
  // body's length decides whether that was a whole request.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Without read-ahead every TLS record costs two receive calls (its header, then the rest);
  // with it, one call takes in whatever has arrived, up to a few records.
  SSL_set_read_ahead(ssl.get(), 1);
  SSL_set_default_read_buffer_len(ssl.get(), kTlsReadBufferBytes);

  auto c = std::make_unique<Connection>();
  c->fd = std::move(socket);
  c->ssl = std::move(ssl);
  c->peer = peer;
  c->serial = next_serial_++;
  c->now = connection_now();
  c->head_deadline = Clock::now() + kHeadDeadline;
  Connection& added = *c;
  owned_.emplace(c->serial, std::move(c));
  epoll_event event{};
  event.events = added.interest = EPOLLIN;
  event.data.ptr = &added;
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, added.fd.get(), &event);
}

void Front::want(Connection& c, std::uint32_t events) {
  if (c.interest == events) return;
  // A connection back from a worker is not watched yet.
  const int op = c.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  epoll_event event{};
  event.events = c.interest = events;
  event.data.ptr = &c;
  (void)::epoll_ctl(epoll_.get(), op, c.fd.get(), &event);
}

void Front::on_ready(Connection& c) {
  switch (c.phase) {
    case Connection::Phase::handshake:
      handshake(c);
      return;
    case Connection::Phase::head:
    case Connection::Phase::idle:
      read_head(c);
      return;
    case Connection::Phase::linger:
      drain(c);
      return;
    case Connection::Phase::worker:
      return;
  }
}

void Front::handshake(Connection& c) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(c.ssl.get());
  if (result == 1) {
    c.phase = Connection::Phase::head;
    read_head(c);
    return;
  }
  const int saved_errno = errno;
  const int code = SSL_get_error(c.ssl.get(), result);
  if (code == SSL_ERROR_WANT_READ) return want(c, EPOLLIN);
  if (code == SSL_ERROR_WANT_WRITE) return want(c, EPOLLOUT);
  if (code == SSL_ERROR_SYSCALL && saved_errno == EINTR) return;
  // A failed handshake is closed at once: nothing can be written into it.
  (void)tls_call_error(code, saved_errno);
  ERR_clear_error();
  report_read_failure(state_, c.peer);
  close(c);
}

void Front::read_head(Connection& c) {
  if (receive(c) == Received::ready) dispatch(c);
}

// Reads what has arrived, until the head is decidable or the socket has nothing more.
// `ready` also when the stream ended or failed: the request is answered from what arrived.
Front::Received Front::receive(Connection& c) {
  for (;;) {
    switch (read_some(c)) {
      case ReadStep::got:
        c.phase = Connection::Phase::head;
        track(c);
        // When only authenticated clients hold heads, they may go over the budget.
        if (head_bytes_ > kHeadBytesBuffered) (void)shed_heads();
        if (!c.fd) return Received::gone;
        if (c.scanner.feed(c.received)) return Received::ready;
        continue;
      case ReadStep::want_read:
        want(c, EPOLLIN);
        return Received::waiting;
      case ReadStep::want_write:
        want(c, EPOLLOUT);
        return Received::waiting;
      case ReadStep::ended:
        break;
    }
    break;
  }
  if (left_between_requests(c)) {
    close(c);
    return Received::gone;
  }
  return Received::ready;
}

// Keeps the front's head budget in step with what a connection holds: nothing once it is
// closed or with a worker (the workers hold at most one head each).
void Front::track(Connection& c) {
  const bool counted = c.fd && c.phase != Connection::Phase::worker;
  const std::size_t held = counted ? heap_bytes(c.received) : 0;
  head_bytes_ = head_bytes_ - c.held + held;
  c.held = held;
}

// Drops the oldest connections not yet authenticated that hold head bytes, until the heads
// fit the budget again; false when only authenticated connections hold any.
bool Front::shed_heads() {
  while (head_bytes_ > kHeadBytesBuffered) {
    auto oldest = std::find_if(owned_.begin(), owned_.end(), [](const auto& entry) {
      const Connection& c = *entry.second;
      return !c.authenticated && c.held > 0 && c.phase != Connection::Phase::linger;
    });
    if (oldest == owned_.end()) return false;
    Connection& dropped = *oldest->second;
    report_connection_refusal(state_, "connection_dropped", dropped.peer);
    close(dropped);
  }
  return true;
}

// A complete head: served here when the front may, else by a worker.
void Front::dispatch(Connection& c) {
  if (!serve_here(c)) return hand_off(c);
  // A request already pipelined behind it goes to a worker, so the front moves on.
  if (resume(c)) hand_off(c);
}

// Serves a bodiless GET with a small answer on the front itself, sparing the hand-off to a
// worker and back: only while no worker is serving (so nothing waits for the dispatch lock
// and the front is not needed elsewhere: this round woke for this connection alone) and
// while the socket takes the answer at once. An object get, whose answer streams a file,
// is always a worker's. False when the request is left to a worker, untouched.
bool Front::serve_here(Connection& c) {
  if (in_workers_ != 0 || !lone_event_ || c.ended || c.read_error) return false;
  int queued = 0;
  if (::ioctl(c.fd.get(), SIOCOUTQ, &queued) != 0 || queued >= kFrontQueuedBytes) return false;
  TlsStream tls(c.ssl.get());
  ReceivedSource source(c, tls);
  WireReader reader(source);
  auto head = host::read_head(reader, c.peer);
  if (!head || head->length != 0 || head->request.method != Method::get ||
      head->request.path.starts_with(kObjectGetPrefix)) {
    return false;
  }
  const bool may_keep = c.served + 1 < kKeepAliveRequests;
  const Exchange exchange =
      serve_parsed_head(state_, reader, tls, std::move(head), c.now, c.peer, {}, may_keep);
  conclude(c, exchange, reader, source);
  return true;
}

// Takes a served connection on as its answer left it: closed, draining, or waiting for its
// next request. True when that next request's head is already here whole.
bool Front::resume(Connection& c) {
  if (c.after == Connection::After::close) {
    close(c);
    return false;
  }
  const auto now = Clock::now();
  want(c, EPOLLIN);
  if (c.after == Connection::After::linger) {
    c.phase = Connection::Phase::linger;
    c.head_deadline = now + kLingerTime;
    track(c);
    return false;
  }
  c.phase = Connection::Phase::idle;
  c.idle_deadline = now + kKeepAliveIdle;
  c.head_deadline = now + kHeadDeadline;
  c.scanner.reset();
  c.now = connection_now();
  track(c);
  // The next request may already be here, in what was read or inside TLS.
  if (!c.received.empty()) c.phase = Connection::Phase::head;
  if (c.scanner.feed(c.received)) return true;
  const Received got = receive(c);
  // A kept-alive connection waits for its next request without its TLS buffers (the read
  // buffer alone is kTlsReadBufferBytes once a body has filled it); the next read takes
  // them again. Not while TLS holds bytes of the next record.
  if (got == Received::waiting && c.received.empty() && SSL_has_pending(c.ssl.get()) == 0)
    (void)SSL_free_buffers(c.ssl.get());
  return got == Received::ready;
}

void Front::drain(Connection& c) {
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return close(c);
    c.drained += static_cast<std::size_t>(n);
    if (c.drained >= kLingerBytes) return close(c);
  }
}

void Front::hand_off(Connection& c) {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
  c.interest = 0;
  c.phase = Connection::Phase::worker;
  track(c);
  auto found = owned_.find(c.serial);
  std::unique_ptr<Connection> job = std::move(found->second);
  owned_.erase(found);
  ++in_workers_;
  {
    std::lock_guard hold(jobs_lock_);
    jobs_.push_back(std::move(job));
    // Workers waiting on their connections give them back only when no idle worker is left
    // to take the request.
    if (keeping_ > 0 && jobs_.size() > idle_) signal_job_waiting();
  }
  jobs_ready_.notify_one();
}

// Tells the workers waiting on their connections to give them back (under jobs_lock_).
void Front::signal_job_waiting() {
  if (job_signalled_) return;
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is readable already.
  [[maybe_unused]] const ssize_t written = ::write(job_waiting_.get(), &one, sizeof one);
  job_signalled_ = true;
}

void Front::take_back() {
  std::uint64_t count = 0;
  // A drained counter (EAGAIN) is fine: the returned list is read below either way.
  [[maybe_unused]] const ssize_t drained = ::read(wake_.get(), &count, sizeof count);
  std::vector<std::unique_ptr<Connection>> returned;
  {
    std::lock_guard hold(done_lock_);
    returned.swap(done_);
  }
  for (auto& c : returned) welcome_back(std::move(c));
}

void Front::welcome_back(std::unique_ptr<Connection> c) {
  --in_workers_;
  Connection& back = *c;
  owned_.emplace(c->serial, std::move(c));
  if (resume(back)) dispatch(back);
}

void Front::close(Connection& c) {
  if (c.ssl) end_tls(c);
  auto found = owned_.find(c.serial);
  closed_.push_back(std::move(found->second));
  owned_.erase(found);
  Connection& gone = *closed_.back();
  gone.fd.reset();  // closing removes it from epoll
  track(gone);
}

void Front::sweep() {
  const auto now = Clock::now();
  next_sweep_ = now + kTick;
  if (accept_paused_ && now >= accept_resume_) {
    accept_paused_ = false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listen_tag;
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_fd_, &event);
  }
  std::vector<Connection*> expired;
  for (auto& [serial, c] : owned_) {
    const bool idle_over = c->phase == Connection::Phase::idle && now >= c->idle_deadline;
    if (idle_over || now >= c->head_deadline) expired.push_back(c.get());
  }
  for (Connection* c : expired) {
    switch (c->phase) {
      case Connection::Phase::handshake:
        report_read_failure(state_, c->peer);
        close(*c);
        break;
      case Connection::Phase::head:
        // The worker answers the head as far as it came, ending in this error.
        c->read_error = toolkit::OsError::with_message(fmt::format(
            "the request head did not arrive within {} seconds", kHeadDeadline.count()));
        hand_off(*c);
        break;
      default:
        close(*c);
        break;
    }
  }
  closed_.clear();
  flush_refusals(state_.refusals, connection_now());
}

void Front::stop() {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_fd_, nullptr);
  while (!owned_.empty()) close(*owned_.begin()->second);
  closed_.clear();
  {
    std::lock_guard hold(jobs_lock_);
    closing_ = true;
    signal_job_waiting();
  }
  jobs_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  std::vector<std::unique_ptr<Connection>> returned;
  {
    std::lock_guard hold(done_lock_);
    returned.swap(done_);
  }
  for (auto& c : returned) {
    c->after = Connection::After::close;
    welcome_back(std::move(c));
  }
  closed_.clear();
  flush_refusals(state_.refusals, connection_now());
}

void Front::work() {
  for (;;) {
    std::unique_ptr<Connection> job;
    {
      std::unique_lock hold(jobs_lock_);
      ++idle_;
      jobs_ready_.wait(hold, [&] { return closing_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (job_signalled_ && jobs_.empty()) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(job_waiting_.get(), &count, sizeof count);
        job_signalled_ = false;
      }
    }
    do {
      serve(*job);
    } while (next_request_here(*job));
    {
      std::lock_guard hold(done_lock_);
      done_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the front.
    [[maybe_unused]] const ssize_t woken = ::write(wake_.get(), &one, sizeof one);
  }
}

// After a kept-alive answer the worker waits a short while for the connection's next
// request itself, sparing the hand-back to the front and the hand-off to a worker again
// (two thread wake-ups per request). It gives the connection back to the front when a
// request waits for a worker, when the host stops, when the wait ends, or when the next
// head has begun but is not whole. True when a whole head (or the stream's end after part
// of one) is here to be served.
bool Front::next_request_here(Connection& c) {
  if (c.after != Connection::After::keep_alive) return false;
  {
    std::lock_guard hold(jobs_lock_);
    if (closing_ || !jobs_.empty()) return false;
    ++keeping_;
  }
  c.scanner.reset();
  c.now = connection_now();
  const bool served_here = wait_for_next_head(c);
  std::lock_guard hold(jobs_lock_);
  --keeping_;
  return served_here;
}

bool Front::wait_for_next_head(Connection& c) {
  if (c.scanner.feed(c.received)) return true;
  const auto until = Clock::now() + kWorkerKeepWait;
  for (;;) {
    switch (read_some(c)) {
      case ReadStep::got:
        if (c.scanner.feed(c.received)) return true;
        continue;
      case ReadStep::want_read: {
        // A head begun is finished by the front, under its deadline.
        if (!c.received.empty()) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd waits[2] = {{c.fd.get(), POLLIN, 0}, {job_waiting_.get(), POLLIN, 0}};
        const timespec timeout{static_cast<time_t>(left.count() / 1000000),
                               static_cast<long>(left.count() % 1000000) * 1000};
        const int ready = ::ppoll(waits, 2, &timeout, nullptr);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || waits[1].revents != 0) return false;
        continue;
      }
      case ReadStep::want_write:
        return false;
      case ReadStep::ended:
        break;
    }
    break;
  }
  if (left_between_requests(c)) {
    c.after = Connection::After::close;
    return false;
  }
  return true;
}

void Front::serve(Connection& c) {
  TlsStream tls(c.ssl.get());
  ReceivedSource source(c, tls);
  WireReader reader(source);
  const bool may_keep = c.served + 1 < kKeepAliveRequests;
  const Exchange exchange = serve_exchange(state_, reader, tls, c.now, c.peer, {}, may_keep);
  conclude(c, exchange, reader, source);
}

// What follows an answer, on whichever thread gave it: what was read past the request stays
// for the next one; after an early refusal the connection drains; else it is closed.
void Front::conclude(Connection& c, const Exchange& exchange, WireReader& reader,
                     ReceivedSource& source) {
  ++c.served;
  if (exchange.authenticated) c.authenticated = true;
  flush_refusals(state_.refusals, connection_now());
  if (exchange.keep_alive) {
    std::string next = reader.take_buffered() + source.rest();
    c.received.swap(next);
    c.after = Connection::After::keep_alive;
    return;
  }
  c.received.clear();
  c.received.shrink_to_fit();
  if (exchange.unread_input) {
    // Sends the close alert; every response byte has already been written.
    ERR_clear_error();
    (void)SSL_shutdown(c.ssl.get());
    ERR_clear_error();
    c.ssl.reset();
    ::shutdown(c.fd.get(), SHUT_WR);
    c.after = Connection::After::linger;
    return;
  }
  // Closed by whoever served it, so that a worker's connection costs the front no close
  // alert, no TLS teardown and no close call: it only forgets the connection.
  end_tls(c);
  c.fd.reset();
  c.after = Connection::After::close;
}

// The signals that stop the host: taken by the loop, never by whichever thread runs.
sigset_t stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  return stops;
}

// Lets the process hold a descriptor for every connection it admits.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kDescriptorsWanted) return;
  limit.rlim_cur = std::min(limit.rlim_max, kDescriptorsWanted);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

TlsStream::TlsStream(SSL* ssl) : ssl_(ssl), fd_(SSL_get_fd(ssl)) {}

void TlsStream::begin_body(std::uint64_t length) {
  body_length_ = length;
  body_deadline_ =
      Clock::now() + kSocketTimeout + std::chrono::seconds(length / kBodyMinBytesPerSecond);
}

Result<void, toolkit::OsError> TlsStream::wait(short events) {
  for (;;) {
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSocketTimeout);
    bool bounded_by_body = false;
    if (body_deadline_ && events == POLLIN) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*body_deadline_ - Clock::now());
      if (left <= timeout) {
        timeout = std::max(left, std::chrono::milliseconds(0));
        bounded_by_body = true;
      }
    }
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return unexpected(toolkit::OsError::last());
    if (ready > 0) return {};
    if (bounded_by_body) {
      return unexpected(toolkit::OsError::with_message(fmt::format(
          "a body of {} bytes did not arrive within {} seconds", body_length_,
          (kSocketTimeout + std::chrono::seconds(body_length_ / kBodyMinBytesPerSecond)).count())));
    }
    return unexpected(toolkit::OsError::from_code(EAGAIN));
  }
}

Result<std::size_t, toolkit::OsError> TlsStream::read(std::span<std::uint8_t> out) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    int result = SSL_read_ex(ssl_, out.data(), out.size(), &got);
    if (result == 1) return got;
    const int saved_errno = errno;
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (auto ready = wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready) {
        return unexpected(ready.error());
      }
      continue;
    }
    if (auto error = tls_call_error(code, saved_errno)) return unexpected(*error);
  }
}

Result<void, toolkit::OsError> TlsStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    int result = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (result == 1) {
      data = data.subspan(written);
      continue;
    }
    const int saved_errno = errno;
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (auto ready = wait(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !ready) {
        return unexpected(ready.error());
      }
      continue;
    }
    if (auto error = tls_call_error(code, saved_errno)) return unexpected(*error);
  }
  return {};
}

Peer socket_peer(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return peer_from_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

std::int64_t connection_now() { return std::max<std::int64_t>(0, toolkit::unix_seconds_now()); }

Exchange serve_exchange(HostState& state, WireReader& reader, ByteSink& sink, std::int64_t now,
                        const Peer& peer, const std::filesystem::path& spool_dir,
                        bool keep_alive_allowed) {
  return serve_parsed_head(state, reader, sink, read_head(reader, peer), now, peer, spool_dir,
                           keep_alive_allowed);
}

bool serve_stream(HostState& state, ByteStream& stream, std::int64_t now, const Peer& peer,
                  const std::filesystem::path& spool_dir) {
  WireReader reader(stream);
  return serve_exchange(state, reader, stream, now, peer, spool_dir).unread_input;
}

void block_stop_signals() {
  const sigset_t stops = stop_signals();
  (void)::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void accept_loop(int listen_fd, SSL_CTX* tls, HostState& state) {
  raise_descriptor_limit();
  block_stop_signals();
  const sigset_t stops = stop_signals();
  toolkit::UniqueFd stop_fd(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  const int flags = ::fcntl(listen_fd, F_GETFL);
  (void)::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  Front front(listen_fd, tls, state, stop_fd.get());
  front.run();
}

}  // namespace orrelwick::host
