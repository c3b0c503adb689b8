/*
 * Turns an action's name and field list into one LogEvent and passes it to log_event(). The fields
 * are first rendered to a single text; make_event() then picks the target and attaches that text
 * as Preformatted, so the sink prints it as it stands. The two emit functions differ in their
 * family table, fallback and level. No state is kept beyond the constant tables.
 */
#include "toolkit/src/audit_emit.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/log_event.h"
#include "toolkit/src/text.h"

namespace orrelwick::toolkit {

namespace {

// Each emit operation knows only its own half of the family table.
constexpr std::array<std::string_view, 11> kInfoFamilies = {
    "orrelwick.host_lifecycle",     "orrelwick.host_request",        "orrelwick.host_object",
    "orrelwick.bundle_lifecycle",   "orrelwick.hierarchy_mutation",  "orrelwick.search_mutation",
    "orrelwick.container_mutation", "orrelwick.attachment_mutation", "orrelwick.blob_mutation",
    "orrelwick.tag_mutation",       "orrelwick.host_search",
};
// Used by emit_audit_failed() alone. A plain name such as "orrelwick.host_search" is unknown here
// and goes out under the fallback target, so a new family needs an entry in the table of each
// operation that emits it.
constexpr std::array<std::string_view, 11> kWarnFamilies = {
    "orrelwick.host_lifecycle_failed",     "orrelwick.host_request_refused",
    "orrelwick.host_object_failed",        "orrelwick.bundle_lifecycle_failed",
    "orrelwick.hierarchy_mutation_failed", "orrelwick.search_mutation_failed",
    "orrelwick.container_mutation_failed", "orrelwick.attachment_mutation_failed",
    "orrelwick.blob_mutation_failed",      "orrelwick.tag_mutation_failed",
    "orrelwick.host_search_failed",
};
constexpr std::string_view kInfoFallback = "orrelwick.audit";
constexpr std::string_view kWarnFallback = "orrelwick.audit_failed";

template <std::size_t N>
bool known(const std::array<std::string_view, N>& families, std::string_view family) {
  return std::find(families.begin(), families.end(), family) != families.end();
}

// The order of the pushes is the order in the line: op, then stream if the family is unknown, then
// fields. An INFO event of family "x" with op "y" and n=3 reads: orrelwick.audit: op="y"
// stream="x" fields=n=3
LogEvent make_event(std::string_view family, bool is_known, std::string_view fallback, Level level,
                    std::string_view op, std::string rendered) {
  LogEvent event;
  event.level = level;
  event.fields.push_back(LogField{"op", std::string(op)});
  if (is_known) {
    event.target = std::string(family);
  } else {
    event.target = std::string(fallback);
    event.fields.push_back(LogField{"stream", std::string(family)});
  }
  event.fields.push_back(LogField{"fields", Preformatted{std::move(rendered)}});
  return event;
}

}  // namespace

std::string AuditValue::display() const {
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(std::uint64_t n) const { return fmt::format("{}", n); }
    std::string operator()(std::int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value_);
}

std::string render_audit_fields(AuditFields fields) {
  std::string out;
  bool first = true;
  for (const AuditField& field : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(field.name);
    out.push_back('=');
    const std::string value = field.value.display();
    // A value without whitespace goes in bare, even when it is empty or holds a quote. Otherwise
    // it is wrapped and its quotes get a backslash: say "hi" becomes "say \"hi\"".
    if (!contains_unicode_whitespace(value)) {
      out.append(value);
      continue;
    }
    out.push_back('"');
    for (char c : value) {
      if (c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

void emit_audit(std::string_view family, std::string_view op, AuditFields fields) {
  std::string rendered = render_audit_fields(fields);
  log_event(make_event(family, known(kInfoFamilies, family), kInfoFallback, Level::Info, op,
                       std::move(rendered)));
}

void emit_audit_failed(std::string_view family, std::string_view op, AuditFields fields) {
  std::string rendered = render_audit_fields(fields);
  log_event(make_event(family, known(kWarnFamilies, family), kWarnFallback, Level::Warn, op,
                       std::move(rendered)));
}

std::string hash8(std::string_view text) {
  const Sha256Digest digest = sha256(text);
  // Views the first four bytes of the digest in place; each byte gives two hex digits, hence
  // eight.
  return to_hex(std::span(digest.data(), 4));
}

std::string audit_safe_text(std::string_view text) {
  return debug_escape(text, EscapeSet::line_safe);
}

}  // namespace orrelwick::toolkit
