/*
 * Runs argument lists through a small FlagSet and checks three things: the values stored, the
 * arguments left over and the text of errors and usage. makeSet binds the flags to an Opts, Parse
 * writes through those pointers, and Args, error or Usage is then asked for the rest. The cases
 * are tables, each run with a fresh Opts and FlagSet.
 */
#include <gtest/gtest.h>

#include "core/flags.h"

using vigrel::FlagSet;

namespace {

struct Opts {
  std::string pin, code;
  bool router = false, local = false;
};

// The set keeps pointers into o, so o must outlive it and must not move.
FlagSet makeSet(Opts& o) {
  FlagSet fs("install");
  fs.String("pin", &o.pin, "", "removal `PIN` for a device without an account");
  fs.String("code", &o.code, "", "connection code");
  fs.Bool("router", &o.router, false, "protect the whole network");
  fs.Bool("local-only", &o.local, false, "never contact Lumivale servers");
  return fs;
}

TEST(Flags, ValueFormsAndStops) {
  struct Case {
    std::vector<std::string> args;
    std::string pin;
    bool router;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-pin=1234"}, "1234", false, {}},
      {{"--pin", "1234", "x"}, "1234", false, {"x"}},
      {{"-pin", "1", "--pin=2"}, "2", false, {}},               // last wins
      {{"-router", "false"}, "", true, {"false"}},              // switch takes no next arg
      {{"-router=false", "a"}, "", false, {"a"}},
      {{"--router=T"}, "", true, {}},
      {{"a", "-pin=1"}, "", false, {"a", "-pin=1"}},            // stops at first positional
      {{"--", "-pin=1"}, "", false, {"-pin=1"}},                // "--" consumed
      {{"-", "-pin=1"}, "", false, {"-", "-pin=1"}},            // lone "-" stops, kept
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so a value from the row before can't make this one pass.
    Opts o;
    FlagSet fs = makeSet(o);
    ASSERT_EQ(fs.Parse(c.args), FlagSet::Outcome::Ok);
    EXPECT_EQ(o.pin, c.pin);
    EXPECT_EQ(o.router, c.router);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string error;
  } cases[] = {
      {{"-x"}, FlagSet::Outcome::Error, "flag provided but not defined: -x"},
      {{"-pin"}, FlagSet::Outcome::Error, "flag needs an argument: -pin"},
      {{"-router=x"}, FlagSet::Outcome::Error, "invalid boolean value \"x\" for -router: parse error"},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = makeSet(o);
    EXPECT_EQ(fs.Parse(c.args), c.want);
    // Help is an outcome of its own and leaves the error text empty.
    EXPECT_EQ(fs.error(), c.error);
  }
}

TEST(Flags, OptionListFormat) {
  Opts o;
  FlagSet fs("install");
  fs.String("pin", &o.pin, "", "removal `PIN`");
  fs.String("code", &o.code, "C:\\x", "connection code");
  fs.Bool("router", &o.router, false, "protect the network");
  fs.Bool("v", &o.local, true, "verbose");
  // Flags are listed by name, so "code" precedes "pin" although it was added later. The word in
  // backquotes becomes the placeholder. Empty and false defaults aren't shown, and the one-letter
  // flag keeps its text on the same line.
  EXPECT_EQ(fs.Usage(),
            "Usage of install:\n"
            "  -code string\n    \tconnection code (default \"C:\\\\x\")\n"
            "  -pin PIN\n    \tremoval PIN\n"
            "  -router\n    \tprotect the network\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
