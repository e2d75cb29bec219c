// Which request paths the owner's "hide dot files" rule keeps from visitors.
#pragma once

#include <string_view>

namespace orvane::site {

// Whether files and directories whose names begin with a dot are served like any other (the
// default) or answered as missing and left out of listings.
enum class DotFiles { Serve, Hide };

// Whether the clean request path ("/a/b", as cleanPath gives it) has a segment that begins with a
// dot: a git checkout's ".git", an ".env", an ".htpasswd". The ".well-known" directory at the root
// is the one exception (certificates, security.txt and the like live there), but not the dot
// entries inside it.
[[nodiscard]] bool isDotPath(std::string_view cleanPath);

}  // namespace orvane::site
