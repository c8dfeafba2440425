#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of data, computed by OpenSSL.
Sha256Digest Sha256(std::span<const std::uint8_t> data);

}  // namespace platform
