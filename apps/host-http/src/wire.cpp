/*
 * Reads HTTP/1.x requests from a byte source and writes responses to a byte sink. A request passes
 * through read_head, which takes the request line and then the headers. precheck_head can then
 * refuse it before its body is received, and read_request_body fetches the body into a string or,
 * for uploads, into a SpooledBody file. The reading steps share one WireReader, whose begin_ and
 * end_ mark the bytes read ahead, so what follows the head in the buffer is the start of the body.
 * On the way out, write_response builds the head and sends it with a string body, a stream of
 * known length or a chunked stream, stacking small sinks to frame and count the bytes.
 */
#include "apps/host-http/src/wire.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/routes.h"
#include "svc-file/src/backup/object_store.h"
#include "toolkit/src/text.h"

namespace orrelwick::host {

namespace {

struct WireKindInfo {
  WireErrorKind kind;
  std::string_view word;
  std::uint16_t status;
};

// Every refusal of the wire layer, with its reason word and the status it is answered with.
constexpr WireKindInfo kWireKinds[] = {
    {WireErrorKind::wire_malformed, "wire_malformed", 400},
    {WireErrorKind::wire_too_large, "wire_too_large", 413},
    {WireErrorKind::wire_unsupported, "wire_unsupported", 411},
    {WireErrorKind::wire_io, "wire_io", 400},
};

// Linear search of kWireKinds. A kind without a row is answered as the first row, wire_malformed
// with 400, so a new kind needs its own row here.
const WireKindInfo& info(WireErrorKind kind) {
  for (const auto& entry : kWireKinds) {
    if (entry.kind == kind) return entry;
  }
  return kWireKinds[0];
}

unexpected<WireError> fail(WireErrorKind kind, std::string message) {
  return unexpected(WireError{kind, std::move(message)});
}

// `received` is the number of body bytes that arrived before the end of the stream, so a cut at 10
// of 50 reads "after 10 of 50 body bytes".
unexpected<WireError> closed_early(std::uint64_t received, std::uint64_t declared) {
  return fail(WireErrorKind::wire_malformed,
              fmt::format("the connection closed after {} of {} body bytes", received, declared));
}

// Removes trailing Unicode White_Space; the text is well-formed UTF-8.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character.
    // For a trailing U+00A0, the bytes C2 A0, start moves from A0 to C2 and both bytes are then
    // cut together.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const toolkit::Utf8Char last = toolkit::decode_one(text, start);
    // The decoded character must reach exactly to the end of the text; otherwise the cut at start
    // could take bytes that do not belong to it.
    if (!last.valid || last.length != text.size() - start ||
        !toolkit::is_unicode_whitespace(last.code_point))
      break;
    text = text.substr(0, start);
  }
  return text;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale
// and multi-byte characters stay whole.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An unsigned decimal number with an optional leading plus sign.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  // Only one plus sign is dropped: "+5" gives 5, while "+" becomes empty and "++5" fails the digit
  // check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit range, from_chars
  // reports an error and the length counts as unparsable.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a comma-separated header value holds the token, compared without case.
bool has_token(std::string_view value, std::string_view token) {
  // Only the list items are lowered, so the token must be passed in lower case. "Keep-Alive,
  // Upgrade" matches "keep-alive" on its first item.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (ascii_lower(toolkit::trim_unicode_whitespace(value.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// An error that carries its own message is not counted as an interruption, whatever its code, and
// so is not retried.
bool interrupted(const toolkit::OsError& error) { return !error.message && error.code == EINTR; }

// Counts what a streamed body writes and refuses bytes past the announced length, which
// would corrupt the response framing.
class CountingSink final : public ByteSink {
 public:
  CountingSink(ByteSink& inner, std::uint64_t limit) : inner_(inner), limit_(limit) {}

  Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) override {
    // count_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 10 and 7 bytes
    // written, 3 more pass, while a piece of 4 is refused as a whole and none of it is written.
    if (data.size() > limit_ - count_) {
      return unexpected(
          toolkit::OsError::with_message("the body grew past its announced Content-Length"));
    }
    auto written = inner_.write_all(data);
    if (!written) return written;
    // Counted only after the inner write succeeded, so a failed piece does not show in count().
    count_ += data.size();
    return {};
  }
  using ByteSink::write_all;

  std::uint64_t count() const { return count_; }

 private:
  ByteSink& inner_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

// Sends a response head together with the first piece of its body, in one write (a small
// answer then leaves as one TLS record, not two); finish() sends the head alone when no
// piece came.
class HeadFirstSink final : public ByteSink {
 public:
  HeadFirstSink(ByteSink& inner, std::string head) : inner_(inner), head_(std::move(head)) {}

  Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) override {
    // An empty head_ means the head has already gone out; from then on pieces pass straight
    // through without a copy.
    if (head_.empty()) return inner_.write_all(data);
    head_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return finish();
  }
  using ByteSink::write_all;

  Result<void, toolkit::OsError> finish() {
    if (head_.empty()) return {};
    // head_ is emptied before the write, so a later finish() or write_all() does not send the head
    // a second time, even when this write failed.
    const std::string pending = std::exchange(head_, std::string());
    return inner_.write_all(pending);
  }

 private:
  ByteSink& inner_;
  std::string head_;
};

// Frames a body of unknown length as HTTP/1.1 chunks of up to 64 KiB (small writes are
// gathered first, so a listing does not leave as one TLS record per entry). finish()
// writes what is gathered and the last, empty chunk; without it the body stays unended.
class ChunkedSink final : public ByteSink {
 public:
  // The reserve covers a full chunk with its framing: 8 bytes of head room, 65536 of data and 2
  // for the closing CRLF make 65546, below the 65552 reserved.
  explicit ChunkedSink(ByteSink& inner) : inner_(inner) { buffer_.reserve(kChunkBytes + 16); }

