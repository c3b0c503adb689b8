// The HTTP/1.1 subset this host speaks: GET and POST only, no query strings, no chunked
// bodies, a bounded head read through one 8192-byte buffer, a Content-Length-delimited
// body; one request per connection unless the client asks for keep-alive. read_request
// refuses anything else with a WireError (nothing after the first error is read). Every
// request with a body is checked for a signature before its body is read; an object upload
// is then spooled to a temporary file while it is hashed; the file belongs to the Request
// and is deleted with it. write_response writes the fixed head.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/host-http/src/peer.h"
#include "apps/host-http/src/response.h"
#include "toolkit/src/byte_stream.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/result.h"

namespace orrelwick::host {

struct HostState;

inline constexpr std::size_t kMaxLineBytes = 8192;  // one head line, its line feed included
inline constexpr std::size_t kMaxHeaderLines = 64;
inline constexpr std::uint64_t kMaxBodyBytes = 1'048'576;  // 1 MiB
// The pairing messages are a few hundred bytes, and their routes take unsigned bodies.
inline constexpr std::uint64_t kMaxPairingBodyBytes = 4096;
inline constexpr std::uint64_t kMaxObjectBodyBytes = 2'147'483'648;  // 2 GiB
inline constexpr std::size_t kBodyPieceBytes = 65'536;
inline constexpr std::string_view kObjectPutPrefix = "/backup/object/put/";
inline constexpr std::string_view kObjectGetPrefix = "/backup/object/get/";
// The interim answer to `Expect: 100-continue` once the head has passed its early check.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

enum class WireErrorKind { wire_malformed, wire_too_large, wire_unsupported, wire_io };

// The reason word ("wire_too_large") and the status a response and a refusal carry.
std::string_view wire_error_word(WireErrorKind kind);
std::uint16_t wire_error_status(WireErrorKind kind);

struct WireError {
  WireErrorKind kind = WireErrorKind::wire_malformed;
  std::string message;  // for wire_io the bare error text, without the reading prefix

  bool operator==(const WireError&) const = default;
};

enum class Method { get, post };
std::string_view method_text(Method method);  // "GET", "POST"

struct Header {
  std::string name;   // ASCII lower case
  std::string value;  // trimmed
  bool operator==(const Header&) const = default;
};

// An upload's body in a temporary file, deleted when this object goes. Move-only.
class SpooledBody {
 public:
  SpooledBody(std::filesystem::path path, toolkit::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  SpooledBody(SpooledBody&& other) noexcept;
  SpooledBody& operator=(SpooledBody&& other) noexcept;
  ~SpooledBody();

  const std::filesystem::path& path() const { return path_; }  // empty for an unnamed file
  // The descriptor written through.
  int fd() const { return fd_.get(); }
  // The replica root when the body is an unnamed file on its file system, sealed (private
  // mode, digest attribute, fsynced), ready to be placed as the object itself; else empty.
  const std::filesystem::path& store_root() const { return store_root_; }
  std::uint64_t length() const { return length_; }
  const toolkit::Sha256Digest& digest() const { return digest_; }

  // Opens the file again for reading from its start, by its path; refused when the path no
  // longer names the file that was written (O_NOFOLLOW, then device and inode compared).
  // An unnamed file is opened again through its descriptor.
  Result<toolkit::UniqueFd, toolkit::OsError> reopen() const;

 private:
  friend class WireReader;
  void remove();

  std::filesystem::path path_;
  toolkit::UniqueFd fd_;  // the descriptor written through; identifies the file
  std::filesystem::path store_root_;
  std::uint64_t length_ = 0;
  toolkit::Sha256Digest digest_{};
};

// The body bytes (possibly empty), or the spool of an upload.
using RequestBody = std::variant<std::string, SpooledBody>;

struct Request {
  Method method = Method::get;
  std::string path;             // exactly as received
  std::vector<Header> headers;  // only authorization and x-orrelwick-run, in arrival order
  RequestBody body;
  Peer peer;

  // The value of a retained header, by its lower-case name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request, or an answer ready before the body was read (a refused upload).
using ReadOutcome = std::variant<Request, Response>;

// Reads a request head and body from a source through one 8192-byte buffer.
class WireReader {
 public:
  explicit WireReader(ByteSource& source) : source_(source) {}
  WireReader(const WireReader&) = delete;
  WireReader& operator=(const WireReader&) = delete;

