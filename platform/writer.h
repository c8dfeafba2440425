#pragma once

#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// A destination for bytes. Write either stores all of data or reports why not.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Standard output and standard error in binary mode, unbuffered: every Write
// reaches the descriptor before it returns.
Writer& StandardOutput();
Writer& StandardError();

// Writes each chunk to every destination, in the order given. A destination
// that fails does not keep the chunk from the ones after it; the first failure
// is reported.
class FanOutWriter final : public Writer {
 public:
  FanOutWriter() = default;
  explicit FanOutWriter(std::vector<Writer*> destinations) : destinations_(std::move(destinations)) {}
  Error Write(std::string_view data) override;

 private:
  std::vector<Writer*> destinations_;
};

}  // namespace platform
