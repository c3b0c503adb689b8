// What the wire fuzz targets share: one host state for the whole run, keyed by a fixed
// client key so that a target can sign the requests it builds.
#pragma once

#include <cstdint>
#include <vector>

#include "apps/host-http/src/host_state.h"

namespace orrelwick::fuzz {

inline const std::vector<std::uint8_t> kFuzzKey(32, 0x5a);

// Made once and never destroyed: the fuzzer ends the process without running destructors.
inline host::HostState& fuzz_host_state() {
  static auto* s =
      new host::HostState(host::HostSecret{kFuzzKey},
                          host::RefusalReporter::Emitter{[](const host::Refusal&) {},
                                                         [](const host::RefusalSummary&) {}});
  return *s;
}

}  // namespace orrelwick::fuzz
