#pragma once

#include <string>

namespace testsupport {

// The whole file as bytes; throws if it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file's content with text; throws if it cannot be written.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace testsupport
