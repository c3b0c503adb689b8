/*
 * Delivers structured events to one process-wide sink kept in an atomic shared pointer, so a sink
 * can be swapped while other threads log. Component events are built here and then take the same
 * path as ready-made ones; an event that finds no sink is dropped. The capture class swaps a
 * recorder into that same slot and puts the earlier sink back when destroyed, so nested captures
 * must end in reverse order.
 */
#include "toolkit/src/log_event.h"

#include <atomic>
#include <mutex>

namespace orrelwick::toolkit {

namespace {

std::atomic<std::shared_ptr<LogSink>>& installed_sink() {
  static std::atomic<std::shared_ptr<LogSink>> sink;
  return sink;
}

}  // namespace

void log_event(const LogEvent& event) {
  // The local copy keeps the sink alive through write(), even if another thread swaps it out
  // meanwhile.
  const std::shared_ptr<LogSink> sink = installed_sink().load(std::memory_order_acquire);
  if (sink) sink->write(event);
}

void log_component_event(std::string_view target, Level level, std::string_view event,
                         std::vector<LogField> fields) {
  LogEvent e{std::string(target), level, std::nullopt, {}};
  e.fields.reserve(fields.size() + 1);
  e.fields.push_back(LogField{"event", std::string(event)});
  for (auto& f : fields) e.fields.push_back(std::move(f));
  log_event(e);
}

bool install_log_sink(std::shared_ptr<LogSink> sink) {
  if (!sink) return false;
  // Null is the expected value, so of two racing installers exactly one gets true.
  std::shared_ptr<LogSink> expected;
  return installed_sink().compare_exchange_strong(expected, std::move(sink),
                                                  std::memory_order_acq_rel);
}

bool log_sink_installed() { return installed_sink().load(std::memory_order_acquire) != nullptr; }

std::shared_ptr<LogSink> replace_log_sink_for_testing(std::shared_ptr<LogSink> sink) {
  return installed_sink().exchange(std::move(sink), std::memory_order_acq_rel);
}

class CaptureLogEvents::Recorder : public LogSink {
 public:
  void write(const LogEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<LogEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
};

// recorder_ is declared before previous_, so it exists by the time it is swapped in.
CaptureLogEvents::CaptureLogEvents()
    : recorder_(std::make_shared<Recorder>()), previous_(replace_log_sink_for_testing(recorder_)) {}

CaptureLogEvents::~CaptureLogEvents() { replace_log_sink_for_testing(std::move(previous_)); }

std::vector<LogEvent> CaptureLogEvents::events() const { return recorder_->events(); }

}  // namespace orrelwick::toolkit
