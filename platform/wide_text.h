#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

namespace platform {

// Conversions between the UTF-8 text of the tool and the UTF-16 text of the
// wide-character Windows API.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

}  // namespace platform

#endif
