// What a request's verification costs as paired clients are added: verify_request over a
// set of signing keys with 1 and with 100 clients, for a request signed with the host secret
// (tried first), by the last client (every key tried before it matches) and by nobody
// (every key tried, then refused). The single-key verification of a host without clients is
// the baseline. The variants run in interleaved rounds so that a busy machine slows them
// alike; each figure is the median of the rounds, per request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/host-http/src/auth.h"
#include "toolkit/src/digest.h"
#include "toolkit/src/hex.h"

namespace {

using namespace orrelwick;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::size_t kPerRound = 2000;
constexpr int kRounds = 15;

Bytes key_of(std::size_t i) {
  Bytes key(32);
  for (std::size_t b = 0; b < key.size(); ++b) key[b] = static_cast<std::uint8_t>(i * 31 + b);
  return key;
}

std::string header(const Bytes& key, std::size_t n, const toolkit::Sha256Digest& digest) {
  const std::string nonce = "n" + std::to_string(n);
  const std::string canonical = host::canonical_string("GET", "/health", kNow, nonce, digest);
  return "Orrelwick1-HMAC-SHA256 ts=" + std::to_string(kNow) + ", nonce=" + nonce +
         ", sig=" + toolkit::to_hex(toolkit::hmac_sha256(key, canonical));
}

struct Variant {
  const char* name;
  std::size_t clients;  // 0: the single-key baseline
  enum class Signer { primary, last_client, nobody } signer;
  std::vector<double> rounds_us;
};

}  // namespace

int main() {
  const auto digest = toolkit::sha256(std::string_view());
  const Bytes primary = key_of(1000);
  std::vector<Bytes> secrets;
  for (std::size_t i = 0; i < 100; ++i) secrets.push_back(key_of(i));
  auto set_of = [&](std::size_t clients) {
    std::vector<host::SigningKeys::ClientKey> keys;
    for (std::size_t i = 0; i < clients; ++i) keys.push_back({"c" + std::to_string(i), secrets[i]});
    return host::SigningKeys(primary, keys);
  };
  const host::SigningKeys one = set_of(1);
  const host::SigningKeys hundred = set_of(100);

  std::vector<Variant> variants = {
      {"no clients, single key (baseline)", 0, Variant::Signer::primary, {}},
      {"1 client, signed with the host secret", 1, Variant::Signer::primary, {}},
      {"1 client, signed by the client", 1, Variant::Signer::last_client, {}},
      {"1 client, unknown signer (refused)", 1, Variant::Signer::nobody, {}},
      {"100 clients, signed with the host secret", 100, Variant::Signer::primary, {}},
      {"100 clients, signed by the last client", 100, Variant::Signer::last_client, {}},
      {"100 clients, unknown signer (refused)", 100, Variant::Signer::nobody, {}},
  };

  std::size_t serial = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (Variant& v : variants) {
      const Bytes& key = v.signer == Variant::Signer::primary       ? primary
                         : v.signer == Variant::Signer::last_client ? secrets[v.clients - 1]
                                                                    : key_of(5000);
      std::vector<std::string> headers;
      headers.reserve(kPerRound);
      for (std::size_t i = 0; i < kPerRound; ++i) headers.push_back(header(key, serial++, digest));
      host::NonceCache nonces;
      const host::SigningKeys& keys = v.clients == 100 ? hundred : one;
      const auto start = std::chrono::steady_clock::now();
      std::size_t accepted = 0;
      for (const std::string& h : headers) {
        const auto outcome =
            v.clients == 0
                ? host::verify_request(h, "GET", "/health", digest, primary, kNow, nonces)
                : host::verify_request(h, "GET", "/health", digest, keys, kNow, nonces);
        accepted += outcome == host::AuthOutcome::ok;
      }
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if ((accepted == kPerRound) != (v.signer != Variant::Signer::nobody)) {
        std::fprintf(stderr, "bench_signers: %s gave the wrong outcome\n", v.name);
        return 1;
      }
      v.rounds_us.push_back(std::chrono::duration<double, std::micro>(elapsed).count() / kPerRound);
    }
  }

  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double baseline = median(variants[0].rounds_us);
  std::printf("verify_request per request, median of %d interleaved rounds of %zu:\n", kRounds,
              kPerRound);
  for (const Variant& v : variants) {
    const double us = median(v.rounds_us);
    std::printf("  %-42s %7.2f us  (%+7.2f us over the baseline)\n", v.name, us, us - baseline);
  }
  return 0;
}
