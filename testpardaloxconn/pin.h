#pragma once

// The pins and the built-in ones: what the generated settings need, and no
// more (no TLS or HTTP header), so that they compile on their own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "platform/sha256.h"

namespace pardalox {

// A pin: the SHA-256 digest (32 bytes) of a DER SubjectPublicKeyInfo. A pin of
// any other length cannot be made, so none reaches a comparison.
using Fingerprint = platform::Sha256Digest;
using Fingerprints = std::vector<Fingerprint>;

// A pin from its bytes as the build writes them into its settings
// (PinOf({0x12, ...})): a list of any other length than 32 does not compile.
template <std::size_t N>
requires(N == std::tuple_size_v<Fingerprint>) constexpr Fingerprint PinOf(const std::uint8_t (&bytes)[N]) {
  Fingerprint pin{};
  std::copy_n(bytes, N, pin.begin());
  return pin;
}

// The built-in pins of the Pardalox server, for the life of the process.
extern const Fingerprints serverFingerprints;

}  // namespace pardalox
