#pragma once
// The commands of norrixctl: one command per process, named by the first argument.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::tools::control {

inline constexpr errors::Component newError{"ext/tools/control"};

// The help record of a command: a one-line summary and the printed usage lines.
struct Description {
  std::string Short;
  std::vector<std::string> Usage;
};

class Command {
 public:
  virtual ~Command() = default;
  virtual std::string Name() const = 0;
  virtual Description Describe() const = 0;
  // Runs with the arguments that follow the command name. Returning ErrHelp() asks for the
  // usage lines.
  virtual Error Execute(const std::vector<std::string>& args) = 0;
  // Hidden commands run when named but are left out of the listing.
  virtual bool Hidden() const { return false; }
};

// The error a command returns for a help request.
const Error& ErrHelp();

// Registers under the lower-cased name (a second command of that name replaces the first); an
// empty name fails with "empty command name". Done at start-up only.
Error RegisterCommand(std::unique_ptr<Command> command);

// The listing: one line per visible command, "    name \t\t\t {Short [usage lines]}".
void PrintUsage(std::ostream& out);

// The program entry after start-up: looks the command up (exactly as written) and runs it.
// Returns the exit status:
//   0   the command succeeded, or printed its usage lines on a help request;
//   255 the command failed: its error text and an empty line on `err`, its usage lines on `out`;
//   255 unknown or missing command: "Unknown command: " and the name, an empty line, the usage
//       line "norrixctl <command>", "Available commands:" and the listing, all on `err`, so that
//       a caller reading `out` never takes the listing for a result.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace norrix::tools::control
