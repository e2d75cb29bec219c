/*
 * Follows real descriptors on /dev/null through scope exit, moves, release and explicit close,
 * asking the system each time whether the number is still open.
 */
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using orvane::base::UniqueFd;

// F_GETFD changes nothing and fails on a closed descriptor.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhenItGoesOutOfScope) {
  int raw = -1;
  {
    const UniqueFd fd(openNull());
    raw = fd.get();
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, MovingHandsOverOwnership) {
  UniqueFd from(openNull());
  const int raw = from.get();
  UniqueFd to(std::move(from));
  EXPECT_FALSE(from.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(to.get(), raw);
  UniqueFd other(openNull());
  const int otherRaw = other.get();
  other = std::move(to);  // the descriptor other held is closed
  // Checked before anything else is opened, since the system may hand out a closed number again.
  EXPECT_FALSE(isOpen(otherRaw));
  EXPECT_EQ(other.get(), raw);
  EXPECT_TRUE(isOpen(raw));
}

TEST(UniqueFd, ReleaseGivesUpOwnershipWithoutClosing) {
  int raw = -1;
  {
    UniqueFd fd(openNull());
    raw = fd.release();
    EXPECT_FALSE(fd.valid());
  }
  // The test now owns the descriptor and must close it itself.
  EXPECT_TRUE(isOpen(raw));
  ::close(raw);
}

TEST(UniqueFd, CloseReportsTheResultAndLeavesNothingOwned) {
  UniqueFd fd(openNull());
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd.valid());
  // An empty owner holds -1, which its destructor does not pass to close.
  EXPECT_EQ(UniqueFd().get(), -1);
}

}  // namespace
