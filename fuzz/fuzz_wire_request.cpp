// The request reader of the wire layer, fed one connection's bytes from memory. The first
// byte picks the piece size the stream hands out (to cross the 8192-byte buffer at every
// offset) and whether the request is an object upload that passes the early signature
// check, so that the spool path is reached; the second places a read error (its low seven
// bits) and may pad the input with 70,000 bytes (its high bit), so that bodies cross the
// 64 KiB pieces. For an upload, the next line is the key and the rest follows the
// harness's signed head.
// Properties: a spooled body has the declared length on disk and is gone once the request
// is; every answer writes a well-formed head.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "apps/host-http/src/auth.h"
#include "apps/host-http/src/host_state.h"
#include "apps/host-http/src/wire.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_host.h"
#include "test-support/src/memory_stream.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace {

using namespace orrelwick;
using host::ReadOutcome;

constexpr std::int64_t kNow = 1'700'000'000;
using fuzz::fuzz_host_state;
const std::vector<std::uint8_t>& kKey = fuzz::kFuzzKey;

// A directory of this run's own under the temporary directory (TMPDIR), emptied again by
// every request that spooled into it.
const std::filesystem::path& spool_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-spool-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(spool_dir(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// A head for an upload of `key` that the early check accepts.
std::string signed_upload_head(std::string_view key) {
  const std::string path = fmt::format("{}{}", host::kObjectPutPrefix, key);
  const auto declared = toolkit::sha256(std::string_view());
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const auto sig =
      toolkit::hmac_sha256(kKey, host::canonical_string("POST", path, kNow, nonce, declared));
  return fmt::format("POST {} HTTP/1.1\r\nAuthorization: {} ts={}, nonce={}, body={}, sig={}\r\n",
                     path, host::kAuthScheme, kNow, nonce, toolkit::to_hex(declared),
                     toolkit::to_hex(sig));
}

void check_head(const std::string& output) {
  FUZZ_CHECK(output.starts_with("HTTP/1.1 "));
  FUZZ_CHECK(output.find("\r\nConnection: close\r\n\r\n") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t fault = data[1];
  std::string_view rest = orrelwick::fuzz::as_text(data + 2, size - 2);

  std::string input;
  if (mode & 1) {
    std::size_t feed = rest.find('\n');
    std::string key;
    for (char c : rest.substr(0, feed)) {
      if (c != ' ' && c != '\r' && c != '?') key += c;
    }
    input = signed_upload_head(key);
    input += feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  } else {
    input = std::string(rest);
  }

  if (fault & 0x80) input.append(70'000, 'x');

  const std::size_t piece = (mode >> 1) == 0 ? SIZE_MAX : (mode >> 1);
  test_support::MemoryStream stream(input, piece);
  if ((fault & 0x7f) != 0) {
    stream.fail_reads_at(input.size() * (fault & 0x7f) / 128, toolkit::OsError::from_code(104));
  }
  host::WireReader reader(stream);
  auto outcome = host::read_request(reader, fuzz_host_state(), kNow, host::parse_peer("127.0.0.1"),
                                    spool_dir());

  test_support::MemoryStream answer("");
  if (!outcome) {
    const auto& error = outcome.error();
    FUZZ_CHECK(!error.message.empty());
    (void)host::write_response(
        answer, host::json_error(host::wire_error_status(error.kind), error.message));
    check_head(answer.output());
    return 0;
  }
  if (auto* response = std::get_if<host::Response>(&*outcome)) {
    FUZZ_CHECK(response->status == 401);
    (void)host::write_response(answer, *response);
    check_head(answer.output());
    return 0;
  }
  auto& request = std::get<host::Request>(*outcome);
  FUZZ_CHECK(request.path.find('?') == std::string::npos);
  if (auto* spooled = std::get_if<host::SpooledBody>(&request.body)) {
    FUZZ_CHECK(request.path.starts_with(host::kObjectPutPrefix));
    const std::filesystem::path path = spooled->path();  // empty for an unnamed file
    struct stat st {};
    FUZZ_CHECK(::fstat(spooled->fd(), &st) == 0);
    FUZZ_CHECK(static_cast<std::uint64_t>(st.st_size) == spooled->length());
    auto reopened = spooled->reopen();
    FUZZ_CHECK(reopened.has_value());
    request.body = std::string();
    FUZZ_CHECK(path.empty() || ::access(path.c_str(), F_OK) != 0);
  } else {
    FUZZ_CHECK(std::get<std::string>(request.body).size() <= host::kMaxBodyBytes);
  }
  return 0;
}
