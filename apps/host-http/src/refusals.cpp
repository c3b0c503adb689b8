#include "apps/host-http/src/refusals.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "toolkit/src/audit_emit.h"

namespace orrelwick::host {

namespace {

constexpr std::string_view kRefusedFamily = "orrelwick.host_request_refused";

std::size_t layer_index(RefusalLayer layer) { return static_cast<std::size_t>(layer); }

constexpr RefusalLayer kLayers[kRefusalLayerCount] = {
    RefusalLayer::connection, RefusalLayer::parse, RefusalLayer::auth,
    RefusalLayer::route,      RefusalLayer::pair,
};

}  // namespace

std::string_view layer_word(RefusalLayer layer) {
  switch (layer) {
    case RefusalLayer::connection:
      return "connection";
    case RefusalLayer::parse:
      return "parse";
    case RefusalLayer::auth:
      return "auth";
    case RefusalLayer::route:
      return "route";
    case RefusalLayer::pair:
      return "pair";
  }
  return "connection";
}

std::string RefusalSummary::peers_text() const {
  std::string out = std::to_string(peers);
  if (peers_overflow) out.push_back('+');
  return out;
}

std::string RefusalSummary::reasons_text() const {
  std::string out;
  for (const RefusalLayer layer : kLayers) {
    const std::uint32_t count = per_layer[layer_index(layer)];
    if (count == 0) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(layer_word(layer)).push_back('=');
    out.append(std::to_string(count));
  }
  return out;
}

std::int64_t refusal_minute(std::int64_t now) {
  const std::int64_t quotient = now / kRefusalWindowSeconds;
  return (now % kRefusalWindowSeconds < 0) ? quotient - 1 : quotient;
}

std::optional<RefusalSummary> RefusalTracker::summary_of(const Bucket& bucket) {
  if (bucket.suppressed == 0) return std::nullopt;
  RefusalSummary summary;
  summary.minute = bucket.minute;
  summary.suppressed = bucket.suppressed;
  summary.per_layer = bucket.per_layer;
  summary.peers = static_cast<std::uint32_t>(bucket.peers.size());
  summary.peers_overflow = bucket.peers_overflow;
  return summary;
}

RefusalTracker::Step RefusalTracker::note(const Refusal& refusal) {
  const std::int64_t minute = refusal_minute(refusal.now);
  Step step;
  if (!bucket_ || bucket_->minute != minute) {
    if (bucket_) step.closed = summary_of(*bucket_);
    bucket_ = Bucket{};  // not emplace(): clang judges the nested type before it is complete
    bucket_->minute = minute;
    bucket_->logged = 1;
    step.record = true;
    return step;
  }
  Bucket& bucket = *bucket_;
  if (bucket.logged < kRefusalsLoggedPerMinute) {
    ++bucket.logged;
    step.record = true;
    return step;
  }
  // Counts saturate rather than wrap: a summary never under-reports a flood.
  if (bucket.suppressed < UINT32_MAX) ++bucket.suppressed;
  std::uint32_t& per_layer = bucket.per_layer[layer_index(refusal.layer)];
  if (per_layer < UINT32_MAX) ++per_layer;
  if (refusal.peer &&
      std::find(bucket.peers.begin(), bucket.peers.end(), *refusal.peer) == bucket.peers.end()) {
    if (bucket.peers.size() < kSuppressedPeersHeld) {
      bucket.peers.push_back(*refusal.peer);
    } else {
      bucket.peers_overflow = true;
    }
  }
  return step;
}

std::optional<RefusalSummary> RefusalTracker::flush(std::int64_t now) {
  if (!bucket_ || bucket_->minute == refusal_minute(now)) return std::nullopt;
  std::optional<RefusalSummary> summary = summary_of(*bucket_);
  bucket_.reset();
  return summary;
}

void emit_refusal(const Refusal& refusal) {
  toolkit::emit_audit_failed(kRefusedFamily, "host_request_refused",
                             {
                                 {"peer", peer_text(refusal.peer)},
                                 {"layer", layer_word(refusal.layer)},
                                 {"reason", refusal.reason},
                                 {"status", refusal.status},
                                 {"route", refusal.route},
                             });
}

void emit_refusal_summary(const RefusalSummary& summary) {
  toolkit::emit_audit_failed(kRefusedFamily, "host_refusals_suppressed",
                             {
                                 {"window_seconds", kRefusalWindowSeconds},
                                 {"suppressed", summary.suppressed},
                                 {"peers", summary.peers_text()},
                                 {"reasons", summary.reasons_text()},
                             });
}

std::string console_summary_line(const RefusalSummary& summary) {
  return fmt::format(
      "[orrelwick-host] {} more refusals in that minute were not shown here ({}; {} peers); "
      "the audit trail has them counted\n",
      summary.suppressed, summary.reasons_text(), summary.peers_text());
}

void write_console_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

RefusalReporter::RefusalReporter()
    : RefusalReporter(Emitter{emit_refusal, emit_refusal_summary, write_console_line}) {}

RefusalReporter::RefusalReporter(Emitter emitter) : emit_(std::move(emitter)) {}

void RefusalReporter::report(const Refusal& refusal, std::string_view console_line) {
  RefusalTracker::Step step;
  RefusalTracker::Step console;
  {
    std::lock_guard hold(lock_);
    step = tracker_.note(refusal);
    if (!console_line.empty()) console = console_tracker_.note(refusal);
  }
  if (step.closed && emit_.summary) emit_.summary(*step.closed);
  if (step.record && emit_.refused) emit_.refused(refusal);
  if (emit_.console) {
    if (console.closed) emit_.console(console_summary_line(*console.closed));
    if (console.record) emit_.console(console_line);
  }
}

void RefusalReporter::flush(std::int64_t now) {
  std::optional<RefusalSummary> summary;
  std::optional<RefusalSummary> console;
  {
    std::lock_guard hold(lock_);
    summary = tracker_.flush(now);
    console = console_tracker_.flush(now);
  }
  if (summary && emit_.summary) emit_.summary(*summary);
  if (console && emit_.console) emit_.console(console_summary_line(*console));
}

void report_refusal(RefusalReporter& reporter, std::int64_t now, RefusalLayer layer,
                    std::string_view reason, std::uint16_t status, std::string_view route,
                    const Peer& peer, std::string_view console_line) {
  reporter.report(Refusal{now, layer, std::string(reason), status, std::string(route), peer},
                  console_line);
}

void flush_refusals(RefusalReporter& reporter, std::int64_t now) { reporter.flush(now); }

}  // namespace orrelwick::host
