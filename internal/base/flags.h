// The command-line flag set.
//
// Flags are registered with a target variable, then Parse walks the
// arguments strictly left to right:
//   -name / --name          a boolean flag set to true
//   -name=value             any flag; booleans take 1 t T TRUE true True
//                           or 0 f F FALSE false False
//   -name value             a text or integer flag takes the next argument,
//                           whatever it is
// An integer flag takes a decimal whole number within the bounds it was
// registered with. Parsing stops at the first argument that is not a flag
// ("word" or a lone "-") and after "--". A repeated flag keeps its last value.
// -h and -help ask for the usage text unless the program defines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace harrowlark::base {

class FlagSet {
 public:
  // How messages and the usage text name a flag: "-name", as the agent always
  // has, or "--name", as the gateway's users type them. Either form parses.
  enum class Dashes { kOne, kTwo };

  // program: the invocation name shown in the usage heading.
  explicit FlagSet(std::string program, Dashes dashes = Dashes::kOne)
      : program_(std::move(program)), dashes_(dashes) {}

  // Registers a flag and sets *target to the default.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);
  // A whole number from min to max. REQUIRES: min <= def <= max.
  void Int(std::string name, std::int64_t* target, std::int64_t def, std::int64_t min,
           std::int64_t max, std::string usage);

  enum class Outcome { kContinue, kHelp, kError };
  struct ParseResult {
    Outcome outcome;
    std::string message;  // for standard error: the usage text, after one error line on kError
    std::string error;    // on kError, that one line alone
    // Where the flags ended: the index in args of the first argument that
    // was not parsed ("word", a lone "-", whatever follows "--").
    std::size_t next = 0;
    // The names of the flags the arguments set, in order, a repeated one
    // each time: a caller can tell a value given from its default.
    std::vector<std::string> given;
  };
  // args: the arguments after the program name.
  ParseResult Parse(std::span<const std::string> args);

  // "Usage of PROGRAM:" and two lines per flag, flags in name order.
  std::string Usage() const;

 private:
  struct IntTarget {
    std::int64_t* value;
    std::int64_t min;
    std::int64_t max;
  };
  struct Flag {
    std::string name;
    std::variant<std::string*, bool*, IntTarget> target;
    std::string def;  // text form of the default; shown unless "", "false" or "0"
    std::string usage;
  };
  const Flag* Find(std::string_view name) const;
  // name with the dashes messages show.
  std::string Named(std::string_view name) const;

  std::string program_;
  Dashes dashes_;
  std::vector<Flag> flags_;
};

}  // namespace harrowlark::base
