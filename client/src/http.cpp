/*
 * Writes one HTTP/1.1 request to a ByteChannel and reads back one response, with its body gathered
 * in memory or handed to a sink. exchange runs write_request and then read_response, and looks for
 * an early answer when writing fails. read_response collects bytes until the head is complete,
 * then lets the headers decide how the body ends: by chunks, by Content-Length or by the close of
 * the connection. In each case the body passes through one deliver function, which counts it. The
 * reusable flag tells the caller whether the channel may carry another request.
 */
#include "client/src/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "toolkit/src/fs.h"
#include "toolkit/src/os_error.h"

namespace orrelwick::client {

namespace {

using Kind = ClientError::Kind;

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ClientError protocol_error(std::string message) {
  return ClientError{Kind::protocol, std::move(message)};
}

ClientError file_error(const std::filesystem::path& path, const toolkit::OsError& error) {
  return ClientError{Kind::file, "could not read " + path.string() + ": " + error.display()};
}

// Sends exactly length bytes or fails, because the head has already announced the body. Bytes the
// file gained since it was measured are left out; a file that shrank ends in an error saying how
// far it got.
Result<void, ClientError> send_file(ByteChannel& channel, const std::filesystem::path& path,
                                    std::uint64_t length) {
  auto fd = toolkit::open_fd(path, O_RDONLY);
  if (!fd) return unexpected(file_error(path, fd.error()));
  std::vector<std::uint8_t> piece(kBodyPiece);
  std::uint64_t sent = 0;
  while (sent < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - sent));
    const ssize_t got = ::read(fd->get(), piece.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(file_error(path, toolkit::OsError::last()));
    }
    if (got == 0) {
      return unexpected(ClientError{Kind::file, path.string() + " ended after " +
                                                    std::to_string(sent) + " of " +
                                                    std::to_string(length) + " bytes"});
    }
    auto written = channel.write_all(std::span(piece.data(), static_cast<std::size_t>(got)));
    if (!written) return unexpected(written.error());
    sent += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Decodes a chunked body (RFC 9112 section 7.1): size lines in hexadecimal, chunk
// extensions and trailer fields ignored. A body that ends before its last, empty chunk was
// cut short.
template <typename Deliver>
Result<void, ClientError> read_chunked(ByteChannel& channel, std::string pending,
                                       Deliver& deliver) {
  std::vector<std::uint8_t> piece(kBodyPiece);
  // Marks the first unread byte of pending. fill may erase the consumed bytes and set this back to
  // 0, so positions in pending must be worked out again after it runs.
  std::size_t at = 0;
  // Makes at least `want` unread bytes available; false at the end of the stream.
  auto fill = [&](std::size_t want) -> Result<bool, ClientError> {
    while (pending.size() - at < want) {
      // Consumed bytes are erased in bulk, once more than kBodyPiece of them have gathered,
      // because erasing shifts the unread rest each time.
      if (at > kBodyPiece) {
        pending.erase(0, at);
        at = 0;
      }
      auto got = channel.read_some(piece);
      if (!got) return unexpected(got.error());
      if (*got == 0) return false;
      pending.append(reinterpret_cast<const char*>(piece.data()), *got);
    }
    return true;
  };
  // Takes the text up to the next CR LF and moves past both bytes. An empty optional means that
  // the stream ended first; an empty string is a blank line.
  auto line = [&]() -> Result<std::optional<std::string>, ClientError> {
    for (;;) {
      const std::size_t end = pending.find("\r\n", at);
      if (end != std::string::npos) {
        std::string text = pending.substr(at, end - at);
        at = end + 2;
        return std::optional<std::string>(std::move(text));
      }
      // Without this limit, a host that sends no CR LF would make pending grow without bound.
      if (pending.size() - at > kMaxResponseHead)
        return unexpected(protocol_error("a chunk size line is too long"));
      // Asking for one byte more than is unread forces a read. The search then starts again from
      // at, and so finds a CR LF split between two reads.
      auto more = fill(pending.size() - at + 1);
      if (!more) return unexpected(more.error());
      if (!*more) return std::optional<std::string>{};
    }
  };
  const auto cut_short = [] {
    return protocol_error("the response ended inside its chunked body");
  };
  for (;;) {
    auto size_line = line();
    if (!size_line) return unexpected(size_line.error());
    if (!*size_line) return unexpected(cut_short());
    // A line such as 1a;name=value leaves the digits 1a, a chunk of 26 bytes.
    const std::string_view digits =
        trim(std::string_view(**size_line).substr(0, std::string_view(**size_line).find(';')));
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    // from_chars takes no 0x prefix: for 0x10 it stops at the x, short of the end, and the line is
    // refused. A size that overflows 64 bits is refused too.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
      return unexpected(protocol_error("not a chunk size line: " + **size_line));
    if (size == 0) {
      for (;;) {  // trailer fields up to the empty line
        auto trailer = line();
        if (!trailer) return unexpected(trailer.error());
        if (!*trailer) return unexpected(cut_short());
        if ((*trailer)->empty()) return {};
      }
    }
    // Passes on what has arrived instead of waiting for the whole chunk, so pending need not hold
    // a large one. With 100 bytes left and 30 unread, 30 are delivered and fill fetches more for
    // the other 70.
    std::uint64_t left = size;
    while (left > 0) {
      if (pending.size() == at) {
        auto more = fill(1);
        if (!more) return unexpected(more.error());
        if (!*more) return unexpected(cut_short());
      }
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, pending.size() - at));
      auto taken = deliver(bytes_of(std::string_view(pending).substr(at, take)));
      if (!taken) return unexpected(taken.error());
      at += take;
      left -= take;
    }
    // The chunk size does not count the CR LF after the data. Checking it here catches a wrong
    // size before leftover data is read as the next size line.
    auto more = fill(2);
    if (!more) return unexpected(more.error());
    if (!*more) return unexpected(cut_short());
    if (pending.compare(at, 2, "\r\n") != 0)
      return unexpected(protocol_error("a chunk does not end with CR LF"));
    at += 2;
  }
}

}  // namespace

