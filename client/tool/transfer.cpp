/*
 * Moves backup objects between local files or streams and a host over HTTP, and verifies stored
 * objects by fetching them again. An upload is hashed first, because the digest goes out with the
 * request, and is then sent from a path; input that is not a named regular file is spooled to a
 * temporary file on the way. A download is hashed while a body sink writes it out, and the sink
 * learns the status and length from a channel wrapper that watches the raw bytes go by. Temporary
 * files are removed by their owning object, or by a signal handler that reads a global table of
 * paths.
 */
#include "client/tool/transfer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <vector>

#include "client/tool/progress.h"
#include "toolkit/src/byte_stream.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/json.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/text.h"

namespace orrelwick::client::tool {

namespace {
// Part of the message receive_object builds for a digest mismatch. run_check searches failure
// messages for this same text to tell damage from other failures, so both must keep using the one
// constant.
constexpr std::string_view kNotTheStoredDigest = ", not the digest the host stored with them";
}  // namespace

namespace fs = std::filesystem;

namespace {

// Ends the head of a request and of a response alike; WatchedChannel looks for it in both
// directions.
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// An error answer is kept up to this size; the rest is dropped.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

Failure local_failure(std::string message) {
  return Failure{ExitCode::local_file, std::move(message)};
}

// The temporary files of transfers, also removed when the process is interrupted (Ctrl-C,
// a hang-up, kill): the handler may only call async-signal-safe functions, so each path is
// kept in a fixed buffer, one slot per transfer running at once, published by its flag.
struct CleanupSlot {
  std::atomic<bool> busy{false};   // claimed by a transfer
  std::atomic<bool> armed{false};  // the path is complete
  char path[4096];
};
// Static storage, so that the signal handler can reach the paths without allocating or locking.
CleanupSlot g_interrupted_cleanup[kMaxParallelTransfers + 1];

// Removes the armed files, then puts the default action back and raises the signal again. The
// signal stays blocked while its handler runs, so the raised one takes effect on return and the
// process ends by that signal, which its parent can see.
extern "C" void remove_on_signal(int signal_number) {
  for (auto& slot : g_interrupted_cleanup) {
    // A slot that is claimed but not yet armed may hold half a path, so only the armed flag counts
    // here.
    if (slot.armed.load()) ::unlink(slot.path);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

// Enters a temporary file in the table and returns its slot for stop_watching, or -1 when the path
// with its terminator does not fit or no slot is free. With -1 the file is still removed by its
// TempFile, but not on a signal.
int watch_for_interruption(const std::string& path) {
  if (path.size() >= sizeof g_interrupted_cleanup[0].path) return -1;
  for (int i = 0; i < static_cast<int>(std::size(g_interrupted_cleanup)); ++i) {
    auto& slot = g_interrupted_cleanup[i];
    // The exchange claims and tests in one step: an old value of true means that another transfer
    // holds the slot, and storing true again changes nothing for it.
    if (slot.busy.exchange(true)) continue;
    std::copy(path.begin(), path.end(), slot.path);
    slot.path[path.size()] = '\0';
    // Armed only after the terminator is in place, so a signal arriving during the copy finds the
    // slot unarmed.
    slot.armed.store(true);
    static std::once_flag installed;
    // The handlers are set up with the first watched file; until then the signals keep the
    // behaviour the process started with.
    std::call_once(installed, [] {
      struct sigaction action {};
      action.sa_handler = remove_on_signal;
      sigemptyset(&action.sa_mask);
      for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
    });
    return i;
  }
  return -1;
}

// Gives a slot back; a negative one, meaning not watched, is ignored. The path is disarmed before
// the slot is freed: the other way round, a new owner could claim and arm the slot and then have
// its flag cleared here.
void stop_watching(int slot) {
  if (slot < 0) return;
  g_interrupted_cleanup[slot].armed.store(false);
  g_interrupted_cleanup[slot].busy.store(false);
}

namespace {

// A file made with mkstemp, removed when the object goes (or the process is interrupted)
// unless keep() was called.
class TempFile {
 public:
  // mkostemp replaces the six X in place, so afterwards the pattern holds the real file name,
  // which is what gets stored and watched.
  static Result<TempFile, Failure> create(const fs::path& dir, std::string_view stem) {
    std::string pattern = (dir / (std::string(stem) + "XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
      return unexpected(local_failure("could not create a temporary file in " + dir.string() +
                                      ": " + toolkit::OsError::last().display()));
    }
    TempFile file;
    file.fd_ = toolkit::UniqueFd(fd);
    file.path_ = pattern;
    file.slot_ = watch_for_interruption(pattern);
    return file;
  }
  // The source is left with an empty path and slot -1, so its destructor neither removes the file
  // nor frees the slot the new object now owns.
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)),
        path_(std::exchange(other.path_, fs::path())),
        slot_(std::exchange(other.slot_, -1)) {}
  TempFile& operator=(TempFile&&) = delete;
  // An empty path marks an object that owns no file, having been moved from or told to keep it.
  ~TempFile() {
    if (path_.empty()) return;
    stop_watching(slot_);
    ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // Closes the descriptor only; the file stays on disk under its path until the object goes.
  void close() { fd_.reset(); }
  // Gives up ownership: clearing the path turns the destructor into a no-op, and the signal
  // handler no longer knows the name.
  void keep() {
    stop_watching(std::exchange(slot_, -1));
    path_.clear();
  }

 private:
  TempFile() = default;
  toolkit::UniqueFd fd_;
  fs::path path_;
  int slot_ = -1;
};

// An empty TMPDIR counts as unset.
fs::path temporary_directory() {
  const char* dir = ::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

struct Hashed {
  BodyDigest digest{};
  std::uint64_t size = 0;
};

// Reads the whole of fd in pieces, hashing it and copying it to `copy` when that is open.
// Stops with a usage failure once more than the largest object has arrived.
Result<Hashed, Failure> hash_stream(int fd, std::string_view name, int copy,
                                    std::string_view copy_name, ProgressMeter& meter) {
  toolkit::Sha256 hasher;
  std::vector<std::uint8_t> piece(kBodyPiece);
  Hashed hashed;
  toolkit::FdSource source(fd);
  while (true) {
    auto got = source.read(piece);
    if (!got) {
      return unexpected(
          local_failure("could not read " + std::string(name) + ": " + got.error().display()));
    }
    if (*got == 0) break;
    const std::span<const std::uint8_t> bytes(piece.data(), *got);
    // Counted and checked before the piece is written, so the copy never grows past the limit. An
    // object of exactly the largest size still passes.
    hashed.size += *got;
    if (hashed.size > kMaxObjectSize) {
      return unexpected(Failure{ExitCode::usage, std::string(name) + " holds more than " +
                                                     std::to_string(kMaxObjectSize) +
                                                     " bytes, the largest object a host stores"});
    }
    hasher.update(bytes);
    // A negative descriptor means hash only, as run_put asks for with a regular file.
    if (copy >= 0) {
      if (auto written = toolkit::write_all(copy, bytes); !written) {
        return unexpected(local_failure("could not write " + std::string(copy_name) + ": " +
                                        written.error().display()));
      }
    }
    meter.advance(*got);
  }
  hashed.digest = hasher.finish();
  return hashed;
}

// Folds ASCII letters only and does not depend on the locale, which suits header names. Texts of
// different length are unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Turns a complaint about the key into a usage failure. run_put and run_get call it first, before
// they open a file or contact the host, since the key is placed in the request path as it is.
Outcome check_key(std::string_view key) {
  if (auto bad = check_key_characters(key)) return unexpected(Failure{ExitCode::usage, *bad});
  return {};
}

std::string summary_line(std::string_view verb, std::string_view key, std::uint64_t size,
                         const BodyDigest& digest) {
  return std::string(verb) + " " + std::string(key) + ": " + human_bytes(size) + ", sha256 " +
         toolkit::to_hex(digest) + "\n";
}

// A view of the same memory, not a copy; it is valid only as long as the bytes are.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Takes data for binary when it holds a zero byte or is not valid UTF-8. With `whole` false the
// bytes may stop in the middle of a character, and such an unfinished tail is left out of the
// judgement.
bool looks_binary(std::span<const std::uint8_t> bytes, bool whole) {
  if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) return true;
  std::size_t end = bytes.size();
  if (!whole) {
    // A character the piece ends inside of: its lead byte among the last three bytes,
    // with fewer continuation bytes after it than it announces.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, end); ++back) {
      const std::uint8_t c = bytes[end - back];
      // Steps back over continuation bytes to the lead byte. For a piece ending in E2 82, 82 is
      // skipped, E2 announces three bytes and only two are there, so both are cut off; after E2 82
      // AC the character is complete and nothing is cut.
      if ((c & 0xC0) == 0x80) continue;
      // An ASCII byte or an invalid lead byte leaves the end where it is, so the UTF-8 check below
      // still sees it and decides.
      if (c < 0xC2 || c > 0xF4) break;  // not the lead byte of a longer character
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (length > back) end -= back;
      break;
    }
  }
  return !toolkit::is_valid_utf8(text_of(bytes.first(end)));
}

// Forwards the bytes first and looks at them only once the inner channel has taken them, so a
// failed write counts nothing. The search for the end of the head carries its state from call to
// call, since the head may arrive in several writes.
Result<void, ClientError> WatchedChannel::write_all(std::span<const std::uint8_t> bytes) {
  auto written = inner_.write_all(bytes);
  if (!written) return written;
  std::size_t body_from = 0;
  while (!request_head_done_ && body_from < bytes.size()) {
    const char c = static_cast<char>(bytes[body_from++]);
    if (c == kHeadEnd[static_cast<std::size_t>(request_match_)]) {
      ++request_match_;
    } else {
      // A CR that breaks a match can itself begin the next one, so it restarts the count at 1: in
      // CR LF CR CR LF CR LF the fourth byte falls back to 1 and the last three complete the mark.
      request_match_ = c == '\r' ? 1 : 0;
    }
    request_head_done_ = request_match_ == 4;
  }
  // In the call that finishes the head, only what follows it is body: 250 bytes with a head of 200
  // count as 50. In later calls nothing is skipped and the whole piece counts.
  const std::uint64_t body = bytes.size() - body_from;
  if (request_head_done_ && body > 0) {
    body_written_ += body;
    if (on_body_) on_body_(body);
  }
  return {};
}

// Hands the bytes on unchanged and keeps a copy of the response head until its end is seen.
Result<std::size_t, ClientError> WatchedChannel::read_some(std::span<std::uint8_t> out) {
  auto got = inner_.read_some(out);
  if (!got || response_head_done_ || *got == 0) return got;
  // Stops collecting when no end of the head has turned up within the limit. response_head() then
  // stays empty, and receive_object writes none of the body.
  if (response_head_.size() > kMaxResponseHead + kBodyPiece) return got;
  // The end mark may be split between two reads, so the search starts three bytes back. With 100
  // bytes held that end in CR LF CR, and a new piece starting with LF, it begins at 97 and finds
  // the mark there.
  const std::size_t scan_from = response_head_.size() >= 3 ? response_head_.size() - 3 : 0;
  response_head_.append(reinterpret_cast<const char*>(out.data()), *got);
  const auto end = response_head_.find(kHeadEnd, scan_from);
  if (end != std::string::npos) {
    // Cuts off the blank line and any body bytes that came in the same read; the reader still gets
    // those through `out`.
    response_head_.resize(end);
    response_head_done_ = true;
  }
  return got;
}

std::optional<std::string_view> WatchedChannel::response_head() const {
  if (!response_head_done_) return std::nullopt;
  return std::string_view(response_head_);
}

// Reads the status and the Content-Length from a head without its closing blank line. If the
// status line cannot be read, the summary keeps its defaults and the header lines are not looked
// at.
HeadSummary summarize_head(std::string_view head) {
  HeadSummary summary;
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return summary;
  unsigned status = 0;
  // In "HTTP/1.1 200" the version and the space take nine characters and the code the next three,
  // which is why a status line under twelve is refused above.
  const std::string_view code = status_line.substr(9, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || end != code.data() + code.size()) return summary;
  summary.status = static_cast<std::uint16_t>(status);
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(trim(line.substr(0, colon)), "content-length"))
      continue;
    const std::string_view value = trim(line.substr(colon + 1));
    std::uint64_t length = 0;
    auto [lend, lec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be a number: "12a" is passed over as if the line were absent. If the
    // header is repeated, the last readable value stands.
    if (lec == std::errc() && lend == value.data() + value.size()) summary.content_length = length;
  }
  return summary;
}

Result<HttpResponse, Failure> send_object(HostClient& client, std::string_view where,
                                          std::string_view key, const fs::path& body,
                                          const BodyDigest& digest, ProgressMeter* meter) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/backup/object/put/" + std::string(key);
  request.headers.push_back({"Content-Type", "application/octet-stream"});
  // The body is named by its path, so the file must stay in place until the send returns, and its
  // bytes must still be those the digest was taken from.
  request.body = FileBody{body};
  SendOptions options;
  options.digest = digest;
  // Storing the same bytes under the same key twice leaves what storing them once does.
  options.idempotent = Idempotent::yes;
  if (meter != nullptr) {
    options.exchanger = [meter](ByteChannel& channel, const HttpRequest& req) {
      WatchedChannel watched(channel);
      // Remembers where the meter stood before this attempt. If 3000 bytes go out and the exchange
      // then fails, the meter returns to this mark, and a second attempt does not count them
      // twice.
      const std::uint64_t before = meter->done();
      watched.on_body_written([meter](std::uint64_t n) { meter->advance(n); });
      auto response = exchange(watched, req);
      // A request sent again counts its body once.
      if (!response) meter->rewind(before);
      return response;
    };
  }
  auto response = client.send(std::move(request), options);
  if (!response) return unexpected(failure_from_client_error(response.error(), where));
  if (response->status < 200 || response->status > 299)
    return unexpected(failure_from_answer(response->status, response->reason, response->body));
  return std::move(*response);
}

// Fetches an object, or a range of it, into an open descriptor while hashing it, and returns the
// size and digest of what arrived. The sink works during client.send; the checks after it decide
// whether what was written may count as the object. `meter` may be null.
Result<Received, Failure> receive_object(HostClient& client, std::string_view where,
                                         std::string_view key, int output,
                                         std::string_view output_name, ProgressMeter* meter,
                                         std::optional<std::string_view> range,
                                         bool refuse_binary) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/backup/object/get/" + std::string(key);
  if (range) request.headers.push_back({"Range", "bytes=" + std::string(*range)});
  // With a range only 206 will do: a 200 would carry the whole object where a part was asked for,
  // so its body is kept from the output.
  const std::uint16_t wanted = range ? 206 : 200;
  toolkit::Sha256 hasher;
  Received received;
  // Points at the channel on the exchanger's stack, so it is set only while an exchange runs and
  // cleared right after.
  WatchedChannel* watched = nullptr;
  std::optional<bool> streaming;  // decided by the status, before the first body byte
  std::string error_body;
  // The beginning of the body, held back while it is not yet known to be text.
  std::vector<std::uint8_t> held;
  bool sniffing = refuse_binary;
  bool binary = false;
  const auto write_output = [&](std::span<const std::uint8_t> bytes) -> Result<void, std::string> {
    if (auto written = toolkit::write_all(output, bytes); !written)
      return unexpected("could not write " + std::string(output_name) + ": " +
                        written.error().display());
    return {};
  };
  // Decides on what is held: binary data stops the transfer, text is let through.
  const auto decide = [&](bool whole) -> Result<void, std::string> {
    // Cleared before the outcome is known, so that later pieces go straight to the output and the
    // end of the function does not decide again.
    sniffing = false;
    if (looks_binary(
            std::span<const std::uint8_t>(held).first(std::min(held.size(), kBinarySniffBytes)),
            whole)) {
      binary = true;
      return unexpected(std::string("binary data"));
    }
    // Writes everything held, which can be more than the part that was examined, because the last
    // piece may reach past the sniffing limit.
    auto written = write_output(held);
    held.clear();
    return written;
  };
  const BodySink sink = [&](std::span<const std::uint8_t> bytes) -> Result<void, std::string> {
    if (!streaming) {
      const auto head = watched != nullptr ? watched->response_head() : std::nullopt;
      const HeadSummary summary = head ? summarize_head(*head) : HeadSummary{};
      // Without a readable head the summary has its default status, so the body is treated as an
      // error body and does not reach the output.
      streaming = summary.status == wanted;
      if (*streaming && meter != nullptr) meter->set_total(summary.content_length);
    }
    if (!*streaming) {
      // With 65000 bytes kept, 536 more fit into 65536. The inner minimum keeps the subtraction
      // from going below zero. Dropping the rest still reports success, so a long error body does
      // not abort the exchange.
      const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, error_body.size());
      error_body.append(reinterpret_cast<const char*>(bytes.data()), std::min(room, bytes.size()));
      return {};
    }
    // Hashed and counted before any holding back, so the digest covers the held beginning in its
    // proper order.
    hasher.update(bytes);
    received.size += bytes.size();
    if (meter != nullptr) meter->advance(bytes.size());
    if (sniffing) {
      held.insert(held.end(), bytes.begin(), bytes.end());
      return held.size() >= kBinarySniffBytes ? decide(false) : Result<void, std::string>{};
    }
    return write_output(bytes);
  };
  const Failure refused_binary{
      ExitCode::usage, "`" + std::string(key) +
                           "` holds binary data, which is not written to a terminal; write it "
                           "to a file with -o FILE, or to the terminal anyway with -o -"};
  SendOptions options;
  options.idempotent = Idempotent::yes;
  // Sent again only when no byte of an answer arrived, so the sink has written nothing.
  options.exchanger = [&](ByteChannel& channel, const HttpRequest& req) {
    WatchedChannel channel_watch(channel);
    watched = &channel_watch;
    auto response = exchange(channel_watch, req, &sink);
    watched = nullptr;
    return response;
  };
  auto response = client.send(std::move(request), options);
  // Refusing binary data makes the sink fail, which comes back as a failed send; the flag is
  // tested first so that the user reads the real reason.
  if (!response && binary) return unexpected(refused_binary);
  if (!response) return unexpected(failure_from_client_error(response.error(), where));
  // The sink received this answer's body, so the message is made from error_body and not from the
  // response.
  if (response->status != wanted)
    return unexpected(failure_from_answer(response->status, response->reason, error_body));
  if (!streaming.value_or(false)) {
    // A 200 whose head the channel did not see whole: nothing was written, nothing is kept.
    return unexpected(Failure{ExitCode::unreachable, "the host at " + std::string(where) +
                                                         " sent a response head that could not "
                                                         "be read"});
  }
  received.digest = hasher.finish();
  // The host checks the bytes against the digest it keeps as it sends them; this checks
  // what arrived, so that nothing damaged on the way is taken for the object.
  if (const auto stored = response->header("x-orrelwick-sha256"); stored && !range) {
    // The stored digest is that of the whole object, so a range is not compared with it. By now
    // the bytes have gone to `output`; run_get drops its temporary file on this failure instead of
    // renaming it.
    const std::string got = toolkit::to_hex(received.digest);
    if (*stored != got) {
      return unexpected(Failure{ExitCode::refused, "the bytes of " + std::string(key) +
                                                       " that arrived from " + std::string(where) +
                                                       " have SHA-256 " + got +
                                                       std::string(kNotTheStoredDigest) + " (" +
                                                       std::string(*stored) + ")"});
    }
  }
  // An object shorter than the sniffed beginning is decided once it is whole.
  if (sniffing) {
    // This runs outside the exchange, so a write error is turned into a local failure here and
    // does not come back through client.send.
    if (auto written = decide(true); !written) {
      if (binary) return unexpected(refused_binary);
      return unexpected(local_failure(written.error()));
    }
  }
  return received;
}

