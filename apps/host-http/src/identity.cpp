#include "apps/host-http/src/identity.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "toolkit/src/digest.h"
#include "toolkit/src/fs.h"
#include "toolkit/src/hex.h"
#include "toolkit/src/openssl.h"
#include "toolkit/src/os_error.h"
#include "toolkit/src/text.h"
#include "toolkit/src/uuid.h"

namespace orrelwick::host {

namespace fs = std::filesystem;
using svc_file::ServiceError;
using toolkit::OsError;

namespace {

constexpr std::string_view kSecretFile = "secret";
constexpr std::string_view kCertFile = "host-cert.der";
constexpr std::string_view kKeyFile = "host-key.der";
// The secret is a line of hex and the certificate and key a few hundred bytes each: a file
// far larger than this is not one the host wrote, and is not read into memory whole.
constexpr std::size_t kMaxIdentityFileBytes = 1 << 20;
constexpr std::string_view kCommonName = "Orrelwick host (self-signed, pinned)";
constexpr const char* kNotBefore = "20000101000000Z";
constexpr const char* kNotAfter = "21000101000000Z";
// A positive serial of 159 random bits with the top one set: 20 DER content bytes, never
// needing a leading zero, never zero.
constexpr int kSerialBits = 159;

constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

using toolkit::BignumHandle;
using toolkit::Pkcs8Handle;
using toolkit::PkeyHandle;
using toolkit::X509Handle;
using toolkit::X509NameHandle;

// The refusals carry fixed texts; the library's error queue is dropped so that a stale entry
// cannot surface in an unrelated later call.
ServiceError unavailable(std::string_view reason) {
  ERR_clear_error();
  return ServiceError::DestinationUnavailable{std::string(reason)};
}

std::string path_text(const fs::path& path) { return path.string(); }

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The directory holding `dir`'s entry; "." for a bare relative name.
fs::path parent_or_dot(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Creates the state directory (0700) and its missing ancestors (0777 less the umask), then makes
// each new entry durable, so that a secret flushed inside it cannot vanish with its folder.
Result<void, std::string> create_state_directory(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !metadata_readable(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (auto created = toolkit::create_private_directory(dir); !created) {
    return unexpected(
        fmt::format("could not create {}: {}", path_text(dir), created.error().display()));
  }
  for (const fs::path& created : missing) {
    const fs::path parent = parent_or_dot(created);
    if (auto synced = toolkit::fsync_directory(parent); !synced) {
      return unexpected(fmt::format("could not flush {} to disk: {}", path_text(parent),
                                    synced.error().display()));
    }
  }
  return {};
}

Result<void, std::string> flush_directory(const fs::path& dir) {
  if (auto synced = toolkit::fsync_directory(dir); !synced) {
    return unexpected(
        fmt::format("could not flush {} to disk: {}", path_text(dir), synced.error().display()));
  }
  return {};
}

// The certificate is public: a plain create-or-truncate write (0644, less the umask, so that
// no umask makes it writable by others), never through a link, flushed so that a crash
// cannot leave it empty beside a good key.
Result<void, std::string> write_public_file(const fs::path& path,
                                            std::span<const std::uint8_t> bytes) {
  const auto failed = [&](const OsError& error) {
    return unexpected(fmt::format("could not write {}: {}", path_text(path), error.display()));
  };
  auto fd = toolkit::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!fd) return failed(fd.error());
  if (auto written = toolkit::write_all(fd->get(), bytes); !written) return failed(written.error());
  if (auto synced = toolkit::fsync_fd(fd->get()); !synced) return failed(synced.error());
  return {};
}

std::vector<std::uint8_t> der_of(X509* cert) {
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  if (i2d_X509(cert, &cursor) != length) return {};
  return out;
}

toolkit::SecretBytes pkcs8_der_of(EVP_PKEY* key) {
  Pkcs8Handle info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return {};
  toolkit::SecretBytes out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) return {};
  return out;
}

// Sets everything but the signature; false when the library refuses any element.
bool set_certificate_fields(X509* cert, EVP_PKEY* key) {
  if (X509_set_version(cert, X509_VERSION_3) != 1) return false;

  BignumHandle serial(BN_new());
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
    return false;
  }
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) return false;

  X509NameHandle name(X509_NAME_new());
  if (!name) return false;
  // A type without MBSTRING_FLAG is stored as given: the commonName is a UTF8String.
  if (X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                 static_cast<int>(kCommonName.size()), -1, 0) != 1) {
    return false;
  }
  if (X509_set_subject_name(cert, name.get()) != 1) return false;
  if (X509_set_issuer_name(cert, name.get()) != 1) return false;

  // The _X509 setter picks UTCTime before 2050 and GeneralizedTime after, as X.509 requires.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), kNotBefore) != 1) return false;
  if (ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), kNotAfter) != 1) return false;

  return X509_set_pubkey(cert, key) == 1;
}

