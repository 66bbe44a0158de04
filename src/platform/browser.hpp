#pragma once

#include <string_view>

namespace zimbrel::platform {

// True for an absolute http or https URL with a host and no white space or control characters:
// the only addresses handed to the desktop's opener, so that a remote peer cannot make it open a
// file or another protocol's handler.
bool is_web_address(std::string_view address);

enum class BrowserOutcome {
  Started,        // the opener runs; it is not waited for
  NotWebAddress,  // refused by is_web_address; nothing was started
  NotStarted,     // the opener could not be started
};

// Hands a web address to `xdg-open`, as one argument and without a shell. The opener's output is
// discarded and its standard input inherited. It is reaped in the background, never waited for.
BrowserOutcome open_in_browser(std::string_view address);

}  // namespace zimbrel::platform
