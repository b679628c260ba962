// tavrik-host: serves HTTP on 127.0.0.1:8080 until SIGINT or SIGTERM.
//
//   tavrik-host [--address A] [--port N] [--uploads FOLDER] [--script-name /PREFIX]
//               [--root FOLDER] [--data FOLDER]
//
// --root and --data name the application's root and data folders, the only
// ones (with the program's "Temp" folder) requests may send files from and
// save uploads into.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/WebHost.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tavrik-host [--address A] [--port N] [--uploads FOLDER] [--script-name /PREFIX]"
               " [--root FOLDER] [--data FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TWebHostSettings settings;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--address") {
      settings.Address = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (!end || *end || port <= 0 || port > 65535) return Usage();
      settings.Port = uint16_t(port);
    } else if (arg == "--uploads") {
      settings.UploadFolder = value;
    } else if (arg == "--script-name") {
      settings.ScriptName = value;
    } else if (arg == "--root") {
      settings.RootFolder = Utf8ToWide(value);
    } else if (arg == "--data") {
      settings.DataFolder = Utf8ToWide(value);
    } else {
      return Usage();
    }
  }
  // The signals are taken by sigwait below, never by a handler.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  TWebHost host(settings, nullptr);
  try {
    host.Start();
  } catch (const Exception& e) {
    std::fprintf(stderr, "tavrik-host: %s\n", WideToUtf8(e.Message()).c_str());
    return 1;
  }
  std::printf("Serving on http://%s:%u/\n", settings.Address.c_str(), unsigned(host.Port()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stops, &signal);
  host.Stop();
  return 0;
}
