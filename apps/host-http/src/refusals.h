// Refusal reporting: every refused connection or request becomes a host_request_refused
// audit event, but within one calendar minute only the first eight are recorded one by one;
// the rest are counted and summarised in one host_refusals_suppressed event once the minute
// is over (seen by a later refusal or by flush_refusals after a connection).
// RefusalTracker is the pure bookkeeping (no lock, no clock, no output); RefusalReporter
// adds the refusal lock and the emitting, which happens after the lock is released. The
// refusal lock is taken after the dispatch lock, never before it. Nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/host-http/src/peer.h"

namespace orrelwick::host {

// Where a refusal happened; the order is the order of the summary's reasons.
enum class RefusalLayer : std::uint8_t { connection = 0, parse = 1, auth = 2, route = 3, pair = 4 };
inline constexpr std::size_t kRefusalLayerCount = 5;
std::string_view layer_word(RefusalLayer layer);

inline constexpr std::uint32_t kRefusalsLoggedPerMinute = 8;
inline constexpr std::size_t kSuppressedPeersHeld = 16;
inline constexpr std::int64_t kRefusalWindowSeconds = 60;

// Route labels used before a request exists, for one that failed to parse, and for a
// streamed response body.
inline constexpr std::string_view kRouteNone = "<none>";
inline constexpr std::string_view kRouteUnparsed = "<unparsed>";
inline constexpr std::string_view kRouteStreamed = "<streamed>";

struct Refusal {
  std::int64_t now = 0;  // the connection's Unix seconds
  RefusalLayer layer = RefusalLayer::connection;
  std::string reason;        // snake_case reason word
  std::uint16_t status = 0;  // the HTTP status sent, 0 when none was sent
  std::string route;         // the route label, or one of the kRoute* texts
  Peer peer;
};

// What a closed minute leaves when some of its refusals were not recorded.
struct RefusalSummary {
  std::int64_t minute = 0;  // floor(now / 60)
  std::uint32_t suppressed = 0;
  std::array<std::uint32_t, kRefusalLayerCount> per_layer{};
  std::uint32_t peers = 0;  // distinct known peers held, at most 16
  bool peers_overflow = false;

  // "3", or "16+" when more distinct peers were seen than held.
  std::string peers_text() const;
  // "connection=3 auth=12": the layers with a count, in layer order.
  std::string reasons_text() const;
};

// The per-minute bucket. Not thread-safe: RefusalReporter guards it.
class RefusalTracker {
 public:
  struct Step {
    std::optional<RefusalSummary> closed;  // a past minute's summary, emitted first
    bool record = false;                   // whether this refusal is recorded one by one
  };

  Step note(const Refusal& refusal);
  // Empties the tracker when its bucket belongs to another minute than now's; returns that
  // bucket's summary when it suppressed anything.
  std::optional<RefusalSummary> flush(std::int64_t now);

  bool empty() const { return !bucket_.has_value(); }

 private:
  struct Bucket {
    std::int64_t minute = 0;
    std::uint32_t logged = 0;
    std::uint32_t suppressed = 0;
    std::array<std::uint32_t, kRefusalLayerCount> per_layer{};
    std::vector<PeerAddress> peers;
    bool peers_overflow = false;
  };
  static std::optional<RefusalSummary> summary_of(const Bucket& bucket);

  std::optional<Bucket> bucket_;
};

// Floor division by 60, also for negative times.
std::int64_t refusal_minute(std::int64_t now);

// The two audit events (family orrelwick.host_request_refused, WARN).
void emit_refusal(const Refusal& refusal);
void emit_refusal_summary(const RefusalSummary& summary);

// The console line of a refusal summary: how many refusals of a closed minute were not
// shown on the console, by layer, and from how many peers.
std::string console_summary_line(const RefusalSummary& summary);
// Writes a whole line to standard error.
void write_console_line(std::string_view line);

// The refusal tracker with its lock, as HostState holds it. The emitter defaults to the
// audit trail and standard error; tests give their own. A refusal may carry a console line;
// those lines go through a tracker of their own with the same rule, so a flood shows eight
// lines a minute and then one summary line, not a line per refusal.
class RefusalReporter {
 public:
  struct Emitter {
    std::function<void(const Refusal&)> refused;
    std::function<void(const RefusalSummary&)> summary;
    std::function<void(std::string_view line)> console = write_console_line;
  };

  RefusalReporter();
  explicit RefusalReporter(Emitter emitter);

  void report(const Refusal& refusal, std::string_view console_line = {});
  void flush(std::int64_t now);

 private:
  std::mutex lock_;
  RefusalTracker tracker_;
  RefusalTracker console_tracker_;
  Emitter emit_;
};

void report_refusal(RefusalReporter& reporter, std::int64_t now, RefusalLayer layer,
                    std::string_view reason, std::uint16_t status, std::string_view route,
                    const Peer& peer, std::string_view console_line = {});
void flush_refusals(RefusalReporter& reporter, std::int64_t now);

}  // namespace orrelwick::host
