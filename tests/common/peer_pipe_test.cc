// The test fixtures' pipe writes to another process: a reader that has gone
// fails the write, and the test process lives on to say so.
#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "zn_test/peer_client.h"

namespace {

TEST(PeerPipe, AWriteToAGoneReaderFailsInsteadOfEndingTheTest) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(zn_test::WriteWithoutSigpipe(ends[1], "a", 1), 1);
  ::close(ends[0]);
  for (int i = 0; i < 2; ++i) {  // and again: no signal left pending from the first
    errno = 0;
    EXPECT_EQ(zn_test::WriteWithoutSigpipe(ends[1], "\n", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(ends[1]);
}

}  // namespace