  Result<void, toolkit::OsError> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      // Room is at least one byte here, because a full buffer is sent, and pending_ reset, before
      // the loop goes round again.
      const std::size_t room = kChunkBytes - pending_;
      const std::size_t take = std::min(room, data.size());
      // Starts a new chunk: drops the previous one and puts spaces where send() will later write
      // the size line, whose length is not known yet.
      if (pending_ == 0) buffer_.assign(kChunkHeadRoom, ' ');
      buffer_.append(reinterpret_cast<const char*>(data.data()), take);
      pending_ += take;
      // Counts bytes as they are gathered, so count() can run ahead of what the inner sink has
      // received.
      count_ += take;
      data = data.subspan(take);
      if (pending_ == kChunkBytes) {
        if (auto sent = send(); !sent) return sent;
      }
    }
    return {};
  }
  using ByteSink::write_all;

  // To be called once, after the last write: each call adds a terminating chunk, and a second one
  // would land behind the end of the body.
  Result<void, toolkit::OsError> finish() {
    if (auto sent = send(); !sent) return sent;
    return inner_.write_all(std::string_view("0\r\n\r\n"));
  }
  std::uint64_t count() const { return count_; }

 private:
  static constexpr std::size_t kChunkBytes = 65536;
  static constexpr std::size_t kChunkHeadRoom = 8;  // "ffff\r\n" fits, right-aligned

  // The chunk's size line goes into the room left before its bytes: one write per chunk.
  Result<void, toolkit::OsError> send() {
    // A chunk of size zero is how HTTP marks the end of a body, so an empty buffer must send
    // nothing here.
    if (pending_ == 0) return {};
    const std::string size_line = fmt::format("{:x}\r\n", pending_);
    // Right-aligns the size line against the data. A full chunk has "10000\r\n", 7 characters, and
    // starts at 1; a chunk of 10 bytes has "a\r\n", 3 characters, and starts at 5. The unused
    // spaces before start are not sent.
    const std::size_t start = kChunkHeadRoom - size_line.size();
    buffer_.replace(start, size_line.size(), size_line);
    buffer_ += "\r\n";
    pending_ = 0;
    return inner_.write_all(std::string_view(buffer_).substr(start));
  }

  ByteSink& inner_;
  std::string buffer_;
  std::size_t pending_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace

std::string_view wire_error_word(WireErrorKind kind) { return info(kind).word; }
std::uint16_t wire_error_status(WireErrorKind kind) { return info(kind).status; }

std::string_view method_text(Method method) {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
  }
  return "GET";
}

// Compares names exactly. apply_header stores them in lower case, so callers must ask in lower
// case. The view points into this request's own storage, and a Range header that was repeated
// comes back as an empty value, not as missing.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

