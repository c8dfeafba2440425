#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Whether the text of a hosts file lists name: a line "address name
// [aliases...]", where address is an IPv4 or IPv6 literal, lists every name
// after it, matched without regard to ASCII case; "#" starts a comment that
// runs to the end of the line; fields are separated by spaces and tabs; a
// line whose first field is not an IP literal lists nothing. The text is read
// for this one question only: which addresses the system answers for the
// name, and in what order, is the system's to say.
bool HostsFileLists(std::string_view text, std::string_view name);

// The text of this system's hosts file: /etc/hosts, or on Windows
// %SystemRoot%\System32\drivers\etc\hosts (the system directory that Windows
// reports, whatever the environment says); nothing when it cannot be read.
std::optional<std::string> ReadSystemHostsFile();

}  // namespace platform
