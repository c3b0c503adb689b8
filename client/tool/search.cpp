/*
 * Sends a search to the host and prints either its JSON answer or a table. For the table, the
 * answer's shape is checked first, then names are fetched for the hits, and only then is the text
 * laid out, so a request that fails on the way leaves nothing half printed. Text from the host
 * passes through a filter for control characters before it enters a column, and widths are counted
 * in characters, not bytes.
 */
#include "client/tool/search.h"

#include <algorithm>
#include <vector>

namespace orrelwick::client::tool {

namespace {

constexpr char kOpenMark = '\x02';
constexpr char kCloseMark = '\x03';
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kNormal = "\x1b[22m";
constexpr std::size_t kMaxNameChars = 30;

// UTF-8 bytes of the form 10xxxxxx continue a character. Counting the others counts code points:
// "é" is two bytes and one character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// The text with every control character (C0, DEL, C1) as a space, so that nothing stored in
// a note can move the cursor or change the terminal; the match markers become bold or
// nothing.
std::string printable(std::string_view text, bool styled) {
  std::string out;
  bool bold = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == kOpenMark || c == kCloseMark) {
      const bool open = c == kOpenMark;
      // A sequence is written only when the state changes, so a repeated opening mark adds
      // nothing. Unstyled, the marks simply vanish.
      if (styled && open != bold) out += open ? kBold : kNormal;
      bold = open;
    } else if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls are two bytes in UTF-8, C2 80 to C2 9F, and become one space together. C2 A0
      // and above are ordinary characters and pass.
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  // A snippet may end inside a match; without this the bold would run on into the following rows.
  if (styled && bold) out += kNormal;
  return out;
}

std::string padded(std::string text, std::size_t width) {
  // Padding by bytes would misalign rows with accented letters. Text already wide enough is
  // returned whole.
  const std::size_t chars = char_count(text);
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// At most `limit` characters, the last one an ellipsis when cut.
std::string shortened(std::string_view text, std::size_t limit) {
  if (char_count(text) <= limit) return std::string(text);
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    // Stops at the first byte of character number `limit`, leaving its place to the ellipsis and
    // never splitting a character. With a limit of 3, "abcd" stops at end = 2 and gives "ab…".
    if (!is_continuation(text[end]) && ++chars == limit) break;
    ++end;
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string text_member(const nlohmann::json& object, std::string_view name) {
  // A missing member and one that is not a string both read as empty, so callers need no type
  // checks of their own.
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Failure broken_answer(std::string_view where, std::string_view what) {
  return Failure{ExitCode::unreachable, "the host at " + std::string(where) +
                                            " answered the search with " + std::string(what)};
}

}  // namespace

std::string name_id_of(const nlohmann::json& hit) {
  return text_member(hit, "source_kind") == "node" ? text_member(hit, "source_id")
                                                   : text_member(hit, "scope");
}

// Expects `hits` to be present and to be an array of objects; run_search checks this before
// calling.
std::string search_table(const nlohmann::json& answer,
                         const std::map<std::string, std::string>& names, bool styled) {
  const auto& hits = answer["hits"];
  if (hits.empty()) return "no hits\n";
  struct Row {
    std::string kind, name, snippet;
  };
  std::vector<Row> rows;
  // Both start at 4, the length of the headings KIND and NAME.
  std::size_t kind_width = 4, name_width = 4;
  for (const auto& hit : hits) {
    const std::string id = name_id_of(hit);
    const auto named = names.find(id);
    // Only the snippet may carry bold sequences. It is the last column and is never padded, so
    // their bytes cannot upset the widths. Names are filtered before they are cut, so the limit
    // applies to what is shown. A hit without a fetched name shows its id.
    Row row{printable(text_member(hit, "source_kind"), false),
            shortened(printable(named != names.end() ? named->second : id, false), kMaxNameChars),
            printable(text_member(hit, "snippet"), styled)};
    kind_width = std::max(kind_width, char_count(row.kind));
    name_width = std::max(name_width, char_count(row.name));
    rows.push_back(std::move(row));
  }
  std::string out = padded("KIND", kind_width) + "  " + padded("NAME", name_width) + "  TEXT\n";
  for (auto& row : rows) {
    out += padded(std::move(row.kind), kind_width) + "  " +
           padded(std::move(row.name), name_width) + "  " + row.snippet + "\n";
  }
  return out;
}

Outcome run_search(HostClient& client, std::string_view where, const SearchArgs& args,
                   const Io& io) {
  nlohmann::json body{{"query", args.query}};
  if (args.scope) body["scope"] = *args.scope;
  if (args.limit) body["limit"] = *args.limit;
  auto response = client.post("/search/query", toolkit::dump_json_lossy(body));
  if (!response) return unexpected(failure_from_client_error(response.error(), where));
  if (response->status < 200 || response->status > 299)
    return unexpected(failure_from_answer(response->status, response->reason, response->body));
  // The JSON form leaves here, before the shape checks and without any name requests.
  if (args.json) return print_json_answer(response->body, false, io, where);

  // A body that does not parse becomes a null value, which the next test rejects together with
  // answers of the wrong shape.
  auto answer = toolkit::parse_json(response->body).value_or(nlohmann::json());
  if (!answer.is_object() || !answer.contains("hits") || !answer["hits"].is_array()) {
    return unexpected(broken_answer(where, "a body that is not a search answer"));
  }
  for (const auto& hit : answer["hits"]) {
    if (!hit.is_object()) return unexpected(broken_answer(where, "a hit that is not an object"));
  }

  std::map<std::string, std::string> names;
  for (const auto& hit : answer["hits"]) {
    const std::string id = name_id_of(hit);
    // Once an id has a name, further hits with it need no request: three hits on one named page
    // ask once.
    if (id.empty() || names.contains(id)) continue;
    auto node = client.post("/hierarchy/get-node",
                            toolkit::dump_json_lossy(nlohmann::json{{"node_id", id}}));
    // A failed connection ends the command, whereas an answer other than 200 only leaves the hit
    // without a name.
    if (!node) return unexpected(failure_from_client_error(node.error(), where));
    auto parsed = toolkit::parse_json(node->body).value_or(nlohmann::json());
    // A node deleted since it was indexed keeps its id as its name.
    if (node->status == 200 && parsed.is_object()) names[id] = text_member(parsed, "name");
  }

  if (auto written = write_out(io.out, search_table(answer, names, io.out_styled)); !written)
    return written;
  // Remarks go to the error stream, so redirected output holds the table alone.
  std::string notes;
  if (answer.value("indexing", false))
    notes += "the notebook is still being indexed: some hits may be missing\n";
  if (answer.contains("next") && answer["next"].is_string())
    notes += "more hits follow: raise --limit (at most 100) to see them\n";
  if (!notes.empty()) return write_out(io.err, notes, "standard error");
  return {};
}

}  // namespace orrelwick::client::tool
