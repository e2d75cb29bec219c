// What the site's own pages ask to speak the server's language.
#pragma once

#include "lang/texts.hpp"
#include "server/http.hpp"

namespace orvane::site {

// /api/language, for any method: {"success":true,"data":{"language":"en"}}, the code of the
// language the server writes its texts in, so that a page shows its own texts in the same one.
[[nodiscard]] server::Handler handleLanguage(lang::Language language);

}  // namespace orvane::site
