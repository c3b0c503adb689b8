/*
 * Serves control requests for a running host and holds the client calls that reach it.
 * bind_control_socket makes the listener, and run_control_loop polls it, checks who is calling,
 * limits the rate and passes each connection to answer_request, which reads one line and acts on
 * the shared HostState. Between requests the same loop does the periodic work, and it does so even
 * without a listener. A pairing request outlives its turn: its connection moves to a waiter thread
 * that sends the outcome later. On the other side, a caller connects, sends one request and reads
 * answers line by line.
 */
#include "apps/host-http/src/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "apps/host-http/src/pairing_endpoints.h"
#include "apps/host-http/src/startup.h"
#include "toolkit/src/audit_emit.h"
#include "toolkit/src/clock.h"
#include "toolkit/src/os_error.h"

namespace orrelwick::host {

namespace fs = std::filesystem;
using toolkit::OsError;
using toolkit::UniqueFd;

namespace {

// Requests are read on the loop's own thread, so this bounds how long one silent recv can hold up
// other requests and the periodic work.
constexpr int kReadTimeoutSeconds = 2;
constexpr auto kPairPoll = std::chrono::milliseconds(200);

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit as well: with Linux's 108-byte sun_path, a path of 107 bytes is
  // the longest accepted.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void write_answer(int fd, const Json& answer) {
  // If the answer cannot be serialised, the peer still gets a well-formed error object. A failed
  // write is ignored, since there is no other way to reach the peer.
  std::string line =
      to_compact_json(answer).value_or(R"({"error":"the answer could not be built"})");
  line.push_back('\n');
  (void)toolkit::write_all(fd, line);
}

void refuse_connection(std::string_view reason, std::int64_t uid) {
  toolkit::emit_audit_failed("orrelwick.host_lifecycle_failed", "control_request_refused",
                             {{"reason", reason}, {"uid", uid}});
}

// Reads up to the first line feed; nothing when the peer sent no whole short line in time.
Result<std::string, std::string> read_request_line(int fd) {
  // When the time runs out, recv fails with EAGAIN, which the n <= 0 test below treats like a
  // closed connection.
  timeval timeout{kReadTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string line;
  char buffer[kMaxControlLine];
  while (line.size() < kMaxControlLine) {
    // Asking only for the room that is left keeps the line within 256 bytes. If they fill up
    // without a line feed, the loop ends and the line is refused as too long.
    const ssize_t n = ::recv(fd, buffer, kMaxControlLine - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return unexpected(std::string("the request line did not arrive whole"));
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      // The line feed must be the last byte received: "clients\nrevoke x\n" arriving in one read
      // is refused whole, and neither request is carried out.
      if (end + 1 != line.size()) {
        return unexpected(std::string("one request line per connection"));
      }
      line.pop_back();
      return line;
    }
  }
  return unexpected(fmt::format("a request line is at most {} bytes", kMaxControlLine - 1));
}

std::string ended_text(svc_file::PairingRefusal reason) {
  return std::string(svc_file::pairing_refusal_reason(reason));
}

// Waits for the window's outcome and tells the connection; stops early when it goes away.
void wait_for_pairing(std::stop_token stop, UniqueFd connection,
                      std::shared_ptr<svc_file::PairingWindow> window, HostState& state) {
  while (!stop.stop_requested()) {
    // Each round sleeps first, so a stop request or an outcome is noticed about 200 ms late at
    // worst.
    std::this_thread::sleep_for(kPairPoll);
    if (const auto ended = window->ended(toolkit::unix_seconds_now())) {
      // A window that did its job ends as already_used, so this reason means success and the
      // others mean that nobody paired.
      if (*ended == svc_file::PairingRefusal::already_used) {
        const std::string id8 = window->paired_client();
        std::string name;
        // The window gives only the id8, so the name comes from the registry. It stays empty if
        // the client is no longer listed there.
        for (const ClientSummary& client : state.clients.list()) {
          if (client.id8 == id8) name = client.name;
        }
        write_answer(connection.get(), Json{{"paired", Json{{"id8", id8}, {"name", name}}}});
      } else {
        write_answer(connection.get(), Json{{"ended", ended_text(*ended)}});
      }
      return;
    }
    // A zero timeout makes this a glance, not a wait. Leaving here ends only the waiting: the
    // window stays in HostState and can still be used. A peer that merely shuts down its sending
    // side also counts as gone.
    pollfd peer{connection.get(), POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) > 0) return;  // the --pair that asked has gone
  }
}

// Arms a window as --pair does at start-up, unless one is open; hands the connection to the
// thread that waits for its outcome (one at a time: a window is armed only when the last
// one has ended, so the waiter before has finished or is about to).
void answer_pair(UniqueFd connection, HostState& state, const ServerSettings& arming,
                 std::jthread& waiter) {
  const std::int64_t now = toolkit::unix_seconds_now();
  // A window that has ended may still sit in the slot, so its presence alone does not block a new
  // one.
  if (auto current = state.pairing_window(); current && !current->ended(now)) {
    write_answer(connection.get(),
                 error_answer("a pairing window is already open on this host; pair with its "
                              "code, or wait until it ends (at most 5 minutes)"));
    return;
  }
  auto prepared = prepare_pairing_window(arming, state.primary_secret().bytes, now);
  if (!prepared) {
    write_answer(connection.get(), error_answer(prepared.error()));
    return;
  }
  std::shared_ptr<svc_file::PairingWindow> window = std::move(prepared->window);
  // Done before the window goes into the slot, so that whoever fetches it through pairing_window()
  // gets one on which this step has already run.
  issue_client_credentials(state, *window, prepared->address, prepared->fingerprint);
  state.set_pairing_window(window);
  record_pairing_armed(arming, prepared->fingerprint);
  print_console_error("pairing is open for 5 minutes, asked for by --pair over the control socket");
  print_console_error(client_pair_command(arming, prepared->code_text));
  // Written before the waiter starts, so "armed" comes ahead of "paired" or "ended". After the
  // move below, only the waiter writes to this connection.
  write_answer(connection.get(),
               Json{{"armed", Json{{"address", prepared->address},
                                   {"code", prepared->code_text},
                                   {"fingerprint", fingerprint_text(prepared->fingerprint)}}}});
  // Assigning to a jthread that is still joinable first requests its stop and joins it, so the
  // loop may pause here for the rest of an earlier waiter's sleep. The state is passed by
  // reference and must outlive the thread.
  waiter =
      std::jthread(wait_for_pairing, std::move(connection), std::move(window), std::ref(state));
}

void answer_request(UniqueFd connection, HostState& state, const ServerSettings& arming,
                    std::jthread& waiter) {
  auto line = read_request_line(connection.get());
  // A line that could not be read and one that could not be parsed end in the same refusal below,
  // each with its own message.
  auto request = line ? parse_control_line(*line) : unexpected(line.error());
  if (!request) {
    refuse_connection("malformed", ::geteuid());
    write_answer(connection.get(), error_answer(request.error()));
    return;
  }
  switch (request->verb) {
    case ControlVerb::clients:
      write_answer(connection.get(), clients_answer(state.clients.list()));
      return;
    case ControlVerb::revoke: {
      auto revoked = state.clients.revoke(request->argument);
      if (!revoked) {
        write_answer(connection.get(), error_answer(revoked.error()));
        return;
      }
      // HostState verifies against a key set built earlier. Without this rebuild the revoked
      // client's key would stay in that set.
      state.refresh_signing_keys();
      toolkit::emit_audit("orrelwick.host_lifecycle", "host_client_revoked",
                          {{"client", revoked->id8}});
      write_answer(connection.get(), revoked_answer(*revoked));
      return;
    }
    case ControlVerb::rotate_secret: {
      // The file is replaced first and the running state only on success, so after a failed
      // replacement requests are still checked against the secret in memory.
      auto rotated = rotate_secret(arming.state_dir);
      if (!rotated) {
        write_answer(connection.get(), error_answer(rotated.error()));
        return;
      }
      state.set_primary_secret(std::move(*rotated));
      toolkit::emit_audit("orrelwick.host_lifecycle", "host_secret_rotated", {});
      write_answer(connection.get(), rotated_answer());
      return;
    }
    case ControlVerb::pair:
      // Pairing alone gives the connection away; for the other verbs it closes when this function
      // returns, which marks the end of the answer.
      answer_pair(std::move(connection), state, arming, waiter);
      return;
  }
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // The kernel recorded these credentials when the peer connected. If they cannot be read, the
  // peer is turned away like a stranger.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (peer.uid != ::geteuid()) {
    refuse_connection("another_account", peer.uid);
    return false;
  }
  return true;
}

