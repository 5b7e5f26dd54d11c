// The command-line flag set.
//
// Flags are registered with a target variable, then Parse walks the
// arguments strictly left to right:
//   -name / --name          a boolean flag set to true
//   -name=value             any flag; booleans take 1 t T TRUE true True
//                           or 0 f F FALSE false False
//   -name value             a text flag takes the next argument, whatever it is
// Parsing stops at the first argument that is not a flag ("word" or a lone
// "-") and after "--". A repeated flag keeps its last value. -h and -help ask
// for the usage text unless the program defines them.
#pragma once

#include <span>
#include <string>
#include <variant>
#include <vector>

namespace harrowlark::base {

class FlagSet {
 public:
  // program: the invocation name shown in the usage heading.
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a flag and sets *target to the default.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  enum class Outcome { kContinue, kHelp, kError };
  struct ParseResult {
    Outcome outcome;
    std::string message;  // for standard error: the usage text, after one error line on kError
  };
  // args: the arguments after the program name.
  ParseResult Parse(std::span<const std::string> args);

  // "Usage of PROGRAM:" and two lines per flag, flags in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::variant<std::string*, bool*> target;
    std::string def;  // text form of the default; shown unless "" or "false"
    std::string usage;
  };
  const Flag* Find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace harrowlark::base