// Hashes the source, sends it with its digest, then prints the host's JSON answer on standard
// output and a summary on standard error. An empty source or "-" means standard input, which is
// spooled even when it is redirected from a regular file, because the body is sent by path and
// standard input has none to give.
Outcome run_put(HostClient& client, std::string_view where, std::string_view key,
                std::string_view source, const TransferOptions& options, const Io& io) {
  if (auto checked = check_key(key); !checked) return checked;
  const bool from_stdin = source.empty() || source == "-";
  const std::string source_name = from_stdin ? "standard input" : std::string(source);

  toolkit::UniqueFd opened;
  int input = io.in;
  struct stat info {};
  if (!from_stdin) {
    auto file = toolkit::open_fd(std::string(source), O_RDONLY);
    if (!file) {
      return unexpected(
          local_failure("could not open " + source_name + ": " + file.error().display()));
    }
    opened = std::move(*file);
    input = opened.get();
  }
  // Asks the open descriptor and not the path, so the type and size belong to the very file that
  // is hashed.
  if (::fstat(input, &info) != 0) {
    return unexpected(
        local_failure("could not read " + source_name + ": " + toolkit::OsError::last().display()));
  }
  if (S_ISDIR(info.st_mode)) return unexpected(local_failure(source_name + " is a directory"));

  // A regular file is hashed where it is and sent from its path; anything else (a pipe, a
  // terminal, a device) can be read once only, so it is spooled while it is hashed.
  std::optional<TempFile> spool;
  fs::path body_path;
  Hashed hashed;
  if (S_ISREG(info.st_mode) && !from_stdin) {
    // Refuses a file that is too large before reading it; hash_stream still counts, in case the
    // file grows meanwhile.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > kMaxObjectSize) {
      return unexpected(Failure{ExitCode::usage, source_name + " holds " + std::to_string(size) +
                                                     " bytes; a host stores objects of at most " +
                                                     std::to_string(kMaxObjectSize) + " bytes"});
    }
    ProgressMeter meter(io.err, options.progress, "hashing " + source_name, size);
    auto result = hash_stream(input, source_name, -1, "", meter);
    if (!result) return unexpected(result.error());
    meter.finish();
    hashed = *result;
    body_path = std::string(source);
  } else {
    // The spool is held outside this branch, so the file outlives the send and is removed when the
    // function returns, whatever the outcome.
    auto created = TempFile::create(temporary_directory(), "orrelwick-client-put-");
    if (!created) return unexpected(created.error());
    spool.emplace(std::move(*created));
    ProgressMeter meter(io.err, options.progress, "reading " + source_name);
    auto result = hash_stream(input, source_name, spool->fd(), spool->path().string(), meter);
    if (!result) return unexpected(result.error());
    meter.finish();
    hashed = *result;
    spool->close();
    // Closing the descriptor left the file in place, so it can still be sent by its path.
    body_path = spool->path();
  }
  opened.reset();

  // The total is the number of bytes hashed, not the size fstat gave, since the two differ if the
  // file changed in between.
  ProgressMeter meter(io.err, options.progress, "put " + std::string(key), hashed.size);
  auto response = send_object(client, where, key, body_path, hashed.digest, &meter);
  if (!response) {
    meter.abandon();
    Failure failure = response.error();
    // When a named file changes after hashing, its bytes no longer fit the digest sent with them,
    // so a 401 gets this second explanation. It does not apply to standard input, whose spooled
    // copy is private to this run. The test relies on the wording of failure_from_answer.
    if (failure.code == ExitCode::refused &&
        failure.message.starts_with("the host answered 401 ") && !from_stdin)
      failure.message += " Or " + source_name + " changed between hashing and sending.";
    return unexpected(std::move(failure));
  }
  meter.finish();
  if (auto printed = print_json_answer(response->body, options.pretty, io, where); !printed)
    return printed;
  // Quiet drops only the summary; the host's answer has been printed already.
  if (options.quiet) return {};
  return write_out(io.err, summary_line("stored", key, hashed.size, hashed.digest),
                   "standard error");
}

