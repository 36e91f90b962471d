/*
 * Keeps the commands in one process-wide table and runs the one named by the first argument.
 * Registration has to come before Main, which looks the name up in that table and turns the
 * command's error into text and an exit status.
 */
#include "ext/tools/control/command.h"

#include <map>
#include <ostream>

#include "ext/tools/conf/common.h"

namespace norrix::tools::control {
namespace {

std::map<std::string, std::unique_ptr<Command>>& Registry() {
  // Allocated once and not freed, so the table stays usable while other static objects are created
  // or destroyed.
  static auto* registry = new std::map<std::string, std::unique_ptr<Command>>();
  return *registry;
}

void PrintLines(const std::vector<std::string>& lines, std::ostream& out) {
  for (const auto& line : lines) out << line << "\n";
}

}  // namespace

const Error& ErrHelp() {
  static const Error* help = new Error(errors::New("flag: help requested"));
  return *help;
}

Error RegisterCommand(std::unique_ptr<Command> command) {
  std::string name = conf::ToLower(command->Name());
  if (name.empty()) return newError("empty command name");
  Registry()[name] = std::move(command);
  return {};
}

void PrintUsage(std::ostream& out) {
  for (const auto& [name, command] : Registry()) {
    if (command->Hidden()) continue;
    Description d = command->Describe();
    std::string usage;
    for (size_t i = 0; i < d.Usage.size(); ++i) usage += (i > 0 ? " " : "") + d.Usage[i];
    out << "    " << name << " \t\t\t {" << d.Short << " [" << usage << "]}\n";
  }
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string name = args.empty() ? "" : args[0];
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    err << "Unknown command: " << name << "\n\n";
    err << "norrixctl <command>\n";
    err << "Available commands:\n";
    PrintUsage(err);
    err.flush();
    return 255;
  }
  Command& command = *it->second;
  // At least one argument exists here: with none the name is empty, and RegisterCommand lets no
  // empty name into the table, so the lookup has already failed.
  Error e = command.Execute(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!e) return 0;
  if (e == ErrHelp()) {
    PrintLines(command.Describe().Usage, out);
    out.flush();
    return 0;
  }
  err << e.String() << "\n\n";
  // Flushed before the usage lines so that the error comes first when both streams share a
  // terminal.
  err.flush();
  PrintLines(command.Describe().Usage, out);
  out.flush();
  return 255;
}

}  // namespace norrix::tools::control
