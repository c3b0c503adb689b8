/*
 * Turns service and lifecycle error values into text: a kind's name, a display message filled in
 * from its template, and a debug form with its fields spelled out. A kind passes its fields to
 * fields_of, which renders each one both ways before the template or the debug layout picks a
 * form. The std::visit calls and the expanded kind list choose the concrete kind, so the shared
 * templates need only its kShape, kName, kDisplay and for_each_field.
 */
#include "svc-file/src/errors.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <ostream>
#include <vector>

namespace orrelwick::svc_file {

std::string_view registry_fault_name(RegistryFault fault) {
  switch (fault) {
    case RegistryFault::Malformed:
      return "Malformed";
    case RegistryFault::FutureSchema:
      return "FutureSchema";
    case RegistryFault::Io:
      return "Io";
  }
  return "Io";  // not reached: every enumerator is listed above
}

namespace {

// A field rendered both ways; the display template picks one with {name} or {name:?}.
struct RenderedField {
  std::string display;
  std::string debug;
};

}  // namespace
}  // namespace orrelwick::svc_file

// A specialisation of fmt::formatter can't be declared inside orrelwick::svc_file, so that
// namespace is closed above and reopened below. It has to come before display_of formats a
// RenderedField.
template <>
struct fmt::formatter<orrelwick::svc_file::RenderedField> {
  bool debug = false;

  constexpr auto parse(format_parse_context& ctx) {
    // For {name:?} the context starts at the '?', which is consumed. Any other specifier is left
    // in place, and fmt rejects it because it expects the closing brace there.
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    return it;
  }

  template <class Context>
  auto format(const orrelwick::svc_file::RenderedField& field, Context& ctx) const {
    const std::string& text = debug ? field.debug : field.display;
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

namespace orrelwick::svc_file {
namespace {

RenderedField render(const std::string& text) { return {text, toolkit::debug_quote(text)}; }
RenderedField render(const toolkit::OsError& error) { return {error.display(), error.debug()}; }
RenderedField render(RegistryFault fault) {
  std::string name(registry_fault_name(fault));
  return {name, name};
}
template <class N>
requires std::is_integral_v<N> RenderedField render(N number) {
  std::string digits = fmt::format("{}", number);
  return {digits, digits};
}
// An optional 7 displays as 7 but debugs as Some(7); an empty one is None in both. The overloads
// for strings and integers must stay above this one, since argument-dependent lookup wouldn't find
// them in this namespace.
template <class T>
RenderedField render(const std::optional<T>& value) {
  if (!value) return {"None", "None"};
  RenderedField inner = render(*value);
  return {std::move(inner.display), fmt::format("Some({})", inner.debug)};
}

struct NamedField {
  const char* name;
  RenderedField value;
};

template <class K>
std::vector<NamedField> fields_of(const K& kind) {
  std::vector<NamedField> out;
  kind.for_each_field([&out](const char* name, const auto& value) {
    out.push_back(NamedField{name, render(value)});
  });
  return out;
}

template <class K>
std::string display_of(const K& kind) {
  if constexpr (K::kShape == ErrorShape::Unit) {
    // Returned without passing through fmt, so braces in a Unit text stay as written.
    return std::string(K::kDisplay);
  } else {
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    for (auto& field : fields_of(kind)) {
      if constexpr (K::kShape == ErrorShape::Tuple) {
        args.push_back(std::move(field.value));
      } else {
        // The store keeps its own copy of the value, so the arguments outlive the temporary vector
        // this loop walks.
        args.push_back(fmt::arg(field.name, std::move(field.value)));
      }
    }
    // The template is parsed at run time: a placeholder that matches no field throws
    // fmt::format_error instead of failing the build.
    return fmt::vformat(fmt::string_view(K::kDisplay.data(), K::kDisplay.size()), args);
  }
}

// A Named kind with fields a = 7 and b empty gives its name followed by { a: 7, b: None }; a Unit
// kind gives the name alone.
template <class K>
std::string debug_of(const K& kind) {
  std::string out(K::kName);
  if constexpr (K::kShape == ErrorShape::Tuple) {
    for (const auto& field : fields_of(kind)) out += fmt::format("({})", field.value.debug);
  } else if constexpr (K::kShape == ErrorShape::Named) {
    const char* separator = " { ";
    for (const auto& field : fields_of(kind)) {
      out += fmt::format("{}{}: {}", separator, field.name, field.value.debug);
      separator = ", ";
    }
    out += " }";
  }
  return out;
}

}  // namespace

template <class K>
std::string ServiceError::display_of(const K& kind) {
  // The qualification matters: an unqualified display_of would find this member and recurse
  // without end.
  return svc_file::display_of(kind);
}
template <class K>
std::string ServiceError::debug_of(const K& kind) {
  return svc_file::debug_of(kind);
}
// The member template bodies live in this source file, so other translation units link against the
// instantiations made here for each listed kind.
#define ORRELWICK_ERR_INSTANTIATE(Name, ...)                                                    \
  template std::string ServiceError::display_of<ServiceError::Name>(const ServiceError::Name&); \
  template std::string ServiceError::debug_of<ServiceError::Name>(const ServiceError::Name&);
ORRELWICK_SERVICE_ERROR_KINDS(ORRELWICK_ERR_INSTANTIATE)
#undef ORRELWICK_ERR_INSTANTIATE

std::string_view ServiceError::name() const {
  switch (kind()) {
#define ORRELWICK_ERR_NAME_CASE(Name, ...) \
  case Kind::Name:                         \
    return Name::kName;
    ORRELWICK_SERVICE_ERROR_KINDS(ORRELWICK_ERR_NAME_CASE)
#undef ORRELWICK_ERR_NAME_CASE
  }
  return {};  // not reached: every kind is listed above
}

std::string_view LifecycleError::name() const {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::kName; }, value_);
}
std::string LifecycleError::display() const {
  return std::visit([](const auto& kind) { return display_of(kind); }, value_);
}
std::string LifecycleError::debug() const {
  return std::visit([](const auto& kind) { return debug_of(kind); }, value_);
}

// Streams write the debug form, not the display message.
std::ostream& operator<<(std::ostream& out, const ServiceError& error) {
  return out << error.debug();
}
std::ostream& operator<<(std::ostream& out, const LifecycleError& error) {
  return out << error.debug();
}

}  // namespace orrelwick::svc_file