// What a path looked like; a change is what the watch below looks for.
struct FileStamp {
  // The defaults stand for a path that lstat could not reach, so a file that appears or vanishes
  // also compares as a change.
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The time is joined into one number: 5 s and 7 ns become 5000000007. Device and inode reveal a
  // file swapped in by rename even when its size and time match. A directory's time moves when
  // entries are added, removed or renamed, not when a file inside is rewritten in place.
  return {true, st.st_dev, st.st_ino,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          st.st_size};
}

// The host secret and the clients directory changed by something other than this host's
// own requests (by hand, or by a mode run while this host had no control socket) are taken
// up at the next tick, so a revocation or a new secret holds within a second either way.
class DiskWatch {
 public:
  // The stamps taken here are the baseline: only changes after construction are noticed.
  explicit DiskWatch(const fs::path& state_dir)
      : secret_path_(state_dir / "secret"),
        clients_path_(clients_directory(state_dir)),
        state_dir_(state_dir),
        secret_(stamp_of(secret_path_)),
        clients_(stamp_of(clients_path_)) {}

  // Rotating through the socket changes the secret's stamp too. The next check then loads the same
  // bytes that are already in force, so it neither sets them again nor reports a second rotation.
  void check(HostState& state) {
    if (const FileStamp now = stamp_of(secret_path_); now != secret_) {
      // Remembered before loading, so an unusable file is reported once per change and not at
      // every tick. Another edit changes the stamp and brings a new attempt.
      secret_ = now;
      auto secret = now.present ? load_secret(state_dir_) : unexpected(std::string("it is gone"));
      if (!secret) {
        print_console_error("⚠️  the host secret changed on disk and cannot be used (" +
                            secret.error() + "); this host keeps the one it had");
      } else if (secret->bytes != state.primary_secret().bytes) {
        state.set_primary_secret(std::move(*secret));
        toolkit::emit_audit("orrelwick.host_lifecycle", "host_secret_rotated", {});
        print_console_error(
            "the host secret changed on disk; requests signed with the old one "
            "are refused from now on");
      }
    }
    if (const FileStamp now = stamp_of(clients_path_); now != clients_) {
      clients_ = now;
      auto changed = state.clients.reload_from_disk();
      if (!changed) {
        print_console_error("⚠️  " + changed.error() + " — this host keeps the clients it had");
      } else if (*changed) {
        state.refresh_signing_keys();
        print_console_error("the paired clients changed on disk; this host now uses them");
      }
    }
  }

