// The optional features the settings turn on, one line each: logged at start and printed by
// `orvane --check`. With no setting the list is empty.
#pragma once

#include <string>
#include <vector>

#include "app/settings.hpp"

namespace orvane::app {

// A line per optional feature in effect that has no start line of its own elsewhere (HTTPS, its
// redirect and the owner's token are announced where they are set up), in a fixed order. Never
// holds a secret: a webhook is named by its host alone.
[[nodiscard]] std::vector<std::string> featureLines(const Settings& settings);

}  // namespace orvane::app
