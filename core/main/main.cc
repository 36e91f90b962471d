// The norrix server: parse flags, print the version lines, load the configuration, build and
// start the server, wait for SIGINT or SIGTERM, close.

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/common/platform/platform.h"
#include "core/common/task/loops.h"
#include "core/config_loader.h"
#include "core/instance.h"
#include "core/main/confloader/confloader.h"
#include "core/main/distro/all/all.h"
#include "core/main/flags.h"
#include "core/version.h"

namespace norrix::main {
namespace {

constexpr errors::Component newError{"core/main"};

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ConfigPath(const std::string& flag) {
  if (!flag.empty()) return flag;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) {
    std::string p = platform::JoinPath(cwd, "config.json");
    if (IsFile(p)) return p;
  }
  std::string p = platform::GetConfigurationPath();
  if (IsFile(p)) return p;
  return "";
}

std::string GetConfigFormat(std::string format) {
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return format == "pb" || format == "protobuf" ? "protobuf" : "json";
}

// Scans the plugin directory; plugins are not supported, so any ".so" file is an error.
Error LoadPlugins() {
  std::string dir = platform::GetPluginDirectory();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::PathOp("open", dir, Error::Foreign(std::strerror(errno)));
  Error result;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (IsFile(platform::JoinPath(dir, name)) && name.ends_with(".so")) {
      result = errors::New("plugin: not implemented");
      break;
    }
  }
  ::closedir(d);
  return result;
}

Result<std::shared_ptr<core::Instance>> StartupServer(const std::string& path,
                                                      const std::string& format) {
  auto data = confloader::LoadConfig(path);
  if (!data) return std::unexpected(newError("failed to load config: ", path).Base(data.error()));
  auto config = core::LoadConfig(GetConfigFormat(format), path, std::move(*data));
  if (!config) {
    return std::unexpected(newError("failed to read config file: ", path).Base(config.error()));
  }
  auto server = core::Instance::New(*config);
  if (!server) return std::unexpected(newError("failed to create server").Base(server.error()));
  return server;
}

int Main(int argc, char** argv) {
  FlagSet flags(argc > 0 ? argv[0] : "norrix");
  flags.String("config", "", "Config file for Norrix.");
  flags.Bool("version", "Show current version of Norrix.");
  flags.Bool("test", "Test config file only, without launching Norrix server.");
  flags.String("format", "json", "Format of input file.");
  flags.Bool("plugin", "True to load plugins.");
  std::string err;
  if (!flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), err)) {
    std::cerr << err;
    return 2;
  }

  for (const auto& line : core::VersionStatement()) std::cout << line << "\n";
  std::cout.flush();
  if (flags.GetBool("version")) return 0;

  if (flags.GetBool("plugin")) {
    if (Error e = LoadPlugins()) {
      std::cout << "Failed to load plugins: " << e.String() << std::endl;
      return 255;
    }
  }

  // Block the termination signals in every thread (the loop threads inherit the mask) so that
  // only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::shared_ptr<core::Instance> server;
  {
    auto built = StartupServer(ConfigPath(flags.GetString("config")), flags.GetString("format"));
    if (!built) {
      std::cout << built.error().String() << std::endl;
      return 23;
    }
    server = std::move(*built);
  }  // the decoded configuration and the tool's output are released here

  if (flags.GetBool("test")) {
    std::cout << "Configuration OK." << std::endl;
    return 0;
  }

  task::DefaultLoops().Start();
  if (Error e = server->Start()) {
    std::cout << "Failed to start " << e.String() << std::endl;
    std::cout.flush();
    std::_Exit(255);  // nothing is closed: the started features die with the process
  }

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  (void)server->Close();
  task::DefaultLoops().Stop();
  return 0;
}

}  // namespace
}  // namespace norrix::main

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  norrix::distro::RegisterAll();
  return norrix::main::Main(argc, argv);
}