 private:
  // Members are initialised in the order declared here, and the stamps are computed from the
  // paths, so the paths must stay above them.
  fs::path secret_path_;
  fs::path clients_path_;
  fs::path state_dir_;
  FileStamp secret_;
  FileStamp clients_;
};

}  // namespace

fs::path control_socket_path(const fs::path& state_dir) { return state_dir / kControlSocketName; }

Result<UniqueFd, std::string> bind_control_socket(const fs::path& state_dir) {
  const fs::path path = control_socket_path(state_dir);
  const auto address = socket_address(path);
  if (!address) {
    return unexpected(fmt::format("the path {} is too long for a socket", path.string()));
  }
  // Asked before anything is removed: unlinking the file of a live host would leave that host
  // listening on a socket no new caller could find.
  if (connect_control_socket(state_dir)) {
    return unexpected(
        fmt::format("another host already serves {}; this one runs without a control socket",
                    state_dir.string()));
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused as not being a socket, even if
  // it points to one.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return unexpected(fmt::format("{} exists and is not a socket; remove it", path.string()));
    }
    (void)::unlink(path.c_str());  // left behind by a host that is gone
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return unexpected(fmt::format("could not make a socket: {}", OsError::last().display()));
  // Created 0600 from the start: the mask is set only while start-up runs alone.
  const mode_t old_mask = ::umask(0177);
  // bind creates the file, with mode 0777 less the mask: 0777 & ~0177 = 0600.
  const int bound =
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un));
  // Taken at once, before a later call can overwrite errno.
  const OsError bind_error = OsError::last();
  ::umask(old_mask);
  if (bound != 0) {
    return unexpected(fmt::format("could not bind {}: {}", path.string(), bind_error.display()));
  }
  if (::listen(fd.get(), 8) != 0) {
    return unexpected(
        fmt::format("could not listen on {}: {}", path.string(), OsError::last().display()));
  }
  return fd;
}

