// The secrets no test output may show, and the check that they do not.
//
// A test-wide registry: the tokens and server_url passwords of the
// configurations that tests hand to the programs they run are added by
// Process on its own (AddSecretsFromArgs), and a test that runs the agent in
// its own process adds its secrets itself. Every output a test captures is
// checked against every secret known at that moment: Process checks all that
// its child printed, on standard output and standard error, when the child
// ends; in-process captures call CheckCaptured. A secret found fails the
// running test. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowlark::testing {

// Adds a secret. Texts shorter than 8 bytes are not added: they would turn
// up in output by chance.
void AddSecret(std::string_view secret);

// Adds the secrets of a configuration file's text: its token (trimmed, as
// the agent uses it) and the password of its server_url (as written and
// decoded). Text that is not a JSON object adds nothing.
void AddSecretsFromConfig(std::string_view json);

// Adds the secrets a command line hands to a program: the configuration file
// named by -config (read relative to cwd when relative), and a receiver's
// --token or --token-file.
void AddSecretsFromArgs(const std::vector<std::string>& argv, const std::string& cwd);

// Fails the running test when text, captured from source, shows any secret
// added so far.
void CheckCaptured(std::string_view source, std::string_view text);

// The first secret added so far that text shows, if any: for a capture too
// long to keep, checked piece by piece on a thread where a failure could not
// be reported.
std::optional<std::string> FindSecret(std::string_view text);

}  // namespace harrowlark::testing
