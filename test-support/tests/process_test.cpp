#include "test-support/src/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace orrelwick::test_support {
namespace {

TEST(ProcessTest, RunsAProgramWithItsInputAndEnvironmentAndKeepsItsStreamsApart) {
  ::setenv("ORRELWICK_PROCESS_TEST_GONE", "here", 1);
  const ProgramRun run =
      run_program({"sh", "-c",
                   "cat; printf '%s|%s' \"$ORRELWICK_PROCESS_TEST_SET\" "
                   "\"${ORRELWICK_PROCESS_TEST_GONE-unset}\" >&2; exit 3"},
                  {std::string("line\n\0binary", 12),
                   {"ORRELWICK_PROCESS_TEST_SET=a=b", "ORRELWICK_PROCESS_TEST_GONE"}});
  ::unsetenv("ORRELWICK_PROCESS_TEST_GONE");
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.out, std::string("line\n\0binary", 12));
  EXPECT_EQ(run.err, "a=b|unset");

  const ProgramRun killed = run_program({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.code, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(run_program({"orrelwick-no-such-program"}).code, -1);
}

}  // namespace
}  // namespace orrelwick::test_support