// The first header of that name wins. The view points into this response and must not outlive it
// or a change to its headers.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// A content_length in the request replaces the measured length in the head, but the body sent is
// the smaller of the two: a 10-byte body announced as 4 sends 4 bytes, and announced as 20 sends
// 10.
Result<void, ClientError> write_request(ByteChannel& channel, const HttpRequest& request) {
  std::uint64_t body_length = 0;
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    body_length = text->size();
  } else {
    const auto& file = std::get<FileBody>(request.body);
    std::error_code ec;
    // Measured before the head is written, so a missing file fails before a byte is sent.
    body_length = std::filesystem::file_size(file.path, ec);
    if (ec) {
      return unexpected(
          ClientError{Kind::file, "could not read " + file.path.string() + ": " + ec.message()});
    }
  }
  const std::uint64_t announced = request.content_length.value_or(body_length);

  std::string head = request.method + " " + request.path + " HTTP/1.1\r\n";
  head.append("Host: ").append(channel.authority()).append("\r\n");
  for (const auto& h : request.headers)
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  // Left out just for a GET with no body and no explicit length; an empty POST still announces 0.
  if (announced != 0 || request.method != "GET" || request.content_length) {
    head.append("Content-Length: ").append(std::to_string(announced)).append("\r\n");
  }
  head.append(request.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");

  // A short body is sent whole with its head: one write, one TLS record on small requests.
  const std::uint64_t to_send = std::min(announced, body_length);
  if (const auto* text = std::get_if<std::string>(&request.body)) {
    head.append(*text, 0, static_cast<std::size_t>(to_send));
    return channel.write_all(bytes_of(head));
  }
  auto sent = channel.write_all(bytes_of(head));
  if (!sent) return sent;
  return send_file(channel, std::get<FileBody>(request.body).path, to_send);
}

