// The system's error numbers as error codes, the form every failure is carried up in.
#pragma once

#include <boost/system/error_code.hpp>

namespace orvane::base {

// The error code of a system error number (EIO, say).
[[nodiscard]] boost::system::error_code systemError(int number);

// The error code of the last failed system call (errno).
[[nodiscard]] boost::system::error_code lastError();

}  // namespace orvane::base