// ---- spooled bodies ----

SpooledBody::SpooledBody(SpooledBody&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      store_root_(std::exchange(other.store_root_, {})),
      length_(other.length_),
      digest_(other.digest_) {}

// Deletes the file this object holds before taking over the other's. The self check keeps an
// assignment to itself from deleting its own file, and emptying the other's path keeps its
// destructor from unlinking the file that moved here.
SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    store_root_ = std::exchange(other.store_root_, {});
    length_ = other.length_;
    digest_ = other.digest_;
  }
  return *this;
}

SpooledBody::~SpooledBody() { remove(); }

// An empty path means an unnamed or already moved file, so there is no name to unlink and only the
// descriptor is released. Clearing the path makes a second call harmless.
void SpooledBody::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  fd_.reset();
}

// Opens the file anew instead of duplicating fd_, because a duplicate would share the file offset,
// which stands at the end after spooling. The new descriptor starts at offset 0.
Result<toolkit::UniqueFd, toolkit::OsError> SpooledBody::reopen() const {
  if (path_.empty()) {
    // An unnamed file has no path to open, but its /proc entry leads to the same file through the
    // descriptor still held.
    return toolkit::open_fd(fmt::format("/proc/self/fd/{}", fd_.get()), O_RDONLY);
  }
  auto fd = toolkit::open_fd(path_, O_RDONLY | O_NOFOLLOW);
  if (!fd) return unexpected(fd.error());
  struct stat reopened {};
  struct stat written {};
  // fd_ still refers to the file that was written, so it is the reference for whatever the path
  // leads to now.
  if (::fstat(fd->get(), &reopened) != 0 || ::fstat(fd_.get(), &written) != 0) {
    return unexpected(toolkit::OsError::last());
  }
  // Device and inode together identify a file. If the name was removed and created again, the
  // inode differs from that of the file still held open, and the reopen is refused.
  if (reopened.st_dev != written.st_dev || reopened.st_ino != written.st_ino) {
    return unexpected(toolkit::OsError::with_message(
        fmt::format("{} is no longer the spooled request body", path_.string())));
  }
  return std::move(*fd);
}

// ---- reading ----

Result<std::size_t, toolkit::OsError> WireReader::fill() {
  // Discards whatever is left in the buffer, so it must be called only once begin_ has reached
  // end_. After a failed read the buffer counts as empty.
  begin_ = end_ = 0;
  for (;;) {
    auto n = source_.read(buffer_);
    if (!n && interrupted(n.error())) continue;
    if (n) end_ = *n;
    return n;
  }
}

// Serves buffered bytes first and only then reads the source, straight into `out`. It may return
// less than asked, for example 100 buffered bytes for a request of 4096, so callers loop; 0 for a
// non-empty `out` means the stream has ended.
Result<std::size_t, toolkit::OsError> WireReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (begin_ < end_) {
    std::size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    return n;
  }
  for (;;) {
    auto n = source_.read(out);
    if (!n && interrupted(n.error())) continue;
    return n;
  }
}

// Hands over the bytes read ahead but not yet consumed and empties the buffer; without that they
// would be delivered a second time by the next read.
std::string WireReader::take_buffered() {
  std::string rest(reinterpret_cast<const char*>(buffer_.data()) + begin_, end_ - begin_);
  begin_ = end_ = 0;
  return rest;
}

// Returns one line including its line feed. The bytes after it stay in the buffer for the next
// line or the body. If the stream ends in the middle of a line, the part received is returned
// without a line feed.
Result<std::string, WireError> WireReader::read_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto n = fill();
      if (!n) return fail(WireErrorKind::wire_io, n.error().display());
      if (*n == 0) break;
    }
    // The line is still below the cap at this point, so take is at least 1 and line.back() further
    // down has a byte to look at.
    std::size_t take = std::min(end_ - begin_, kMaxLineBytes - line.size());
    const auto* first = buffer_.data() + begin_;
    const auto* feed = std::find(first, first + take, std::uint8_t{'\n'});
    // The distance to the line feed plus one, so that the feed is consumed with its line.
    if (feed != first + take) take = static_cast<std::size_t>(feed - first) + 1;
    line.append(reinterpret_cast<const char*>(first), take);
    begin_ += take;
    // Tested before the cap: a line of exactly kMaxLineBytes is accepted when its last byte is the
    // line feed.
    if (line.back() == '\n') break;
    if (line.size() == kMaxLineBytes) {
      return fail(WireErrorKind::wire_too_large,
                  fmt::format("a single line exceeded the {}-byte cap", kMaxLineBytes));
    }
  }
  if (line.empty()) {
    return fail(WireErrorKind::wire_malformed, "the connection closed before a complete request");
  }
  // Later steps count on this check: trim_end walks the line backwards as UTF-8, and parts of the
  // line are quoted in error messages.
  if (!toolkit::is_valid_utf8(line)) {
    return fail(WireErrorKind::wire_io, "stream did not contain valid UTF-8");
  }
  return line;
}

