// dmictl's subcommands: one function each, found by name in one table.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "servicelayer/manager/manager.h"

namespace CLI {
class App;
}

namespace dmictl {

// What the command line gave; numbers stay text until a handler parses them strictly.
struct Options {
  bool json = false;
  bool raw = false;
  bool verbose = false;            // say which instance is used
  std::vector<std::string> words;  // the subcommand's positional arguments
  bool first = false;
  std::string next;  // row --next KEY
  bool follow = false;
  bool all = false;
  std::string from;  // empty: the newest `limit` events
  std::string limit = "1000";
};

using Connector = std::function<ntorsa::manager::Result<std::unique_ptr<ntorsa::manager::Session>>(
    const ntorsa::manager::Session::Options&)>;

struct Context {
  std::ostream& out;
  std::ostream& err;
  Options options;
  Connector connect;
  bool json_lines = false;  // the command writes JSON lines: its error object is one line too
};

struct Command {
  const char* name;
  const char* help;
  const char* words;  // how its positional arguments read, for --help
  void (*add_options)(CLI::App& command, Options& options);  // nullptr: none beyond the words
  int (*run)(Context& context);
};

// Every subcommand, in the order --help lists them.
const std::vector<Command>& Commands();

// Exit statuses. health adds bits: kExitCouldNotAsk and kExitFailurePredicted together.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a request failed (also "could not ask" in health)
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFailurePredicted = 4;

// The whole program: parses `arguments` (without the program's name), runs the subcommand,
// writes to `out` and `err`, answers the exit status.
int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
        Connector connect = {});

// Shared by the handlers.
// What a person can do about a failure, when there is something ("; start ..."), else "".
std::string WhatToDo(const ntorsa::manager::Error& error);
int Failed(Context& context, const ntorsa::manager::Error& error);
int UsageFailed(Context& context, const std::string& message);
// Connects (as Run's connector does); on failure reports it and answers null.
std::unique_ptr<ntorsa::manager::Session> Open(Context& context);

int RunEvents(Context& context);
int RunHealth(Context& context);
void AddEventsOptions(CLI::App& command, Options& options);
void AddHealthOptions(CLI::App& command, Options& options);

}  // namespace dmictl
