// Audit events: one structured event per action of consequence. emit_audit() writes an INFO
// event of an INFO family, emit_audit_failed() a WARN event of a WARN family; a family the
// operation does not know falls back to orrelwick.audit / orrelwick.audit_failed with the
// given name in `stream`. Neither fails; both may be called from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace orrelwick::toolkit {

// A field value with a display form: text, unsigned or signed integer, boolean.
class AuditValue {
 public:
  AuditValue(std::string_view text) : value_(std::string(text)) {}
  AuditValue(const char* text) : value_(std::string(text)) {}
  AuditValue(const std::string& text) : value_(text) {}
  AuditValue(bool flag) : value_(flag) {}
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool>) AuditValue(U number)
      : value_(static_cast<std::uint64_t>(number)) {}
  template <std::signed_integral S>
  AuditValue(S number) : value_(static_cast<std::int64_t>(number)) {}

  // Integers in decimal, booleans true/false, text as it is.
  std::string display() const;

 private:
  std::variant<std::string, std::uint64_t, std::int64_t, bool> value_;
};

struct AuditField {
  std::string_view name;
  AuditValue value;
};

using AuditFields = std::initializer_list<AuditField>;

void emit_audit(std::string_view family, std::string_view op, AuditFields fields);
void emit_audit_failed(std::string_view family, std::string_view op, AuditFields fields);

// Renders the field list into the one `fields` text (name=value pairs, quoted when the
// value holds Unicode whitespace).
std::string render_audit_fields(AuditFields fields);

// A text read from outside (a file, a peer) made safe for an audit field: control characters
// and the Unicode line separators become \u{hex} escapes, so the value can never end the
// line or forge one. Ordinary identifiers pass through unchanged.
std::string audit_safe_text(std::string_view text);

// The first four bytes of SHA-256 of the text as eight lowercase hex digits.
std::string hash8(std::string_view text);

}  // namespace orrelwick::toolkit