// Allocates the full length before the first byte arrives, so the length must already have been
// held to a limit, as apply_header does with body_limit.
Result<std::string, WireError> WireReader::read_body(std::uint64_t length) {
  std::string body(static_cast<std::size_t>(length), '\0');
  std::uint64_t received = 0;
  while (received < length) {
    std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPieceBytes, length - received));
    auto n = read_some(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + received, piece));
    if (!n) return fail(WireErrorKind::wire_io, n.error().display());
    if (*n == 0) return closed_early(received, length);
    received += *n;
  }
  return body;
}

namespace {

// A spool file in the temporary directory: unnamed where allowed, else named and locked.
Result<SpooledBody, WireError> open_temporary_spool(const std::filesystem::path& directory,
                                                    std::string& name) {
  // `name` is only a label for error messages here; the empty path given to SpooledBody is what
  // marks the file as unnamed.
  if (auto fd = svc_file::open_unnamed_file(directory)) {
    name = directory.string() + " (unnamed file)";
    return SpooledBody(std::filesystem::path(), std::move(*fd));
  }
  name = (directory / fmt::format("{}XXXXXX", kSpoolPrefix)).string();
  // mkostemp replaces the six X characters in place, so from here on name is the real path, and
  // the returned SpooledBody unlinks it when destroyed. sweep_spool_residue finds leftovers by the
  // same kSpoolPrefix.
  int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) {
    return fail(WireErrorKind::wire_io,
                fmt::format("could not create a temporary file for the request body in {}: {}",
                            directory.string(), toolkit::OsError::last().display()));
  }
  // Held while the file lives: the start-up sweep leaves a locked file alone.
  (void)::flock(raw, LOCK_EX | LOCK_NB);
  return SpooledBody(name, toolkit::UniqueFd(raw));
}