  // One line with its line feed (or without it, when the stream ended), at most 8192 bytes.
  Result<std::string, WireError> read_line();

  // The next bytes: what is buffered first, then straight from the source. 0 at the end.
  Result<std::size_t, toolkit::OsError> read_some(std::span<std::uint8_t> out);

  // Passes the announced body length on to the source (ByteSource::begin_body).
  void begin_body(std::uint64_t length) { source_.begin_body(length); }

  // Takes the bytes buffered but not yet read (the start of a next request).
  std::string take_buffered();

  // Reads exactly `length` body bytes into memory, or into a new spool file: an unnamed
  // file in `object_root` when given and allowed (sealed at the end: the object's own
  // file), else an unnamed file in `directory`, else a named one there (kSpoolPrefix),
  // locked while it lives so that a start-up sweep can tell it from a dead host's.
  Result<std::string, WireError> read_body(std::uint64_t length);
  Result<SpooledBody, WireError> spool_body(std::uint64_t length,
                                            const std::filesystem::path& directory,
                                            const std::filesystem::path& object_root = {});

 private:
  Result<std::size_t, toolkit::OsError> fill();

  ByteSource& source_;
  std::array<std::uint8_t, kMaxLineBytes> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

// A request whose head has been read and whose body has not.
struct RequestHead {
  Request request;  // the body still empty
  std::uint64_t length = 0;
  bool expect_continue = false;  // `Expect: 100-continue`
  bool keep_alive = false;       // `Connection: keep-alive`
};

// Reads the request line and the headers, with every rule of the head.
Result<RequestHead, WireError> read_head(WireReader& reader, const Peer& peer);

// The early signature check of a request with a body (skipped for the unsigned pairing
// requests): the refusal to answer at once, leaving the body unread, or nothing.
std::optional<Response> precheck_head(HostState& state, const RequestHead& head, std::int64_t now,
                                      const Peer& peer);

// Reads the body of a head that passed its check into its request: an upload is spooled
// (WireReader::spool_body) into `object_root` or `spool_dir` (the system's temporary
// directory when empty), anything else is read into memory.
Result<void, WireError> read_request_body(WireReader& reader, RequestHead& head,
                                          const std::filesystem::path& spool_dir = {},
                                          const std::filesystem::path& object_root = {});

// The name prefix of a named spool file.
inline constexpr std::string_view kSpoolPrefix = "orrelwick-upload-";

// Removes the named spool files a killed host left in `directory`: this user's files with
// the spool prefix, older than a minute, that no living host holds locked. Returns how
// many went.
std::size_t sweep_spool_residue(const std::filesystem::path& directory);

// Reads one request: read_head, precheck_head, read_request_body.
Result<ReadOutcome, WireError> read_request(WireReader& reader, HostState& state, std::int64_t now,
                                            const Peer& peer,
                                            const std::filesystem::path& spool_dir = {});

// Finds, as bytes arrive, the point where read_head can decide without reading further:
// the empty line that ends the head, or a line that breaks the head's rules (too long, not
// UTF-8, too many of them). Fed the same growing text each time; scans only what is new.
class HeadScanner {
 public:
  // True once `received` (everything read so far) holds a decidable head.
  bool feed(std::string_view received);
  void reset() { *this = HeadScanner{}; }

 private:
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;
  bool done_ = false;
};

// The body limit for a request path: 2 GiB for uploads, 4 KiB for the pairing routes, 1 MiB
// for everything else.
std::uint64_t body_limit(std::string_view path);

std::string_view reason_phrase(std::uint16_t status);

// What became of a streamed body: the bytes copied against the length announced, and the
// copy's failure, if it failed.
struct StreamedWrite {
  std::uint64_t announced = 0;
  std::uint64_t copied = 0;
  std::optional<std::string> error;
};

// Writes the fixed head and the body. Write errors of the head and of an in-memory body
// are not reported (the connection is closed anyway); a streamed body reports its copy.
// `keep_alive` answers `Connection: keep-alive` instead of `Connection: close`.
std::optional<StreamedWrite> write_response(ByteSink& sink, const Response& response,
                                            bool keep_alive = false);

}  // namespace orrelwick::host