void run_control_loop(std::stop_token stop, UniqueFd listener, HostState& state,
                      ServerSettings arming) {
  std::int64_t second = 0;
  int taken = 0;
  std::jthread waiter;  // the wait of the latest pairing request; stopped and joined last
  std::shared_ptr<svc_file::PairingWindow> reported_window;
  DiskWatch watch(arming.state_dir);
  while (!stop.stop_requested()) {
    pollfd ready{listener.get(), POLLIN, 0};
    // Either branch lasts about a second at most, which sets the pace of the periodic work and the
    // delay in noticing a stop. Without a listener the result is 0, so the pass ends before
    // accept.
    const int polled = listener ? ::poll(&ready, 1, 1000) : (::sleep(1), 0);
    const std::int64_t now = toolkit::unix_seconds_now();
    state.clients.flush_last_seen(now);
    report_pairing_outcome(state, reported_window, now);
    watch.check(state);
    if (polled <= 0 || (ready.revents & POLLIN) == 0) continue;

    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    // Comes before the count, so connections from other accounts do not use up this account's
    // share.
    if (!same_user(connection.get())) continue;
    if (now != second) {
      second = now;
      taken = 0;
    }
    // The count starts afresh when the clock shows a new second: ten requests are taken within one
    // second and the eleventh is answered with an error, without its line being read.
    if (++taken > kControlRequestsPerSecond) {
      refuse_connection("too_many_requests", ::geteuid());
      write_answer(connection.get(),
                   error_answer("too many requests on the control socket; try again in a second"));
      continue;
    }
    answer_request(std::move(connection), state, arming, waiter);
  }
  state.clients.flush_last_seen(toolkit::unix_seconds_now(), true);
  // Only a host that held the listener removes the file. One running without it may share the
  // directory with the host that owns the socket.
  if (listener) (void)::unlink(control_socket_path(arming.state_dir).c_str());
}

Json clients_answer(const std::vector<ClientSummary>& clients) {
  // Made an array explicitly so that no clients gives [] and not null.
  Json list = Json::array();
  for (const ClientSummary& client : clients) {
    list.push_back(Json{{"id8", client.id8},
                        {"name", client.name},
                        {"created", client.created},
                        {"last_seen", client.last_seen}});
  }
  return Json{{"clients", std::move(list)}};
}

Json revoked_answer(const ClientSummary& client) {
  return Json{{"revoked", Json{{"id8", client.id8}, {"name", client.name}}}};
}

Json rotated_answer() { return Json{{"rotated", true}}; }

Json error_answer(std::string_view message) { return Json{{"error", std::string(message)}}; }

std::optional<UniqueFd> connect_control_socket(const fs::path& state_dir) {
  const auto address = socket_address(control_socket_path(state_dir));
  if (!address) return std::nullopt;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // A socket file whose host has died refuses the connection, so it looks the same as no file.
  // bind_control_socket relies on this to tell a leftover from a live host.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    return std::nullopt;
  }
  return fd;
}

Result<void, std::string> send_control_request(int fd, const ControlRequest& request) {
  if (auto written = toolkit::write_all(fd, control_line(request)); !written) {
    return unexpected("could not ask the running host: " + written.error().display());
  }
  return {};
}

Result<Json, std::string> read_control_answer(int fd, int timeout_seconds) {
  std::string line;
  char c = 0;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, timeout_seconds * 1000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return unexpected(std::string("the running host did not answer in time"));
    // Read one byte at a time so that nothing after the line feed is taken. The second line of a
    // pairing answer may already be waiting, and the next call must still find it.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An end before any byte is the ordinary close. After a partial line, what has arrived goes
      // to the parser, and a cut-off object is reported as garbled.
      if (line.empty()) return Json::object();
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
    // Up to 65536 bytes are kept; one more gives up, so a peer that sends no line feed cannot grow
    // the buffer without limit.
    if (line.size() > 64 * 1024) return unexpected(std::string("the host's answer is too long"));
  }
  auto answer = toolkit::parse_ordered_json(line);
  if (!answer || !answer->is_object())
    return unexpected(std::string("the running host's answer is garbled"));
  return std::move(*answer);
}

}  // namespace orrelwick::host