Result<HttpResponse, ClientError> read_response(ByteChannel& channel, const BodySink* sink) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  std::vector<std::uint8_t> piece(kBodyPiece);
  while (head_end == std::string::npos) {
    // Tested before each read, so buffer can pass the limit by up to one piece before it is
    // refused.
    if (buffer.size() > kMaxResponseHead) {
      return unexpected(protocol_error("the response head is larger than " +
                                       std::to_string(kMaxResponseHead) + " bytes"));
    }
    auto got = channel.read_some(piece);
    if (!got) return unexpected(got.error());
    if (*got == 0) {
      return unexpected(protocol_error(
          buffer.empty() ? "the host closed the connection without a response"
                         : "the host closed the connection inside the response head"));
    }
    // The blank line may straddle two reads, so the search backs up three bytes: if 100 bytes end
    // in CR LF CR and a LF comes next, it starts at 97 and matches there.
    const std::size_t scan_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer.append(reinterpret_cast<const char*>(piece.data()), *got);
    head_end = buffer.find("\r\n\r\n", scan_from);
  }

  HttpResponse response;
  // This and the views cut from it point into buffer, which must stay unchanged until the headers
  // are copied out.
  std::string_view head(buffer.data(), head_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return unexpected(protocol_error("not an HTTP/1.x status line: " + std::string(status_line)));
  }
  // In the example above the code fills offsets 9 to 11, a space is due at 12 and the reason
  // starts at 13. A line of 12 characters has no reason.
  const std::string_view code = status_line.substr(9, 3);
  unsigned status = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc{} || end != code.data() + code.size() ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return unexpected(protocol_error("not an HTTP/1.x status line: " + std::string(status_line)));
  }
  response.status = static_cast<std::uint16_t>(status);
  response.reason = std::string(status_line.size() > 13 ? status_line.substr(13) : "");

  std::optional<std::uint64_t> content_length;
  bool keep_alive = false;
  bool chunked = false;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);
    rest = next == std::string_view::npos ? "" : rest.substr(next + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return unexpected(protocol_error("not a header line: " + std::string(line)));
    }
    HttpHeader h{std::string(trim(line.substr(0, colon))),
                 std::string(trim(line.substr(colon + 1)))};
    if (iequals(h.name, "content-length")) {
      std::uint64_t length = 0;
      const auto [lend, lec] =
          std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
      if (lec != std::errc{} || lend != h.value.data() + h.value.size()) {
        return unexpected(protocol_error("the Content-Length is not a number: " + h.value));
      }
      content_length = length;
    } else if (iequals(h.name, "connection")) {
      // The entire value is compared, so a list of several options leaves the connection unused
      // for further requests.
      keep_alive = iequals(h.value, "keep-alive");
    }
    if (iequals(h.name, "transfer-encoding")) chunked = iequals(trim(h.value), "chunked");
    response.headers.push_back(std::move(h));
  }

  // Whatever came after the head is the start of the body. Bytes past the announced
  // length are dropped, and then the connection cannot carry another request.
  bool surplus = false;
  auto deliver = [&](std::span<const std::uint8_t> bytes) -> Result<void, ClientError> {
    if (content_length) {
      // The cut below keeps body_bytes within the announced length, so this cannot wrap. With 5
      // announced, 3 delivered and 4 arriving, room is 2: two bytes pass and surplus is set.
      const std::uint64_t room = *content_length - response.body_bytes;
      if (bytes.size() > room) {
        bytes = bytes.first(static_cast<std::size_t>(room));
        surplus = true;
      }
    }
    response.body_bytes += bytes.size();
    if (sink == nullptr) {
      response.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    }
    auto taken = (*sink)(bytes);
    // Reported as a file error, the kind on which HostClient::send does not resend.
    if (!taken) return unexpected(ClientError{Kind::file, taken.error()});
    return {};
  };
  if (chunked) {
    // The chunks delimit the body; a Content-Length beside them means nothing.
    content_length.reset();
    auto decoded = read_chunked(channel, buffer.substr(head_end + 4), deliver);
    if (!decoded) return unexpected(decoded.error());
    return response;
  }
  // Runs even when nothing followed the head, so a sink may be called with an empty span.
  auto first = deliver(bytes_of(std::string_view(buffer).substr(head_end + 4)));
  if (!first) return unexpected(first.error());
  // Without a Content-Length the body runs until the host closes. With one, an earlier close is an
  // error, and a length of 0 reads nothing more.
  while (!content_length || response.body_bytes < *content_length) {
    auto got = channel.read_some(piece);
    if (!got) return unexpected(got.error());
    if (*got == 0) {
      if (!content_length) break;
      return unexpected(protocol_error("the response ended after " +
                                       std::to_string(response.body_bytes) + " of " +
                                       std::to_string(*content_length) + " body bytes"));
    }
    auto taken = deliver(std::span(piece.data(), *got));
    if (!taken) return unexpected(taken.error());
  }
  // Without a known length the close itself ended the body, and after surplus bytes the start of a
  // next response could not be told.
  response.reusable = keep_alive && content_length && !surplus;
  return response;
}

Result<HttpResponse, ClientError> exchange(ByteChannel& channel, const HttpRequest& request,
                                           const BodySink* sink) {
  auto sent = write_request(channel, request);
  if (!sent) {
    // A host may answer before it has read the whole body (a refused upload) and close;
    // its answer then says more than the failed write does.
    if (sent.error().kind == Kind::io) {
      // If this read fails as well, the caller gets the write error. A file error skips the
      // attempt: the request broke off on this side, so the host may still be waiting for the
      // rest.
      auto answered = read_response(channel, sink);
      if (answered) {
        answered->reusable = false;  // the host holds an unread rest of the request
        return answered;
      }
    }
    return unexpected(sent.error());
  }
  return read_response(channel, sink);
}

}  // namespace orrelwick::client
