// The state shared by everything that handles a request, created once by start-up and
// living as long as the process. Locks, in the only order in which they may nest: the
// dispatch lock (one whole routed request), then the refusal lock (inside `refusals`) or
// the notebook locks (inside the notebook state). The auth lock (inside `auth`) and the
// pairing window's own lock are never held together with another lock, except that a
// successful pairing takes, under the window's lock, the clients locks and then the keys
// lock; the keys lock and the pairing slot's lock are held only to copy or swap a pointer.
// The optional members (destination, pairing window) are present only when asked for;
// each is read through the one accessor below it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "api-host/src/notebook_state.h"
#include "apps/host-http/src/auth.h"
#include "apps/host-http/src/clients.h"
#include "apps/host-http/src/identity.h"
#include "apps/host-http/src/refusals.h"
#include "svc-file/src/backup/destination.h"
#include "svc-file/src/backup/directory_flush.h"
#include "svc-file/src/backup/pairing_exchange.h"

namespace orrelwick::host {

struct HostState {
  explicit HostState(HostSecret host_secret, ClientRegistry registry = {});
  // With the refusal events sent to `emitter` instead of the audit trail (tests).
  HostState(HostSecret host_secret, RefusalReporter::Emitter emitter);

  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // The keys a request may be signed with: the host secret, then each paired client's. A
  // caller keeps the set it got for one whole verification.
  std::shared_ptr<const SigningKeys> signing_keys() const;
  // The host secret in force (the primary credential's).
  HostSecret primary_secret() const;
  // After --rotate-secret wrote a new secret: requests signed with the old one are refused.
  void set_primary_secret(HostSecret secret);
  // After a client paired or was revoked.
  void refresh_signing_keys();

  // The paired clients (with their own locks).
  ClientRegistry clients;

  // Held for the whole of one routed request (verification excluded).
  std::mutex dispatch_lock;

  // The backup destination, present when started with --replica-dir; guarded by
  // the dispatch lock.
  std::optional<svc_file::BackupDestination> destination;
  bool has_destination() const;
  // Directory flushes shared between the destination's puts: handed over under the
  // dispatch lock, waited for after it (its own lock, never held with another).
  svc_file::DirectoryFlusher directory_flusher;

  // The pairing window, present once armed (with --pair at start-up, or later by a
  // --pair over the control socket, which replaces a window that has ended). The window has
  // its own lock for its contents; the slot's lock guards only the pointer.
  std::shared_ptr<svc_file::PairingWindow> pairing_window() const;
  void set_pairing_window(std::shared_ptr<svc_file::PairingWindow> window);
  bool has_pairing_window() const;

  // The active notebook (with its own presence lock, taken after the dispatch lock).
  api_host::NotebookState notebook;
  // Whether a notebook is open right now.
  bool notebook_is_open();

  // The NonceCache under the auth lock.
  AuthGuard auth;

  // The per-minute refusal tracker under the refusal lock.
  RefusalReporter refusals;

 private:
  std::mutex refresh_lock_;  // one rebuild of the keys at a time; taken before the keys lock
  mutable std::mutex keys_lock_;
  HostSecret secret_;
  std::shared_ptr<const SigningKeys> keys_;

  mutable std::mutex pairing_slot_lock_;
  std::shared_ptr<svc_file::PairingWindow> pairing_window_;
};

}  // namespace orrelwick::host
