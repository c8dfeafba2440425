/*
 * Puts standard output, standard error and a fan-out behind one Write interface; each standard
 * stream is built on first use, and FanOutWriter does not own its destinations.
 */
#include "platform/writer.h"

#include "platform/fd_io.h"

namespace platform {

namespace {

class StandardStream final : public Writer {
 public:
  explicit StandardStream(int fd) : fd_(fd) { SetBinaryMode(fd); }
  Error Write(std::string_view data) override { return WriteAll(fd_, data); }

 private:
  int fd_;
};

}  // namespace

Writer& StandardOutput() {
  static StandardStream out(1);
  return out;
}

Writer& StandardError() {
  static StandardStream err(2);
  return err;
}

Error FanOutWriter::Write(std::string_view data) {
  Error first;
  for (Writer* destination : destinations_) {
    Error err = destination->Write(data);
    // For results success, A, B the caller gets A.
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace platform
