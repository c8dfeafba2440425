/*
 * Tests of the run log: which folder it goes to, how its lines are stamped, and what the logger
 * does when it has a file, cannot open one or was never given one. The logger tests set LogFile on
 * a Logger and then call Init, which must succeed before Debug or Error may be used. The folder
 * and timestamp tests instead change environment variables, state shared by the whole process.
 */
#include "testpardaloxconn/run_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "platform/stamped_line.h"
#include "testpardaloxconn/settings.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"

namespace {

using testsupport::ScopedEnv;

// The tag keeps the tests' folders apart and the process id those of parallel runs. Anything left
// under the same name is deleted first, and the caller removes the folder when done.
std::filesystem::path FreshDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("pardalox-runlog-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(FindTempDir, FollowsSystemRootAsItStands) {
  struct Case {
    std::optional<std::string> systemRoot;
    std::string expected;
  };
  // An unset and an empty variable both give the default. Any other value is kept as it is, spaces
  // included, with "\temp" appended, so a trailing backslash ends up doubled.
  const Case cases[] = {
      {std::nullopt, "c:\\windows\\temp"},      {"", "c:\\windows\\temp"},
      {"C:\\Windows", "C:\\Windows\\temp"},     {"C:\\Windows\\", "C:\\Windows\\\\temp"},
      {" D:/Win dows ", " D:/Win dows \\temp"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("SystemRoot", c.systemRoot);
    EXPECT_EQ(pardalox::findTempDir(), c.expected) << "SystemRoot=" << c.systemRoot.value_or("<unset>");
  }
}

TEST(ProcessLogger, TimestampIsLocalDateAndTimeToTheSecond) {
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(platform::Timestamp(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(platform::Timestamp(1552579509), "2019/03/14 16:05:09 ");
  // The same instant in a zone 5:30 ahead of UTC: 16:05:09 becomes 21:35:09. The C library may
  // keep the old zone until tzset reads TZ again.
  ScopedEnv tz2("TZ", "Asia/Kolkata");
  ::tzset();
  EXPECT_EQ(platform::Timestamp(1552579509), "2019/03/14 21:35:09 ");
}

TEST(Logger, WritesTimestampedLinesToConsoleAndTruncatedFile) {
  const auto dir = FreshDir("lines");
  const auto path = dir / "TestPardaloxConnection.log";
  // Longer than all the run writes: a log written over without truncation
  // keeps its tail.
  testsupport::WriteFile(path.string(), std::string(4096, 'x') + "\nleft behind by an earlier run of the tool\n");

  testing::internal::CaptureStdout();
  {
    pardalox::Logger log;
    log.LogFile = path.string();
    // Init returns an error object, so false means the file is open.
    ASSERT_FALSE(log.Init());
    log.Debug("plain");
    log.Debug("ends with a break\n");
    log.Debug("first\n\tsecond");
    log.Error("failed");
    log.Close();
  }
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string file = testsupport::ReadFile(path);
  EXPECT_EQ(console, file);

  const std::string ts = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // Each call adds one stamp and one newline: a message that ends in a break leaves a blank line,
  // and an inner break gets no stamp of its own. The closing help line comes from the logger, not
  // from a call here. The path is escaped so that its dots match literally.
  const std::regex expected(ts + "- plain\n" +                              //
                            ts + "- ends with a break\n\n" +                //
                            ts + "- first\n\tsecond\n" +                    //
                            ts + "- failed\n" +                             //
                            ts + R"(- For help, please send the log \()" +  //
                            std::regex_replace(path.string(), std::regex(R"([.\\/()])"), R"(\$&)") +
                            R"(\) to the Pardalox Team at )" + std::string(pardalox::supportEmail) + "\n");
  EXPECT_TRUE(std::regex_match(file, expected)) << file;
  std::filesystem::remove_all(dir);
}

TEST(Logger, InitReportsTheFileSystemsReason) {
  const auto dir = FreshDir("missing");
  pardalox::Logger log;
  log.LogFile = (dir / "no-such-dir" / "TestPardaloxConnection.log").string();
  const platform::Error err = log.Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "error opening log file: open " + log.LogFile + ": No such file or directory");
  EXPECT_EQ(log.FileHandle, nullptr);
  std::filesystem::remove_all(dir);
}

TEST(LoggerDeathTest, DebugWithoutOpenFileEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pardalox::Logger log;
        log.Debug("never written");
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} no open file handle for log file\n$");
}

}  // namespace
