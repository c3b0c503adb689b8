// The host's two long-lived credentials in its state directory: the shared secret (the HMAC
// key of every signed request, handed to paired clients) and the self-signed TLS identity,
// recognised by clients through its certificate fingerprint. Also builds the TLS server
// context shared by every connection. Runs on the main thread at start-up.
// File errors are plain message texts; mint_identity and build_tls_config fail with
// ServiceError::DestinationUnavailable, which start-up prints in its debug form.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "svc-file/src/errors.h"
#include "toolkit/src/openssl.h"
#include "toolkit/src/result.h"
#include "toolkit/src/secret_bytes.h"

namespace orrelwick::host {

struct HostSecret {
  toolkit::SecretBytes bytes;  // at least 16 bytes; 32 when minted
};

struct HostIdentity {
  std::vector<std::uint8_t> cert_der;  // exactly as stored in host-cert.der
  toolkit::SecretBytes key_der;        // exactly as stored in host-key.der (PKCS#8)
};

// The TLS server context shared by every connection.
using TlsConfig = toolkit::SslCtxHandle;

using Fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMinSecretBytes = 16;

HostSecret mint_secret();
// Exclusive create with mode 0600, every byte written, then flushed to disk. Nothing written
// is removed on failure.
Result<void, std::string> write_private_file(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes);
// Writes a 0600 file whole or not at all: a temporary name in the same directory, flushed,
// renamed over `path`, then the directory flushed. On failure the temporary file is removed
// and any earlier file at `path` is untouched.
Result<void, std::string> replace_private_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes);
// Mints a new host secret and puts it in place of the old one (atomically), for
// --rotate-secret. Every client holding the old one is refused from then on.
Result<HostSecret, std::string> rotate_secret(const std::filesystem::path& state_dir);
Result<void, std::string> check_private_file_mode(const std::filesystem::path& path);
Result<HostSecret, std::string> parse_secret(std::string_view text);
Result<HostIdentity, svc_file::ServiceError> mint_identity();

Fingerprint fingerprint(std::span<const std::uint8_t> cert_der);
std::string fingerprint_text(const Fingerprint& fp);  // 79 characters
std::string fingerprint8(const Fingerprint& fp);      // first eight hex digits

Result<TlsConfig, svc_file::ServiceError> build_tls_config(const HostIdentity& identity);

// Start-up's load-or-mint steps. `minted` is set when the announcement line is due; by then
// every file minted, and the directory entries naming them, are on stable storage.
Result<HostSecret, std::string> load_or_mint_secret(const std::filesystem::path& state_dir,
                                                    bool& minted);
// Reads and checks the secret that exists (mode, text, length), minting nothing.
Result<HostSecret, std::string> load_secret(const std::filesystem::path& state_dir);
Result<HostIdentity, std::string> load_or_mint_identity(const std::filesystem::path& state_dir,
                                                        bool& minted);

}  // namespace orrelwick::host
