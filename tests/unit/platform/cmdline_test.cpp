/*
 * Checks the quoting of single arguments for a Windows command line, the splitting of such a line
 * back into arguments, and small helpers for Windows paths. QuoteArg is compared with fixed texts,
 * then binPath and splitBinPath with each other, and then splitBinPath with lines that have loose
 * spacing, odd quotes or no closing quote. The tables print the failing input, so a broken rule
 * can be found from the message alone.
 */
#include <gtest/gtest.h>

#include "platform/windows/cmdline.h"

namespace vigrel::platform::windows {
namespace {

TEST(QuoteArg, StandardRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"run", "run"},
      {"C:\\dir\\x.exe", "C:\\dir\\x.exe"},  // backslashes alone mean nothing
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},  // a\"b: the backslash before the quote doubles
      {"C:\\x y\\", "\"C:\\x y\\\\\""},  // trailing backslashes double inside quotes
      {"C:\\x\\\\", "C:\\x\\\\"},
      {"\"", "\"\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArg(c.in), c.want) << c.in;
}

TEST(BinPath, SplitGivesBackWhatWasQuoted) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe", "run"},
      {"C:\\x.exe", "-config", "D:\\with space\\", "", "a\"b", "\\\\server\\share\\", "x\\\\\"y", "\"\""},
      {"C:\\x.exe", "tab\tsep", "trailing\\"},
  };
  for (const auto& argv : cases) {
    // The program name goes in separately because it is split by other rules than the arguments;
    // the result must again hold both, empty arguments included.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    EXPECT_EQ(splitBinPath(binPath(argv[0], args)), argv) << binPath(argv[0], args);
  }
}

TEST(SplitBinPath, SystemRules) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"C:\\x.exe", {"C:\\x.exe"}},
      {"\"C:\\Program Files\\x.exe\" run", {"C:\\Program Files\\x.exe", "run"}},
      // The program name takes backslashes literally and ends at its quote.
      {"\"C:\\a\\\" b", {"C:\\a\\", "b"}},
      {"\"C:\\a b\"x y", {"C:\\a b", "x", "y"}},
      {"C:\\x.exe  a   b  ", {"C:\\x.exe", "a", "b"}},
      {"x \"\" b", {"x", "", "b"}},
      {"x a\\\\\\\"b", {"x", "a\\\"b"}},    // 2n+1 backslashes: n and a quote
      {"x a\\\\\"b c\"", {"x", "a\\b c"}},  // 2n backslashes: n, and quoting starts
      {"x a\\b", {"x", "a\\b"}},
      {"x \"a\"\"b\"", {"x", "a\"b"}},  // a doubled quote inside quotes is one
      {"x \"unterminated arg", {"x", "unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitBinPath(c.in), c.want) << c.in;
}

TEST(WindowsPaths, JoinDirBase) {
  EXPECT_EQ(JoinPath("C:\\ProgramData", "Lumivale Vigrel"), "C:\\ProgramData\\Lumivale Vigrel");
  // A drive root already ends in a backslash, so no second one is added.
  EXPECT_EQ(JoinPath("C:\\", "x"), "C:\\x");
  EXPECT_EQ(DirOf("C:\\Program Files\\Lumivale Vigrel\\a.exe"), "C:\\Program Files\\Lumivale Vigrel");
  // The root keeps its backslash, as C: alone would mean the current directory of that drive.
  EXPECT_EQ(DirOf("C:\\a.exe"), "C:\\");
  EXPECT_EQ(BaseOf("D:\\Tools/lumivale-vigrel.exe"), "lumivale-vigrel.exe");
  EXPECT_TRUE(SameName("Lumivale-Vigrel.EXE", "lumivale-vigrel.exe"));
  // Case is ignored but nothing is trimmed: the trailing space makes another name.
  EXPECT_FALSE(SameName("lumivale-vigrel.exe ", "lumivale-vigrel.exe"));
}

TEST(ToolPath, SystemToolsLiveInTheSystemDirectory) {
  const std::string sys = "C:\\Windows\\system32";
  EXPECT_EQ(ToolPath(sys, "sc.exe"), "C:\\Windows\\system32\\sc.exe");
  // A bare name gets .exe if it has none and goes under the system directory, PowerShell into its
  // own subdirectory; a full path comes back unchanged.
  EXPECT_EQ(ToolPath(sys, "icacls"), "C:\\Windows\\system32\\icacls.exe");
  EXPECT_EQ(ToolPath(sys, "reg"), "C:\\Windows\\system32\\reg.exe");
  EXPECT_EQ(ToolPath(sys, "powershell.exe"), "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(ToolPath(sys, "D:\\tools\\x.exe"), "D:\\tools\\x.exe");
}

}  // namespace
}  // namespace vigrel::platform::windows
