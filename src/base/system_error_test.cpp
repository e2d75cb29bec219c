/*
 * Checks that an error number keeps its value and system category, whether passed in directly or
 * taken from errno after a failed open.
 */
#include "base/system_error.hpp"

#include <fcntl.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

using orvane::base::lastError;
using orvane::base::systemError;

TEST(SystemError, CarriesTheNumberInTheSystemCategory) {
  const auto ec = systemError(EIO);
  EXPECT_EQ(ec.value(), EIO);
  EXPECT_EQ(ec.category(), boost::system::system_category());
  // Zero means success, so the code converts to false.
  EXPECT_FALSE(systemError(0));
}

TEST(SystemError, LastErrorIsTheFailedCallsErrno) {
  ASSERT_EQ(::open("/nonexistent/for/sure", O_RDONLY | O_CLOEXEC), -1);
  const auto ec = lastError();
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_EQ(ec.category(), boost::system::system_category());
}

}  // namespace
