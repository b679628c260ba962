// The import tool's program.
#include <cstdio>

int main(int argc, char** argv) {
  std::puts("brelmor: the import tool's window is not built yet");
  return 0;
}
