// The client's readers of the texts a host hands over: the long pairing credential and
// the short pairing code, as a person might paste them. Properties: a decoded credential
// carries a 32-byte pin and a secret, and its endpoint splits the address it names.
#include "client/src/credential.h"
#include "fuzz/fuzz_check.h"
#include "toolkit/src/credential_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orrelwick::client;
  const auto text = orrelwick::fuzz::as_text(data, size);
  if (auto credential = decode_credential(text)) {
    FUZZ_CHECK(!credential->secret.empty());
    if (auto endpoint = credential_endpoint(*credential)) {
      FUZZ_CHECK(endpoint->pin == credential->fingerprint);
      FUZZ_CHECK(credential->address.find(endpoint->address) != std::string::npos);
    }
  } else {
    FUZZ_CHECK(!credential.error().empty());
  }
  if (auto code = parse_pairing_code(text); !code) FUZZ_CHECK(!code.error().empty());
  if (auto bytes = orrelwick::toolkit::crockford_decode(text))
    FUZZ_CHECK(bytes->size() * 8 == text.size() * 5);
  (void)orrelwick::toolkit::crc24(std::span(data, size));
  return 0;
}
