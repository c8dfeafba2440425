/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged, and reports failures as
 * exceptions that name the path.
 */
#include "tests/support/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("testsupport: cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("testsupport: error reading " + path);
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also sees a late failure such as a full disk.
  out.close();
  if (!out) throw std::runtime_error("testsupport: cannot write " + path);
}

}  // namespace testsupport
