#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace platform {

// An error's text as the tool's lines give it: its own text, and on Windows,
// for an error of the system (a Windows or Winsock code, whose text Windows
// gives in the user's language), its number after it, as in
// "No connection could be made because the target machine actively refused
// it (10061)", so that support can read a log in any language.
std::string SystemErrorText(const boost::system::error_code& ec);

}  // namespace platform
