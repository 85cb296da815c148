// Stands in for the chassis secret store in tests. Only `coffer list` is known: it copies the
// file named by COFFER_STANDIN_NAMES to standard output byte for byte (so a test controls line
// ends and encoding) and exits 0. It exits 1 when the variable is unset or the file cannot be
// read, with COFFER_STANDIN_EXIT's value after printing when that is set, and never ends when
// COFFER_STANDIN_HANG is set. Any other command line exits 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "list") return 2;
  if (std::getenv("COFFER_STANDIN_HANG") != nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  const char* path = std::getenv("COFFER_STANDIN_NAMES");
  if (path == nullptr) return 1;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 1;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return 1;
  if (std::fflush(stdout) != 0) return 1;
  if (const char* code = std::getenv("COFFER_STANDIN_EXIT")) return std::atoi(code);
  return 0;
}
