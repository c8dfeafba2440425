#include "platform/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform {

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest with a fetched-by-name SHA-256 fails only when the library
  // itself is broken; there is no sensible digest to return then.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("SHA-256 is not available from OpenSSL");
  }
  return digest;
}

}  // namespace platform