// Fetches an object, or a range of it, to standard output, a device or pipe, or a file. A regular
// file is replaced only after a complete fetch: on an earlier failure the temporary file is
// removed and an existing target stays as it was.
Outcome run_get(HostClient& client, std::string_view where, std::string_view key,
                std::string_view target, const TransferOptions& options, const Io& io,
                std::optional<std::string_view> range) {
  if (auto checked = check_key(key); !checked) return checked;
  const bool to_stdout = target.empty() || target == "-";
  // Binary data is not poured onto a terminal unless "-" asked for standard output.
  const bool refuse_binary = target.empty() && io.out_is_terminal;
  const std::string target_name = to_stdout ? "standard output" : std::string(target);

  // Where the bytes go: standard output; a device or pipe named as FILE, written directly;
  // or a temporary file beside FILE, renamed over it at the end.
  int output = io.out;
  toolkit::UniqueFd direct;
  std::optional<TempFile> temporary;
  fs::path parent;
  if (!to_stdout) {
    struct stat info {};
    // stat follows symbolic links, so a link to a device is written directly. A target that does
    // not exist fails the call and takes the temporary file branch.
    if (::stat(std::string(target).c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      if (S_ISDIR(info.st_mode)) return unexpected(local_failure(target_name + " is a directory"));
      auto opened = toolkit::open_fd(std::string(target), O_WRONLY);
      if (!opened) {
        return unexpected(
            local_failure("could not open " + target_name + ": " + opened.error().display()));
      }
      direct = std::move(*opened);
      output = direct.get();
    } else {
      const fs::path target_path = std::string(target);
      parent = target_path.parent_path().empty() ? fs::path(".") : target_path.parent_path();
      // Made in the target's own directory so that the rename stays within one file system. For
      // a/b.txt the name is a/.b.txt.part- with six random characters after it.
      auto created = TempFile::create(parent, "." + target_path.filename().string() + ".part-");
      if (!created) return unexpected(created.error());
      temporary.emplace(std::move(*created));
      output = temporary->fd();
    }
  }

  ProgressMeter meter(io.err, options.progress, "get " + std::string(key));
  auto received =
      receive_object(client, where, key, output, target_name, &meter, range, refuse_binary);
  if (!received) {
    meter.abandon();
    return unexpected(received.error());
  }
  meter.finish();

  if (temporary) {
    // The umask can only be read by setting it, so it is put back at once. mkostemp creates the
    // file for its owner alone; with a umask of 022 the file gets 0644, as a newly created file
    // would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(temporary->fd(), 0666 & ~mask) != 0 || ::fsync(temporary->fd()) != 0) {
      return unexpected(local_failure("could not write " + target_name + ": " +
                                      toolkit::OsError::last().display()));
    }
    temporary->close();
    // The data was synced before this step, so that after a crash the target name does not stand
    // for a file whose contents never reached the disk.
    if (::rename(temporary->path().c_str(), std::string(target).c_str()) != 0) {
      return unexpected(local_failure("could not move the fetched object into " + target_name +
                                      ": " + toolkit::OsError::last().display()));
    }
    // After the rename the temporary name is gone, so the object must stop treating it as its own
    // to remove.
    temporary->keep();
    (void)toolkit::fsync_directory(parent);
  }
  if (options.quiet) return {};
  // Goes to standard error, because the object itself may be on standard output.
  return write_out(io.err, summary_line("fetched", key, received->size, received->digest),
                   "standard error");
}

