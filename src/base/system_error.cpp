// System error numbers as error codes.
#include "base/system_error.hpp"

#include <cerrno>

namespace orvane::base {

boost::system::error_code systemError(int number) { return {number, boost::system::system_category()}; }

boost::system::error_code lastError() { return systemError(errno); }

}  // namespace orvane::base