// The secret's file text, lower-case hex; the text is wiped once written.
Result<void, std::string> write_secret_file(
    const HostSecret& secret,
    Result<void, std::string> (*write)(const fs::path&, std::span<const std::uint8_t>),
    const fs::path& path) {
  std::string hex = toolkit::to_hex(secret.bytes);
  auto written =
      write(path, std::span(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()));
  toolkit::wipe(hex);
  return written;
}

}  // namespace

HostSecret mint_secret() {
  HostSecret secret{toolkit::SecretBytes(std::size_t{32})};
  for (std::size_t i = 0; i < 2; ++i) {
    toolkit::Uuid id = toolkit::Uuid::v4();
    std::copy(id.bytes.begin(), id.bytes.end(), secret.bytes.begin() + 16 * i);
    toolkit::wipe(id.bytes);
  }
  return secret;
}

Result<void, std::string> write_private_file(const fs::path& path,
                                             std::span<const std::uint8_t> bytes) {
  auto fd = toolkit::open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    return unexpected(
        fmt::format("could not create {}: {}", path_text(path), fd.error().display()));
  }
  const auto failed = [&](const OsError& error) {
    return unexpected(fmt::format("could not write {}: {}", path_text(path), error.display()));
  };
  if (auto written = toolkit::write_all(fd->get(), bytes); !written) return failed(written.error());
  // Flushed before anyone is told it exists: an empty secret after a crash would be refused by
  // every later start.
  if (auto synced = toolkit::fsync_fd(fd->get()); !synced) return failed(synced.error());
  return {};
}

Result<void, std::string> replace_private_file(const fs::path& path,
                                               std::span<const std::uint8_t> bytes) {
  const fs::path dir = parent_or_dot(path);
  const fs::path temp =
      dir / fmt::format(".{}.tmp-{}", path.filename().string(), toolkit::uuid_v4_text());
  if (auto written = write_private_file(temp, bytes); !written) {
    (void)::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const OsError error = OsError::last();
    (void)::unlink(temp.c_str());
    return unexpected(fmt::format("could not replace {}: {}", path_text(path), error.display()));
  }
  return flush_directory(dir);
}

Result<HostSecret, std::string> rotate_secret(const fs::path& state_dir) {
  HostSecret secret = mint_secret();
  if (auto written = write_secret_file(secret, replace_private_file, state_dir / kSecretFile);
      !written) {
    return unexpected(written.error());
  }
  return secret;
}

Result<void, std::string> check_private_file_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return unexpected(
        fmt::format("could not stat {}: {}", path_text(path), OsError::last().display()));
  }
  if ((st.st_mode & 0077) != 0) {
    return unexpected(fmt::format(
        "the shared secret at {} is mode {:o}; it must not be readable by group or other. It has "
        "been exposed to other accounts on this machine — delete it so a fresh one is minted, "
        "and re-pair any client, rather than only tightening the mode.",
        path_text(path), static_cast<unsigned>(st.st_mode & 0777)));
  }
  return {};
}

Result<HostSecret, std::string> parse_secret(std::string_view text) {
  const std::string_view digits = toolkit::trim_unicode_whitespace(text);
  auto bytes = toolkit::from_hex(digits);
  if (!bytes) {
    return unexpected(
        fmt::format("the shared secret is not valid hex: {}", bytes.error().display()));
  }
  if (bytes->size() < kMinSecretBytes) {
    return unexpected(fmt::format("a shared secret must be at least {} bytes; this one is {}",
                                  kMinSecretBytes, bytes->size()));
  }
  return HostSecret{std::move(*bytes)};
}

