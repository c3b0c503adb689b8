// A structured log event as the sink receives it: target, level, optional message and an
// ordered list of typed fields. Audit events (audit_emit.h) and the storage components'
// own events are both delivered through log_event(); the sink (audit_sink.h) formats and
// writes each one as one whole line. Safe to call from any thread; never fails.
#pragma once

#include <cstdint>
#include <memory>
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
  bool operator==(const LogField&) const = default;
};

struct LogEvent {
  std::string target;
  Level level = Level::Info;
  std::optional<std::string> message;
  std::vector<LogField> fields;
  bool operator==(const LogEvent&) const = default;
};

// Hands the event to the installed sink; before a sink is installed the event is dropped.
void log_event(const LogEvent& event);

// A component's own event: target = the component's path, a first text field `event`
// naming it, then the given fields.
void log_component_event(std::string_view target, Level level, std::string_view event,
                         std::vector<LogField> fields);

// Where events go. write() may be called from several threads at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogEvent& event) = 0;
};

// Installs the process-wide sink unless one is installed already. True when this call
// installed it; a sink, once installed, is never replaced or removed.
bool install_log_sink(std::shared_ptr<LogSink> sink);
bool log_sink_installed();

// Tests only: swaps the installed sink (nullptr removes it) and returns the previous one.
std::shared_ptr<LogSink> replace_log_sink_for_testing(std::shared_ptr<LogSink> sink);

// Tests only: records every event delivered while it lives, in place of whatever sink was
// installed, and puts that sink back when it goes out of scope.
class CaptureLogEvents {
 public:
  CaptureLogEvents();
  ~CaptureLogEvents();
  CaptureLogEvents(const CaptureLogEvents&) = delete;
  CaptureLogEvents& operator=(const CaptureLogEvents&) = delete;

  std::vector<LogEvent> events() const;

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<LogSink> previous_;
};

}  // namespace orrelwick::toolkit
