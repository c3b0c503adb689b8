/*
 * Drives run_program() with small shell commands and checks the record it hands back: exit code,
 * signal, captured streams and flags. A signal death or a program that cannot start shows as code
 * -1, so the tests look at signal, started or timed_out to tell those cases apart.
 */
#include "test-support/src/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "test-support/src/scratch.h"

namespace orrelwick::test_support {
namespace {

TEST(ProcessTest, RunsAProgramWithItsInputAndEnvironmentAndKeepsItsStreamsApart) {
  ::setenv("ORRELWICK_PROCESS_TEST_GONE", "here", 1);
  // The input has a NUL as its sixth byte, so its length of 12 must be given; a plain literal
  // would end after "line\n". An entry with = sets a variable, split at the first = so the value
  // is "a=b", and a bare name removes one the parent has.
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

TEST(ProcessTest, MergesStreamsInOrderRunsInADirectoryAndLosesNoLargeOutput) {
  TempDir dir("process-test");
  ProgramOptions merged;
  merged.merge_output = true;
  merged.cwd = dir.path();
  const ProgramRun run = run_program({"sh", "-c", "echo 1; echo 2 >&2; pwd"}, merged);
  EXPECT_EQ(run.out, "1\n2\n" + dir.path().string() + "\n");
  EXPECT_EQ(run.err, "");
  // More than a pipe holds, on both streams at once.
  const ProgramRun big =
      run_program({"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_EQ(big.code, 0);
  EXPECT_EQ(big.out.size(), 300000u);
  EXPECT_EQ(big.err.size(), 200000u);
}

TEST(ProcessTest, EndsAProgramThatSaidItsLineOrOutlivedItsTime) {
  using namespace std::chrono_literals;
  ProgramOptions stop;
  stop.stop_after = "ready";
  stop.timeout = 20s;
  // exec puts sleep in the shell's own process, so the kill ends the sleeper itself and leaves no
  // child holding the streams open.
  const ProgramRun stopped = run_program({"sh", "-c", "echo ready >&2; exec sleep 30"}, stop);
  EXPECT_EQ(stopped.code, -1);
  EXPECT_EQ(stopped.signal, SIGKILL);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.err, "ready\n");

  ProgramOptions brief;
  brief.timeout = 200ms;
  const ProgramRun late = run_program({"sleep", "30"}, brief);
  EXPECT_TRUE(late.timed_out);
  EXPECT_EQ(late.code, -1);
  EXPECT_FALSE(run_program({"/nonexistent/program"}).started);
  EXPECT_TRUE(have_program("sh"));
  EXPECT_FALSE(have_program("orrelwick-no-such-program"));
}

}  // namespace
}  // namespace orrelwick::test_support
