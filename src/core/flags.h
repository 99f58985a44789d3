#pragma once
// Command-line options with the product's long-standing semantics: one or
// two dashes; text options take "-name=value" or "-name value"; switches
// take a value only after "="; parsing stops at the first non-option, at a
// lone "-" and after "--"; the last of a repeated option wins.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vigrel {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registration; the pointers must outlive Parse.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, long long* target, long long def, std::string usage);

  // Parses args. On Error the message (e.g. "flag provided but not defined:
  // -x") is in error(); on Error and Help the caller prints Usage().
  Outcome Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& error() const { return error_; }
  // Whether the option was given on the command line.
  bool Set(const std::string& name) const { return given_.count(name) > 0; }

  // "Usage of NAME:\n" and the option list, sorted by name.
  std::string Usage() const;
  std::string Defaults() const;

  // Parse + print to stderr; returns the exit status to end with (0 for
  // help, 2 for an error) or -1 to carry on.
  int ParseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    enum Kind { kString, kBool, kInt } kind;
    std::string name, usage, def;
    void* target;
  };
  bool parseOne(std::size_t& i, const std::vector<std::string>& args, Outcome& out);
  bool setValue(Flag& f, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
  std::map<std::string, bool> given_;
};

}  // namespace vigrel
