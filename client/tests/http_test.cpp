/*
 * Exercises the HTTP client code without a network: write_request, read_response and exchange run
 * over MemoryChannel, which keeps what was sent in a string and plays back a prepared answer in
 * pieces. A typical test sets up a channel, makes a call and checks the recorded bytes, the parsed
 * response or the kind of error. The last two tests leave the channel aside and fix the text form
 * of a fingerprint and the layout of the signature header.
 */
#include "client/src/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/src/pinned_tls.h"
#include "client/src/signer.h"

namespace orrelwick::client {
namespace {

// A channel over two strings: what is written, and what is read back in pieces of at
// most `piece` bytes (so that heads and bodies arrive split at awkward places).
class MemoryChannel final : public ByteChannel {
 public:
  explicit MemoryChannel(std::string incoming, std::size_t piece = 7)
      : incoming_(std::move(incoming)), piece_(piece) {}

  Result<void, ClientError> write_all(std::span<const std::uint8_t> bytes) override {
    // The limit counts bytes over the channel's lifetime. A write that would cross it is refused
    // whole and nothing of it reaches `written`: with a limit of 10, a first write of 11 bytes
    // leaves it empty.
    if (fail_writes_after_ && written.size() + bytes.size() > *fail_writes_after_) {
      return unexpected(ClientError{ClientError::Kind::io, "broken pipe"});
    }
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  Result<std::size_t, ClientError> read_some(std::span<std::uint8_t> out) override {
    // Takes the smallest of the caller's buffer, the piece size and the bytes left. Once the text
    // is used up this gives 0, which stands for the end of the stream.
    const std::size_t n = std::min({out.size(), piece_, incoming_.size() - offset_});
    std::copy_n(incoming_.data() + offset_, n, out.data());
    offset_ += n;
    return n;
  }
  std::string authority() const override { return "127.0.0.1:7345"; }

  std::string written;
  std::optional<std::size_t> fail_writes_after_;

 private:
  std::string incoming_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

TEST(HttpWriteTest, HeadCarriesHostHeadersLengthAndClose) {
  MemoryChannel channel("");
  HttpRequest post;
  post.method = "POST";
  post.path = "/notebook/open";
  post.headers.push_back({"Authorization", "sig"});
  post.body = std::string(R"({"a":1})");
  ASSERT_TRUE(write_request(channel, post).has_value());
  EXPECT_EQ(channel.written,
            "POST /notebook/open HTTP/1.1\r\nHost: 127.0.0.1:7345\r\nAuthorization: sig\r\n"
            "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");

  // A declared length longer than the body sends the body as it is (a cut-short upload).
  MemoryChannel cut("");
  post.content_length = 100;
  ASSERT_TRUE(write_request(cut, post).has_value());
  EXPECT_NE(cut.written.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_TRUE(cut.written.ends_with("\r\n\r\n{\"a\":1}"));
}

TEST(HttpWriteTest, FileBodyIsStreamed) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("orrelwick-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "object";
  std::string content(200'000, '\0');
  // Because 7 is odd, the products run through all 256 byte values in each stretch of 256 bytes,
  // so NUL, CR and LF are part of the content and must pass unchanged.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before write_request opens it.
  std::ofstream(file, std::ios::binary) << content;

  MemoryChannel channel("");
  HttpRequest put;
  put.method = "POST";
  put.path = "/backup/object/put/k";
  put.body = FileBody{file};
  ASSERT_TRUE(write_request(channel, put).has_value());
  const std::string head =
      "POST /backup/object/put/k HTTP/1.1\r\nHost: 127.0.0.1:7345\r\n"
      "Content-Length: 200000\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(channel.written, head + content);

  put.body = FileBody{dir / "missing"};
  auto missing = write_request(channel, put);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ClientError::Kind::file);
  std::filesystem::remove_all(dir);
}

TEST(HttpReadTest, ResponsesToMemoryAndToASink) {
  const std::string wire =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\n{\"error\":1}trailing bytes are ignored";
  MemoryChannel to_memory(wire);
  auto response = read_response(to_memory);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->reason, "Unauthorized");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response->body, R"({"error":1})");

  // Pieces of 3 bytes make the 11-byte body arrive in several parts, which the sink joins. With a
  // sink the response's own body stays empty and body_bytes holds the count.
  MemoryChannel to_sink(wire, 3);
  std::string sunk;
  const BodySink sink = [&](std::span<const std::uint8_t> bytes) -> Result<void, std::string> {
    sunk.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  auto streamed = read_response(to_sink, &sink);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(sunk, R"({"error":1})");
  EXPECT_TRUE(streamed->body.empty());
  EXPECT_EQ(streamed->body_bytes, 11u);

  // Without a Content-Length the body runs to the end of the stream.
  MemoryChannel open_ended("HTTP/1.0 200 OK\r\n\r\nabc");
  auto until_close = read_response(open_ended);
  ASSERT_TRUE(until_close.has_value());
  EXPECT_EQ(until_close->body, "abc");
}

TEST(HttpReadTest, AResponseIsReusableOnlyWhenKeptAliveAndWhole) {
  struct Case {
    const char* name;
    std::string wire;
    bool reusable;
  };
  // Reuse needs an explicit keep-alive, whatever its letter case, a known length and nothing left
  // over. HTTP/1.1 without a Connection header is not enough here.
  const Case cases[] = {
      {"keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Keep-Alive\r\n\r\n{}",
       true},
      {"close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", false},
      {"no connection header", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false},
      {"no length", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n{}", false},
      {"bytes past the body",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}HTTP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 4096 allow the whole wire text to arrive in one read, so in the last case the
    // surplus HTTP can already be in hand when the body ends.
    MemoryChannel channel(c.wire, 4096);
    auto response = read_response(channel);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->reusable, c.reusable);
  }
}

struct BadResponse {
  const char* name;
  std::string wire;
};

TEST(HttpReadTest, BrokenResponsesAreProtocolErrors) {
  // Two ways of ending early are covered: a stream that stops inside the head and one that stops
  // after 3 of 10 body bytes. The SSH line and the 2x0 status come with a complete head, so it is
  // their first line that must be refused.
  const BadResponse cases[] = {
      {"nothing", ""},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(70'000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryChannel channel(c.wire, 4096);
    auto response = read_response(channel);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ClientError::Kind::protocol) << response.error().message;
  }
}

TEST(HttpExchangeTest, AnswerAfterAFailedWriteIsStillRead) {
  // The host refuses an upload early and closes; the rest of the body cannot be written.
  MemoryChannel channel("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}");
  // The head alone is longer than 10 bytes, so sending the request fails with an io error, yet
  // exchange has to return the 401 and not that error.
  channel.fail_writes_after_ = 10;
  HttpRequest put;
  put.method = "POST";
  put.path = "/backup/object/put/k";
  put.body = std::string(1000, 'x');
  auto response = exchange(channel, put);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 401);
}

TEST(FingerprintTest, TextFormsRoundTrip) {
  Fingerprint fp{};
  // The values run from F0 to FF and, from index 16 on, from 00 to 0F, because the cast drops the
  // carry. The small ones check that a leading zero is written.
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(0xF0 + i);
  const std::string text = fingerprint_text(fp);
  // There are 64 hex digits in 16 groups of 4 with 15 dashes between them: 64 + 15 = 79.
  ASSERT_EQ(text.size(), 79u);
  EXPECT_EQ(text.substr(0, 15), "f0f1-f2f3-f4f5-");
  EXPECT_EQ(parse_fingerprint(text), fp);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_fingerprint(upper), fp);
  std::string plain;
  for (char c : text) {
    if (c != '-') plain.push_back(c);
  }
  EXPECT_EQ(parse_fingerprint(plain), fp);
  EXPECT_FALSE(parse_fingerprint(text.substr(1)).has_value());
  std::string misplaced = text;
  // Swaps the first dash with the digit after it, giving f0f1f-2f3. The digits are still right, so
  // the refusal is about where the dash stands.
  std::swap(misplaced[4], misplaced[5]);
  EXPECT_FALSE(parse_fingerprint(misplaced).has_value());
}

TEST(SignerTest, HeaderLayout) {
  const RequestSigner signer(std::vector<std::uint8_t>(32, 0));
  const BodyDigest digest = body_digest(std::string_view());
  const std::string with = signer.sign_at("GET", "/health", -7, "abcd", digest);
  EXPECT_TRUE(with.starts_with(
      "Orrelwick1-HMAC-SHA256 ts=-7, nonce=abcd, "
      "body=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855, sig="));
  // 128 is 64 hex digits for the body digest and 64 for the signature; the literal stands for the
  // rest of the header.
  EXPECT_EQ(with.size(),
            std::string_view("Orrelwick1-HMAC-SHA256 ts=-7, nonce=abcd, body=, sig=").size() + 128);
  const std::string without = signer.sign_at("GET", "/health", -7, "abcd", digest, DeclareBody::no);
  EXPECT_EQ(without.find("body="), std::string::npos);
  // The signature does not depend on whether the digest is declared.
  EXPECT_EQ(with.substr(with.size() - 64), without.substr(without.size() - 64));

  auto nonce = random_nonce();
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(nonce->size(), 32u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*nonce, *random_nonce());
}

}  // namespace
}  // namespace orrelwick::client
