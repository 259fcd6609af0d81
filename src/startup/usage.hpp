#pragma once
// The text of wrenspeak-server --help, built from the setting catalogue.

#include <string>

namespace wrenspeak::startup {

// Lines of at most 80 characters; the man page is generated from it, so its
// headings ("Options:", "Environment:", ...) become the page's sections.
std::string usage_text();

}  // namespace wrenspeak::startup
