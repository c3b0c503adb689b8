// Semantic Versioning 2.0.0 version texts: MAJOR.MINOR.PATCH, an optional pre-release part
// after "-" and an optional build part after "+". Numbers have no leading zeros and fit 64
// bits; identifiers are non-empty runs of ASCII letters, digits and hyphens, and numeric
// pre-release identifiers have no leading zeros either. Nothing else (no "v", no spaces).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrelwick::svc_file {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
  bool operator==(const SemanticVersion&) const = default;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace orrelwick::svc_file
