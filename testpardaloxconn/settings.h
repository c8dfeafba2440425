#pragma once

#include <string_view>

namespace pardalox {

// Built-in settings, compiled in from the build configuration; the tool reads
// no configuration at run time. The pin list that belongs with serverURL is
// serverFingerprints (pinned_dialer.h).
extern const std::string_view toolVersion;
extern const std::string_view userAgent;
extern const std::string_view serverURL;
extern const std::string_view supportEmail;
extern const std::string_view packetInspectionArticleURL;

}  // namespace pardalox
