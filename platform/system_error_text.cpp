#include "platform/system_error_text.h"

namespace platform {

std::string SystemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
#ifdef _WIN32
  // Asio gives Winsock's and the resolver's errors in the system category on
  // Windows; other categories (timeouts, end of stream) have fixed texts.
  if (ec.category() == boost::system::system_category()) text += " (" + std::to_string(ec.value()) + ")";
#endif
  return text;
}

}  // namespace platform
