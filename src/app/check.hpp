// `orvane --check`: the settings and the data files read as a start would read them, and what the
// server would do with them, written to out. Nothing is written to the disk and nothing listens.
#pragma once

#include <cstdio>
#include <functional>

namespace orvane::app {

// env: the process's environment (environ), for the names no setting has. Gives the exit status:
// 0 when a start would serve with every stored record, 1 when it would fail or would set a data file
// aside as unreadable (each reason is a line of out).
[[nodiscard]] int checkStart(const std::function<const char*(const char*)>& lookup, const char* const* env,
                             std::FILE* out);

}  // namespace orvane::app
