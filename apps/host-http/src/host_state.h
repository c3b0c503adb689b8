// The state shared by everything that handles a request, created once by start-up and
// living as long as the process. Locks, in the only order in which they may nest: the
// dispatch lock (one whole routed request), then the refusal lock (inside `refusals`) or
// the notebook locks (inside the notebook state). The auth lock (inside `auth`) and the
// pairing window's own lock are never held together with another lock.
// The optional members (destination, pairing window) are present only when start-up was
// asked for them; each is read through the one accessor below it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "api-host/src/notebook_state.h"
#include "apps/host-http/src/auth.h"
#include "apps/host-http/src/identity.h"
#include "apps/host-http/src/refusals.h"
#include "svc-file/src/backup/destination.h"
#include "svc-file/src/backup/pairing_exchange.h"

namespace orrelwick::host {

struct HostState {
  explicit HostState(HostSecret host_secret) : secret(std::move(host_secret)) {}
  // With the refusal events sent to `emitter` instead of the audit trail (tests).
  HostState(HostSecret host_secret, RefusalReporter::Emitter emitter)
      : secret(std::move(host_secret)), refusals(std::move(emitter)) {}

  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // The key of every request signature. Never changes.
  const HostSecret secret;

  // Held for the whole of one routed request (verification excluded).
  std::mutex dispatch_lock;

  // The backup destination, present when started with --replica-dir; guarded by
  // the dispatch lock.
  std::optional<svc_file::BackupDestination> destination;
  bool has_destination() const;

  // The pairing window, present when started with --pair; only the serving thread
  // touches it (the window has its own lock for its contents).
  std::unique_ptr<svc_file::PairingWindow> pairing_window;
  bool has_pairing_window() const;

  // The active notebook (with its own presence lock, taken after the dispatch lock).
  api_host::NotebookState notebook;
  // Whether a notebook is open right now.
  bool notebook_is_open();

  // The NonceCache under the auth lock.
  AuthGuard auth;

  // The per-minute refusal tracker under the refusal lock.
  RefusalReporter refusals;
};

}  // namespace orrelwick::host