Result<HostIdentity, ServiceError> mint_identity() {
  PkeyHandle key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return unexpected(unavailable("a TLS key pair could not be generated"));

  X509Handle cert(X509_new());
  if (!cert || !set_certificate_fields(cert.get(), key.get())) {
    return unexpected(unavailable("the certificate parameters were rejected"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return unexpected(unavailable("the certificate could not be self-signed"));
  }

  HostIdentity identity;
  identity.cert_der = der_of(cert.get());
  if (identity.cert_der.empty()) {
    return unexpected(unavailable("the certificate could not be self-signed"));
  }
  identity.key_der = pkcs8_der_of(key.get());
  if (identity.key_der.empty()) {
    return unexpected(unavailable("a TLS key pair could not be generated"));
  }
  return identity;
}

Fingerprint fingerprint(std::span<const std::uint8_t> cert_der) {
  return toolkit::sha256(cert_der);
}

std::string fingerprint_text(const Fingerprint& fp) { return toolkit::to_grouped_hex(fp); }

std::string fingerprint8(const Fingerprint& fp) {
  return toolkit::to_hex(std::span<const std::uint8_t>(fp.data(), 4));
}

Result<TlsConfig, ServiceError> build_tls_config(const HostIdentity& identity) {
  // PKCS#8, SEC1 or PKCS#1, whichever the bytes are; trailing bytes mean a damaged file.
  const unsigned char* key_cursor = identity.key_der.data();
  const auto key_size = identity.key_der.size();
  PkeyHandle key(key_size > 0 && key_size <= static_cast<std::size_t>(LONG_MAX)
                     ? d2i_AutoPrivateKey(nullptr, &key_cursor, static_cast<long>(key_size))
                     : nullptr);
  if (!key || key_cursor != identity.key_der.data() + key_size) {
    return unexpected(unavailable("the host's private key was not accepted"));
  }

  TlsConfig ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1) {
    return unexpected(unavailable("no usable TLS protocol version"));
  }

  // Clients are recognised by their request signatures, never by a certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // The chain is the host's certificate alone; nothing is looked up to extend it.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  // No TLS 1.3 session tickets: a client that sends many requests keeps its connection
  // open instead, and the client tool, a new process per command, could never use one, so
  // two tickets per handshake would be paid for on every connection and earn nothing.
  SSL_CTX_set_num_tickets(ctx.get(), 0);

  const unsigned char* cert_cursor = identity.cert_der.data();
  const auto cert_size = identity.cert_der.size();
  X509Handle cert(cert_size > 0 && cert_size <= static_cast<std::size_t>(LONG_MAX)
                      ? d2i_X509(nullptr, &cert_cursor, static_cast<long>(cert_size))
                      : nullptr);
  // Trailing bytes would make the fingerprint cover more than the certificate clients see.
  if (!cert || cert_cursor != identity.cert_der.data() + cert_size ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return unexpected(unavailable("the host's certificate was not accepted"));
  }
  return ctx;
}

Result<HostSecret, std::string> load_or_mint_secret(const fs::path& state_dir, bool& minted) {
  minted = false;
  const fs::path path = state_dir / kSecretFile;
  if (!metadata_readable(path)) {
    if (auto created = create_state_directory(state_dir); !created) {
      return unexpected(created.error());
    }
    HostSecret secret = mint_secret();
    if (auto written = write_secret_file(secret, write_private_file, path); !written) {
      return unexpected(written.error());
    }
    if (auto flushed = flush_directory(state_dir); !flushed) return unexpected(flushed.error());
    minted = true;
    return secret;
  }
  return load_secret(state_dir);
}

Result<HostSecret, std::string> load_secret(const fs::path& state_dir) {
  const fs::path path = state_dir / kSecretFile;
  if (auto mode = check_private_file_mode(path); !mode) return unexpected(mode.error());
  auto bytes = toolkit::read_file(path, kMaxIdentityFileBytes);
  if (!bytes) {
    return unexpected(fmt::format("could not read the secret at {}: {}", path_text(path),
                                  bytes.error().display()));
  }
  const std::string_view text(*bytes);
  if (!toolkit::is_valid_utf8(text)) {
    return unexpected(fmt::format("could not read the secret at {}: {}", path_text(path),
                                  "stream did not contain valid UTF-8"));
  }
  auto secret = parse_secret(text);
  toolkit::wipe(*bytes);
  if (!secret) {
    return unexpected(
        fmt::format("the secret at {} is unusable: {}", path_text(path), secret.error()));
  }
  return secret;
}

Result<HostIdentity, std::string> load_or_mint_identity(const fs::path& state_dir, bool& minted) {
  minted = false;
  const fs::path cert_path = state_dir / kCertFile;
  const fs::path key_path = state_dir / kKeyFile;
  const bool cert_present = metadata_readable(cert_path);
  const bool key_present = metadata_readable(key_path);

  if (!cert_present && !key_present) {
    if (auto created = create_state_directory(state_dir); !created) {
      return unexpected(created.error());
    }
    auto identity = mint_identity();
    if (!identity) return unexpected(identity.error().debug());
    if (auto written = write_public_file(cert_path, identity->cert_der); !written) {
      return unexpected(written.error());
    }
    if (auto written = write_private_file(key_path, identity->key_der); !written) {
      return unexpected(written.error());
    }
    if (auto flushed = flush_directory(state_dir); !flushed) return unexpected(flushed.error());
    minted = true;
    return std::move(*identity);
  }

  if (cert_present != key_present) {
    return unexpected(fmt::format(
        "the TLS identity in {} is incomplete — one of the certificate and key is missing. "
        "Delete both so a fresh identity is minted, and re-pair every client.",
        path_text(state_dir)));
  }

  if (auto mode = check_private_file_mode(key_path); !mode) return unexpected(mode.error());
  HostIdentity identity;
  for (const fs::path* path : {&cert_path, &key_path}) {
    auto bytes = toolkit::read_file(*path, kMaxIdentityFileBytes);
    if (!bytes) {
      return unexpected(
          fmt::format("could not read {}: {}", path_text(*path), bytes.error().display()));
    }
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes->data());
    if (path == &key_path) {
      identity.key_der = toolkit::SecretBytes(std::span(begin, bytes->size()));
      toolkit::wipe(*bytes);
    } else {
      identity.cert_der.assign(begin, begin + bytes->size());
    }
  }
  return identity;
}

}  // namespace orrelwick::host
