// What every program's command line shares: --version, and exit status 2 for a bad command
// line, as the shell's own tools do.
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifndef NTORSA_VERSION
#error "link ntorsa_cli, which defines NTORSA_VERSION"
#endif

namespace ntorsa::cli {

inline constexpr int kUsageError = 2;

inline std::string VersionText(const std::string& program) {
  return program + " (NtOrsa) " + NTORSA_VERSION;
}

// Adds --version, which prints "<program> (NtOrsa) <version>" and exits 0.
inline void AddVersion(CLI::App& app, const std::string& program) {
  app.set_version_flag("--version", VersionText(program));
}

// Ends a parse that failed, as CLI11 would, except that a word which names none of a program's
// commands is reported as that word, not as "A subcommand is required", which reads as if
// nothing had been given.
// `message`, when given, receives what was wrong (for a program's JSON error object).
inline int EndParse(CLI::App& app, const CLI::ParseError& error, std::ostream& out,
                    std::ostream& err, std::string* message) {
  std::vector<std::string> unused = app.remaining();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !unused.empty() &&
      app.get_subcommands().empty()) {
    std::reverse(unused.begin(), unused.end());  // the message lists them last first
    CLI::ExtrasError extras(unused);
    if (message != nullptr) *message = extras.what();
    return app.exit(extras, out, err) == 0 ? 0 : kUsageError;
  }
  if (message != nullptr) *message = error.what();
  return app.exit(error, out, err) == 0 ? 0 : kUsageError;
}

// Parses the command line. Returns the status main should exit with when parsing ends the
// program (0 after --help or --version, 2 after a usage error, whose message CLI11 has
// printed and, when asked for, put in *message), or nothing when the program goes on.
inline std::optional<int> Parse(CLI::App& app, int argc, char** argv,
                                std::string* message = nullptr) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return EndParse(app, error, std::cout, std::cerr, message);
  }
  return std::nullopt;
}

// The same for a program run in-process (its tests): `arguments` without the program's
// name, --help and messages written to `out` and `err`.
inline std::optional<int> Parse(CLI::App& app, std::vector<std::string> arguments,
                                std::ostream& out, std::ostream& err,
                                std::string* message = nullptr) {
  std::reverse(arguments.begin(), arguments.end());  // CLI11 takes them last first
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    return EndParse(app, error, out, err, message);
  }
  return std::nullopt;
}

}  // namespace ntorsa::cli
