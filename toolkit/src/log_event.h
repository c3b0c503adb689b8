// A structured log event as the sink receives it: target, level, optional message and an
// ordered list of typed fields. Audit events (audit_emit.h) and the storage components'
// own events are both delivered through log_event(); the sink (audit_sink.h) formats and
// writes each one as one whole line. Safe to call from any thread; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orrelwick::toolkit {

enum class Level { Trace, Debug, Info, Warn, Error };

// A value written as it stands, without quotes or escapes (the rendered `fields` text).
struct Preformatted {
  std::string text;
  bool operator==(const Preformatted&) const = default;
};

using LogValue = std::variant<std::string, std::uint64_t, std::int64_t, bool, Preformatted>;

struct LogField {
  std::string name;
  LogValue value;
};

struct LogEvent {
  std::string target;
  Level level = Level::Info;
  std::optional<std::string> message;
  std::vector<LogField> fields;
};

// Hands the event to the installed sink; before a sink is installed the event is dropped.
void log_event(const LogEvent& event);

}  // namespace orrelwick::toolkit
