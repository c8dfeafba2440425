#pragma once

#include <string>

namespace testsupport {

// Stops the test, by throwing, when program (a name to look up in PATH, or a
// path) cannot be run: one line that names the Debian package that has it,
// as scripts/packages.tsv lists it. A test that needs a program never skips
// for want of it.
void RequireProgram(const std::string& program);

}  // namespace testsupport
