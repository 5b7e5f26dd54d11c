// URLs as shown in log lines.
#pragma once

#include <string>
#include <string_view>

namespace harrowlark::agent {

// url with the password of its user information, if any, replaced by
// "xxxxx": "https://user:secret@host/in" shows as "https://user:xxxxx@host/in".
std::string RedactURL(std::string_view url);

}  // namespace harrowlark::agent
