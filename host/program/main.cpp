// tavrik-host: starts the framework from its main configuration and serves
// it over HTTP until SIGINT or SIGTERM.
//
//   tavrik-host [--config FILE] [--address A] [--port N] [--uploads FOLDER]
//               [--script-name /PREFIX] [--data FOLDER]
//
// Without --config the main configuration lies beside the program
// ("tavrik-host.xml", else "XMLServer.xml", else "Config.xml"). The other
// options replace what its WebHost element says; --port 0 takes a free
// port. Once serving, the program prints the configuration file, the pools
// with their collections and modules, the access log's file, and then
// "Serving on URL". A configuration
// that cannot be loaded ends it with the file and the reason, and status 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/FrameworkHost.h"

namespace {

const char kUsage[] =
    "usage: tavrik-host [OPTION VALUE]...\n"
    "Serves the application of a main configuration over HTTP until SIGINT or SIGTERM.\n"
    "\n"
    "  --config FILE         the main configuration (default: tavrik-host.xml, else\n"
    "                        XMLServer.xml, else Config.xml beside the program)\n"
    "  --address A           the IPv4 address to serve on (WebHost/Address)\n"
    "  --port N              the port, 0 for a free one (WebHost/Port)\n"
    "  --uploads FOLDER      where uploaded files are kept while a request runs\n"
    "  --script-name /PREFIX the path the application is reached under\n"
    "  --data FOLDER         the folder requests may save files into (WebHost/DataFolder)\n"
    "  --help                this text\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// A message as lines of its own: the context lines of a failure end with CR LF.
std::string Lines(const WideString& message) {
  std::string text = WideToUtf8(message);
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  host::HostOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--config") {
      options.ConfigFile = value;
    } else if (arg == "--address") {
      options.Address = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || !end || *end || port < 0 || port > 65535) return Usage();
      options.Port = uint16_t(port);
    } else if (arg == "--uploads") {
      options.UploadFolder = value;
    } else if (arg == "--script-name") {
      options.ScriptName = value;
    } else if (arg == "--data") {
      options.DataFolder = value;
    } else {
      return Usage();
    }
  }
  // The signals are taken by sigwait below, never by a handler; every
  // thread started from here on inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  host::FrameworkHost framework(options);
  try {
    framework.Start();
  } catch (const Exception& e) {
    std::fprintf(stderr, "tavrik-host: cannot start with %s:\n%s\n",
                 framework.ConfigFile().empty() ? "no main configuration" : framework.ConfigFile().c_str(),
                 Lines(e.Message()).c_str());
    return 1;
  }
  for (const std::string& line : framework.StartLines()) std::printf("%s\n", line.c_str());
  std::printf("Serving on %s\n", framework.Url().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  std::printf("Stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  if (!framework.Stop()) {
    std::fprintf(stderr, "tavrik-host: requests were still running after the grace time\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  return 0;
}
