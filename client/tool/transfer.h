// put and get: object bytes streamed between a local file (or a standard stream) and the
// host in 64 KiB pieces, whatever the object's size, with the SHA-256 computed on the way.
// A put must declare the body's digest before the body, so a regular file is read twice
// (hashed, then sent) and standard input is first spooled to a temporary file while it is
// hashed. A get into a file writes a temporary file beside it and renames it into place only
// once the whole body has arrived; a failed get removes it and leaves the target untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/src/host_client.h"
#include "client/src/http.h"
#include "client/tool/progress.h"
#include "client/tool/session.h"

namespace orrelwick::client::tool {

// The largest object a host stores; standard input beyond it is not spooled.
inline constexpr std::uint64_t kMaxObjectSize = 2147483648;

struct TransferOptions {
  bool pretty = false;
  bool progress = false;  // draw the bar on io.err
  bool quiet = false;     // no closing line on io.err
};

// How many leading bytes of an object decide whether it is text a terminal may be shown.
inline constexpr std::size_t kBinarySniffBytes = 4096;

// Whether bytes look like binary data rather than text: a NUL byte, or bytes that are not
// UTF-8. When `whole` is false they are only the beginning of more, so a character cut off
// at their end is not held against them.
bool looks_binary(std::span<const std::uint8_t> bytes, bool whole);

// At most this many objects move at once (put -r, get -r), each on its own connection.
inline constexpr std::size_t kMaxParallelTransfers = 8;

// Sends the file as the object under key, its digest known; a refusal is the host's answer
// as a failure (exit 1). The meter, when given, advances with the body bytes sent.
Result<HttpResponse, Failure> send_object(HostClient& client, std::string_view where,
                                          std::string_view key, const std::filesystem::path& body,
                                          const BodyDigest& digest, ProgressMeter* meter);

struct Received {
  std::uint64_t size = 0;
  BodyDigest digest{};
};

// Writes the object under key to `output`, only once the host has answered 200 (206 for a
// range: "FIRST-LAST", "FIRST-" or "-SUFFIX"), hashing it on the way; the meter, when given,
// learns the size and advances with the bytes. A whole object whose bytes do not match the
// digest the host stored with it is a failure (exit 1). With `refuse_binary` (output is a
// terminal nobody asked to receive binary data), the first kBinarySniffBytes are held back
// until looks_binary has seen them; binary data is a usage failure (exit 2) and nothing of
// it reaches the output.
Result<Received, Failure> receive_object(HostClient& client, std::string_view where,
                                         std::string_view key, int output,
                                         std::string_view output_name, ProgressMeter* meter,
                                         std::optional<std::string_view> range = std::nullopt,
                                         bool refuse_binary = false);

// check [PREFIX]: reads every object under the prefix, page by page, and reports on
// standard output each one whose bytes no longer match the digest stored with it.
Outcome run_check(HostClient& client, std::string_view where, std::string_view prefix,
                  const Io& io);

// Registers a temporary file to be removed if the process is interrupted while it exists;
// returns the slot to pass to stop_watching (-1 when none is free: the file is then only
// removed by its owner).
int watch_for_interruption(const std::string& path);
void stop_watching(int slot);

Outcome run_put(HostClient& client, std::string_view where, std::string_view key,
                std::string_view source, const TransferOptions& options, const Io& io);

// get KEY [FILE|-], the whole object or, with a range, only those bytes. An empty target is
// standard output unasked: binary data is then refused when it is a terminal (see
// receive_object); "-" asks for standard output whatever it is.
Outcome run_get(HostClient& client, std::string_view where, std::string_view key,
                std::string_view target, const TransferOptions& options, const Io& io,
                std::optional<std::string_view> range = std::nullopt);

// A channel that passes everything through and watches it: it counts the body bytes written
// after the request head (for the upload's progress), and keeps the response head that
// arrives first (so a sink knows the status before it stores any body byte).
class WatchedChannel final : public ByteChannel {
 public:
  explicit WatchedChannel(ByteChannel& inner) : inner_(inner) {}

  Result<void, ClientError> write_all(std::span<const std::uint8_t> bytes) override;
  Result<std::size_t, ClientError> read_some(std::span<std::uint8_t> out) override;
  std::string authority() const override { return inner_.authority(); }

  std::uint64_t body_bytes_written() const { return body_written_; }
  void on_body_written(std::function<void(std::uint64_t)> callback) {
    on_body_ = std::move(callback);
  }
  // The response head (status line and headers) once its blank line has arrived.
  std::optional<std::string_view> response_head() const;

 private:
  ByteChannel& inner_;
  int request_match_ = 0;  // how much of "\r\n\r\n" ends the bytes written so far
  bool request_head_done_ = false;
  std::uint64_t body_written_ = 0;
  std::function<void(std::uint64_t)> on_body_;
  std::string response_head_;
  bool response_head_done_ = false;
};

struct HeadSummary {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
};

// The status and Content-Length of a response head; status 0 when it is not HTTP/1.x.
HeadSummary summarize_head(std::string_view head);

}  // namespace orrelwick::client::tool
