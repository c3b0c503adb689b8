/*
 * Parses a version text from its end towards its start: the build part is cut off at the first
 * `+`, then the pre-release part at the first `-`, and what remains must be three numbers between
 * two dots. A failure in one part makes the whole parse return nothing, so a returned version is
 * complete.
 */
#include "svc-file/src/semver.h"

#include <algorithm>
#include <charconv>

namespace orrelwick::svc_file {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits only, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // Above 18446744073709551615 from_chars reports out of range, and the text is refused rather
  // than wrapped.
  const auto parsed = std::from_chars(s.data(), s.data() + s.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers; numeric pre-release identifiers may not have leading zeros.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = s.find('.', pos);
    const std::string_view part = s.substr(pos, dot == std::string_view::npos ? s.npos : dot - pos);
    // An empty part comes from an empty text, a doubled dot or a trailing one, as in `rc.`.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
      return std::nullopt;
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    pos = dot + 1;
  }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  // The build part goes first because it may contain hyphens: in `1.0.0+a-b` a search for `-`
  // would otherwise cut inside it and take `b` for a pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(core.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = parse_identifiers(core.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    core = core.substr(0, dash);
  }
  const auto first = core.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = core.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_number(core.substr(0, first));
  auto minor = parse_number(core.substr(first + 1, second - first - 1));
  auto patch = parse_number(core.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace orrelwick::svc_file