namespace {

// Objects asked for per list request.
constexpr std::uint64_t kCheckPage = 1000;

}  // namespace

// Lists the objects under a prefix page by page, fetches each one that has a stored digest and
// compares what arrives. Damage is reported and the check goes on; a failure that does not point
// to a damaged object ends it. Finding any damage makes the final result a refusal.
Outcome run_check(HostClient& client, std::string_view where, std::string_view prefix,
                  const Io& io) {
  // receive_object needs a descriptor to write to; the bytes are wanted only for their hash.
  auto sink = toolkit::open_fd("/dev/null", O_WRONLY);
  if (!sink)
    return unexpected(local_failure("could not open /dev/null: " + sink.error().display()));
  std::uint64_t checked = 0, damaged = 0, unverified = 0, bytes = 0;
  std::optional<std::string> after;
  for (;;) {
    nlohmann::json body = {{"prefix", std::string(prefix)}, {"limit", kCheckPage}};
    // Resumes behind the previous page; the first request has no such mark.
    if (after) body["after"] = *after;
    auto response = client.post("/backup/object/list", toolkit::dump_json_lossy(body));
    if (!response) return unexpected(failure_from_client_error(response.error(), where));
    if (response->status != 200)
      return unexpected(failure_from_answer(response->status, response->reason, response->body));
    // A body that does not parse becomes a null value, which fails the test below like any other
    // malformed list.
    const auto page = toolkit::parse_json(response->body).value_or(nlohmann::json());
    if (!page.is_object() || !page.contains("objects") || !page["objects"].is_array()) {
      return unexpected(Failure{ExitCode::unreachable, "the host at " + std::string(where) +
                                                           " sent a list that could "
                                                           "not be read"});
    }
    for (const auto& object : page["objects"]) {
      const std::string key = object.value("key", "");
      if (!object.contains("sha256") || !object["sha256"].is_string()) {
        ++unverified;
        continue;
      }
      const std::string stored = object["sha256"];
      auto received = receive_object(client, where, key, sink->get(), "/dev/null", nullptr);
      std::string problem;
      if (!received) {
        const Failure& failure = received.error();
        // Recognised by the start of the message. The object is passed over before the counter, so
        // it appears neither as checked nor as damaged.
        if (failure.message.starts_with("the host answered 404"))
          continue;  // deleted since it was listed
        // The host stops sending an object whose bytes no longer match their digest; the
        // client refuses whole bytes that do not match. Anything else ends the check.
        const bool cut_short =
            failure.message.find("the response ended after") != std::string::npos;
        const bool mismatched = failure.message.find(kNotTheStoredDigest) != std::string::npos;
        if (!cut_short && !mismatched) return unexpected(failure);
        problem = cut_short ? "the host stopped sending it before its end (its bytes no longer "
                              "match their digest, or the connection failed)"
                            : failure.message;
      } else if (toolkit::to_hex(received->digest) != stored) {
        // Reached when the fetch itself raised no objection, for instance because the answer
        // carried no digest header, yet the bytes differ from the digest in the list.
        problem = "its bytes have SHA-256 " + toolkit::to_hex(received->digest) + ", not " + stored;
      }
      ++checked;
      // Adds only fetches that ran to their end, so an object that was cut short counts as checked
      // but adds no bytes.
      if (received) bytes += received->size;
      if (!problem.empty()) {
        ++damaged;
        // Each finding is written at once, so those made before a later failure are not lost. A
        // failed write ends the check.
        if (auto w = write_out(io.out, "damaged " + key + ": " + problem + "\n"); !w) return w;
      }
    }
    // A page without a text `next` is the last one.
    if (!page.contains("next") || !page["next"].is_string()) break;
    after = page["next"].get<std::string>();
  }
  std::string summary = "checked " + std::to_string(checked) + " object" +
                        (checked == 1 ? "" : "s") + " (" + human_bytes(bytes) +
                        "): " + std::to_string(damaged) + " damaged";
  if (unverified > 0)
    summary += ", " + std::to_string(unverified) + " without a stored digest (not read)";
  if (auto w = write_out(io.err, summary + "\n", "standard error"); !w) return w;
  // With 2 damaged among 5 checked the message begins "2 of 5"; objects without a stored digest
  // are in neither number and do not cause a failure.
  if (damaged > 0) {
    return unexpected(Failure{ExitCode::refused, std::to_string(damaged) + " of " +
                                                     std::to_string(checked) +
                                                     " objects no longer match their digest"});
  }
  return {};
}

}  // namespace orrelwick::client::tool