// Copies the first `count` bytes of one file into another (at its current offset).
Result<void, toolkit::OsError> copy_start(int from, int to, std::uint64_t count) {
  std::vector<std::uint8_t> piece(kBodyPieceBytes);
  std::uint64_t done = 0;
  while (done < count) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), count - done));
    // Reads at an explicit offset, since the source's own offset stands behind the bytes just
    // written to it.
    const ssize_t n = ::pread(from, piece.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that the file is shorter than count. That sets no errno, so EIO is
    // reported in its place.
    if (n <= 0)
      return unexpected(n < 0 ? toolkit::OsError::last() : toolkit::OsError::from_code(EIO));
    auto written = toolkit::write_all(to, std::span<const std::uint8_t>(piece.data(), n));
    if (!written) return written;
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

// Receives the body in pieces, hashing and writing each one, and seals the file at the end if it
// lies in the object store. store_root_ is set only while the body is in such a file. When the
// store's file cannot be opened, written or sealed, the body goes to a temporary spool instead,
// and the request fails only if that fails too.
Result<SpooledBody, WireError> WireReader::spool_body(std::uint64_t length,
                                                      const std::filesystem::path& directory,
                                                      const std::filesystem::path& object_root) {
  std::optional<SpooledBody> made;
  std::string name;
  if (!object_root.empty()) {
    if (auto fd = svc_file::open_unnamed_file(object_root)) {
      made.emplace(std::filesystem::path(), std::move(*fd));
      made->store_root_ = object_root;
      name = object_root.string() + " (unnamed file)";
    }
  }
  if (!made) {
    auto spool = open_temporary_spool(directory, name);
    if (!spool) return unexpected(spool.error());
    made.emplace(std::move(*spool));
  }
  // The replica refused (a full disk): what it holds moves to a temporary spool, which the
  // store then copies as before, so the store's own answer to the failure is given.
  auto leave_store = [&](std::uint64_t written) -> Result<void, WireError> {
    std::string fallback_name;
    auto fallback = open_temporary_spool(directory, fallback_name);
    if (!fallback) return unexpected(fallback.error());
    // Copying moves the new file's offset to `written`, so the next piece is appended at the right
    // place.
    if (auto copied = copy_start(made->fd_.get(), fallback->fd_.get(), written); !copied) {
      return fail(WireErrorKind::wire_io, fmt::format("could not write the request body to {}: {}",
                                                      fallback_name, copied.error().display()));
    }
    // Replacing the body drops the store's unnamed file. Nothing sets store_root_ on the new
    // spool, so a later write failure is final and the sealing step is skipped.
    made.emplace(std::move(*fallback));
    name = std::move(fallback_name);
    return {};
  };
  toolkit::Sha256 hasher;
  std::vector<std::uint8_t> piece(kBodyPieceBytes);
  std::uint64_t received = 0;
  while (received < length) {
    // The last piece is shorter: with 64 KiB pieces, a body of 100000 bytes is taken as 65536 and
    // then 34464.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPieceBytes, length - received));
    // A TLS read yields one record (16 KiB at most): the piece is filled from several, so
    // that the file sees one write per 64 KiB, which is what makes the page cache cheap.
    std::size_t filled = 0;
    while (filled < want) {
      auto n = read_some(std::span(piece.data() + filled, want - filled));
      if (!n) return fail(WireErrorKind::wire_io, n.error().display());
      // `received` covers finished pieces only, so the part of the current piece is added to
      // report the true count.
      if (*n == 0) return closed_early(received + filled, length);
      filled += *n;
    }
    auto bytes = std::span<const std::uint8_t>(piece.data(), filled);
    // Hashed before the write and outside the retry below, so a piece that is written twice still
    // enters the digest once.
    hasher.update(bytes);
    auto written = toolkit::write_all(made->fd_.get(), bytes);
    if (!written && !made->store_root_.empty()) {
      // Only the pieces written whole move over (a failed write may have left part of one).
      if (auto left = leave_store(received); !left) return unexpected(left.error());
      // Writes the whole piece again: the new file holds exactly the `received` bytes before it,
      // and piece still has all of its data.
      written = toolkit::write_all(made->fd_.get(), bytes);
    }
    if (!written) {
      return fail(WireErrorKind::wire_io, fmt::format("could not write the request body to {}: {}",
                                                      name, written.error().display()));
    }
    received += filled;
  }
  const toolkit::Sha256Digest digest = hasher.finish();
  // The object's own file gets its mode and digest and is made durable here, outside the
  // dispatch lock.
  if (!made->store_root_.empty() && !svc_file::seal_unnamed_file(made->fd_.get(), digest)) {
    // All bytes are in the file by now, so the complete body is copied. The digest stays valid
    // because the content is the same.
    if (auto left = leave_store(received); !left) return unexpected(left.error());
  }
  made->length_ = received;
  made->digest_ = digest;
  return std::move(*made);
}

// Works in two passes, first collecting the names and then testing and deleting, so that the
// directory does not change while it is being listed. Files that cannot be opened or deleted are
// passed over and left out of the returned count.
std::size_t sweep_spool_residue(const std::filesystem::path& directory) {
  toolkit::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  // closedir also closes the descriptor behind the stream. The duplicate leaves dir open for the
  // openat and unlinkat calls below.
  DIR* stream = ::fdopendir(::dup(dir.get()));
  if (stream == nullptr) return 0;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    if (std::string_view(entry->d_name).starts_with(kSpoolPrefix))
      names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  const auto now = ::time(nullptr);
  std::size_t removed = 0;
  for (const std::string& entry : names) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting for a writer
    // if the name belongs to a FIFO.
    toolkit::UniqueFd fd(
        ::openat(dir.get(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Only regular files of this user that were last modified at least 60 seconds ago are
    // considered. The age matters because open_temporary_spool locks a file just after creating
    // it, and in between a new spool looks abandoned.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        now - st.st_mtime < 60) {
      continue;
    }
    // A living host holds its spool locked; a dead one's lock went with it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dir.get(), entry.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// The pairing paths must match exactly, while any path that begins with kObjectPutPrefix gets the
// object limit. The path alone decides, before the request is authenticated.
std::uint64_t body_limit(std::string_view path) {
  if (path == "/pair/hello" || path == "/pair/confirm") return kMaxPairingBodyBytes;
  return path.starts_with(kObjectPutPrefix) ? kMaxObjectBodyBytes : kMaxBodyBytes;
}

namespace {

// The request line: METHOD SP PATH SP VERSION (the version is the whole rest).
Result<void, WireError> parse_request_line(std::string_view line, Request& request) {
  std::size_t space1 = line.find(' ');
  // A missing first space carries over into space2, so one test below covers both a line without
  // spaces and a line with only one.
  std::size_t space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos) {
    return fail(WireErrorKind::wire_malformed, "the request line is not `METHOD PATH VERSION`");
  }
  std::string_view method_word = line.substr(0, space1);
  std::string_view path = line.substr(space1 + 1, space2 - space1 - 1);
  std::string_view version = line.substr(space2 + 1);
  // Since the version is everything after the second space, "GET /a b HTTP/1.1" has the version "b
  // HTTP/1.1" and is refused here. HTTP/1.0 and HTTP/1.1 both pass.
  if (!version.starts_with("HTTP/1.")) {
    return fail(WireErrorKind::wire_unsupported,
                fmt::format("this host speaks HTTP/1.x only, not `{}`", version));
  }
  if (method_word == "GET") {
    request.method = Method::get;
  } else if (method_word == "POST") {
    request.method = Method::post;
  } else {
    return fail(WireErrorKind::wire_unsupported,
                fmt::format("this host answers GET and POST only, not `{}`", method_word));
  }
  if (path.find('?') != std::string_view::npos) {
    return fail(WireErrorKind::wire_malformed,
                "query strings are not supported — send parameters in the JSON body");
  }
  request.path = std::string(path);
  return {};
}

// One header line (trimmed, not empty) into the head: the retained headers, the body's
// length against `limit`, and the connection's wishes; every other header is ignored.
Result<void, WireError> apply_header(std::string_view header_line, RequestHead& head,
                                     std::uint64_t limit) {
  Request& request = head.request;
  std::size_t colon = header_line.find(':');
  if (colon == std::string_view::npos) {
    return fail(WireErrorKind::wire_malformed,
                fmt::format("header line is not `Name: value`: `{}`", header_line));
  }
  std::string name = ascii_lower(toolkit::trim_unicode_whitespace(header_line.substr(0, colon)));
  // Splits at the first colon only, so "Host: a:80" has the value "a:80".
  std::string_view value = toolkit::trim_unicode_whitespace(header_line.substr(colon + 1));
  if (name == "range") {
    // Only a lone Range is honoured; a repeated one is ignored like any other it cannot use.
    auto earlier = std::find_if(request.headers.begin(), request.headers.end(),
                                [&](const Header& h) { return h.name == name; });
    if (earlier != request.headers.end()) {
      // The entry stays with an empty value instead of being erased; otherwise a third Range
      // header would look like the first one and be used.
      earlier->value.clear();
    } else {
      request.headers.push_back(Header{std::move(name), std::string(value)});
    }
  } else if (name == "authorization" || name == "x-orrelwick-run") {
    // A repeat is refused rather than merged, so that a later lookup by name has a single value to
    // find.
    if (request.header(name)) {
      return fail(WireErrorKind::wire_malformed,
                  name == "authorization" ? std::string("more than one Authorization header")
                                          : fmt::format("more than one {} header", name));
    }
    request.headers.push_back(Header{std::move(name), std::string(value)});
  } else if (name == "content-length") {
    auto parsed = parse_content_length(value);
    if (!parsed) {
      return fail(WireErrorKind::wire_malformed,
                  fmt::format("Content-Length is not a number: `{}`", value));
    }
    // Checked while the head is being read, so an oversized body is refused before any of it is
    // requested or stored. A length equal to the limit passes.
    if (*parsed > limit) {
      return fail(WireErrorKind::wire_too_large,
                  fmt::format("request body of {} bytes exceeds the {}-byte cap for `{}`", *parsed,
                              limit, request.path));
    }
    head.length = *parsed;
  } else if (name == "transfer-encoding") {
    return fail(WireErrorKind::wire_unsupported,
                "chunked transfer-encoding is not supported — send Content-Length");
  } else if (name == "connection") {
    // "close" wins when both are listed: "keep-alive, close" leaves keep_alive false.
    head.keep_alive = has_token(value, "keep-alive") && !has_token(value, "close");
  } else if (name == "expect") {
    head.expect_continue = ascii_lower(value) == "100-continue";
  }
  return {};
}

}  // namespace

Result<RequestHead, WireError> read_head(WireReader& reader, const Peer& peer) {
  auto first = reader.read_line();
  if (!first) return unexpected(first.error());
  RequestHead head;
  Request& request = head.request;
  if (auto parsed = parse_request_line(trim_end(*first), request); !parsed) {
    return unexpected(parsed.error());
  }
  request.peer = peer;
  // The limit depends on the path, so the request line has to be parsed before the first header is
  // applied.
  const std::uint64_t limit = body_limit(request.path);
  std::size_t header_lines = 0;
  for (;;) {
    // If the stream ends before the empty line, read_line fails with nothing left to return, so a
    // truncated head is not taken for a complete one.
    auto next = reader.read_line();
    if (!next) return unexpected(next.error());
    std::string_view header_line = trim_end(*next);
    if (header_line.empty()) break;
    // Exactly kMaxHeaderLines headers are accepted; the empty line that ends the head is not
    // counted.
    if (++header_lines > kMaxHeaderLines) {
      return fail(WireErrorKind::wire_too_large,
                  fmt::format("more than {} header lines", kMaxHeaderLines));
    }
    if (auto applied = apply_header(header_line, head, limit); !applied) {
      return unexpected(applied.error());
    }
  }
  return head;
}

// Returns the refusal to send, or nothing when the request may go on to its body. It must run
// between read_head and read_request_body.
std::optional<Response> precheck_head(HostState& state, const RequestHead& head, std::int64_t now,
                                      const Peer& peer) {
  const Request& request = head.request;
  const bool upload = request.path.starts_with(kObjectPutPrefix);
  // Uploads are checked even when their length is 0. Other requests skip the check when they have
  // no body to receive or when their route is answered unsigned.
  if (!upload && (head.length == 0 || answered_unsigned(state, request.method, request.path))) {
    return std::nullopt;
  }
  // An unsigned request is refused before any of its (possibly huge) body is received.
  auto outcome = state.auth.precheck(request.header("authorization"), method_text(request.method),
                                     request.path, *state.signing_keys(), now, upload);
  if (outcome == AuthOutcome::ok) return std::nullopt;
  auto refusal = auth_refusal(state.refusals, method_text(request.method),
                              route_label(request.path), outcome, now, peer);
  return json_error(refusal.status, refusal.message);
}

// Call it after precheck_head has let the request through. Uploads become a SpooledBody on disk
// and other bodies a string in memory, so whoever handles the request must look for the kind that
// fits its path.
Result<void, WireError> read_request_body(WireReader& reader, RequestHead& head,
                                          const std::filesystem::path& spool_dir,
                                          const std::filesystem::path& object_root) {
  Request& request = head.request;
  reader.begin_body(head.length);
  if (request.path.starts_with(kObjectPutPrefix)) {
    std::error_code ec;
    std::filesystem::path directory =
        spool_dir.empty() ? std::filesystem::temp_directory_path(ec) : spool_dir;
    // ec can be set only when no spool directory was given and the lookup of the system's
    // temporary directory failed.
    if (ec) directory = "/tmp";
    auto spool = reader.spool_body(head.length, directory, object_root);
    if (!spool) return unexpected(spool.error());
    request.body = std::move(*spool);
  } else {
    auto body = reader.read_body(head.length);
    if (!body) return unexpected(body.error());
    request.body = std::move(*body);
  }
  return {};
}

// Runs the three steps in order and stops at the first that ends the request. A refusal by the
// precheck is a successful outcome holding a Response, while an error means that the request could
// not be read.
Result<ReadOutcome, WireError> read_request(WireReader& reader, HostState& state, std::int64_t now,
                                            const Peer& peer,
                                            const std::filesystem::path& spool_dir) {
  auto head = read_head(reader, peer);
  if (!head) return unexpected(head.error());
  if (auto refused = precheck_head(state, *head, now, peer))
    return ReadOutcome(std::move(*refused));
  if (auto body = read_request_body(reader, *head, spool_dir); !body) {
    return unexpected(body.error());
  }
  return ReadOutcome(std::move(head->request));
}

// Tells whether enough bytes have arrived for read_head to finish without waiting for more. Each
// call must pass everything received since the start of the request, because line_start_ is an
// offset into it. After "GET / HTTP/1.1\r\nHo" line_start_ is 16 and the answer is false. Once
// true, it stays true.
bool HeadScanner::feed(std::string_view received) {
  while (!done_) {
    const std::string_view rest = received.substr(line_start_);
    const std::string_view window = rest.substr(0, kMaxLineBytes);
    const std::size_t feed = window.find('\n');
    if (feed == std::string_view::npos) {
      // A line that cannot end within the cap is refused by the reader as it stands.
      done_ = window.size() == kMaxLineBytes;
      // line_start_ is left at the unfinished line, so the next call scans that line again from
      // its beginning.
      break;
    }
    const std::string_view line = window.substr(0, feed + 1);
    line_start_ += line.size();
    // Counts the request line too, which is why the limit below is kMaxHeaderLines + 1: the scan
    // stops at the same line at which read_head refuses the head. It also stops at a line that is
    // not valid UTF-8, since read_line fails there.
    ++lines_;
    // The head ends at its first empty line; an empty request line is refused at once.
    done_ = !toolkit::is_valid_utf8(line) || trim_end(line).empty() || lines_ > kMaxHeaderLines + 1;
  }
  return done_;
}

// ---- writing ----

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    // Status 500 and every status not listed get this phrase, so a newly used status needs a case
    // of its own.
    default:
      return "Internal Server Error";
  }
}

// A string body returns nothing, which means only that there is no stream to report on. A streamed
// body returns what was announced, what was copied and the first error. As the head goes out
// before or with the first piece, a failure while copying can no longer change the status.
std::optional<StreamedWrite> write_response(ByteSink& sink, const Response& response,
                                            bool keep_alive) {
  const auto* streamed = std::get_if<StreamedBody>(&response.body);
  const std::uint64_t length =
      streamed ? streamed->length : std::get<std::string>(response.body).size();
  const bool chunked = streamed && streamed->chunked;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", response.status,
                                 reason_phrase(response.status), response.content_type);
  for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                  : fmt::format("Content-Length: {}\r\n", length);
  head += fmt::format("Connection: {}\r\n\r\n", keep_alive ? "keep-alive" : "close");
  if (!streamed) {
    // Head and body in one write: a small answer leaves in one TLS record.
    head += std::get<std::string>(response.body);
    (void)sink.write_all(head);
    return std::nullopt;
  }
  StreamedWrite report;
  // A chunked body has no length known in advance, so announced is 0 and cannot be compared with
  // copied.
  report.announced = chunked ? 0 : length;
  const auto copy = [&](ByteSink& to) {
    return streamed->copy ? streamed->copy(to)
                          : Result<std::uint64_t, std::string>(
                                unexpected(std::string("the response has no body to copy")));
  };
  if (chunked) {
    if (auto written = sink.write_all(head); !written) {
      report.error = written.error().display();
      return report;
    }
    ChunkedSink chunks(sink);
    auto copied = copy(chunks);
    // The closing chunk is written only after a successful copy. A failed copy leaves the body
    // without its end, which is how the client can tell that it is incomplete.
    if (copied) {
      if (auto ended = chunks.finish(); !ended) copied = unexpected(ended.error().display());
    }
    report.copied = chunks.count();
    if (!copied) report.error = copied.error();
    return report;
  }
  HeadFirstSink head_first(sink, std::move(head));
  // Pieces run from the copier through counting and head_first to the sink. The counter sits in
  // front of the head, so only body bytes count towards the length.
  CountingSink counting(head_first, length);
  auto copied = copy(counting);
  // A body that gave nothing (empty, or failed before its first piece) still has its head.
  auto ended = head_first.finish();
  report.copied = counting.count();
  // The copy's own error comes first, and the result of finish() matters only if the copy
  // succeeded. A body that ends short of its length sets no error here; it shows as copied being
  // below announced.
  if (!copied) {
    report.error = copied.error();
  } else if (!ended) {
    report.error = ended.error().display();
  }
  return report;
}

}  // namespace orrelwick::host
