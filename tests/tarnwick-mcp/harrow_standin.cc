// Stands in for the chassis census program in tests. Only `harrow seats` is known: it copies
// the file named by HARROW_STANDIN_OUT to standard output and the one named by
// HARROW_STANDIN_ERR to standard error, byte for byte (an unset variable writes nothing), then
// exits with HARROW_STANDIN_EXIT's value (0 when unset). When HARROW_STANDIN_HOLD names a
// file, it first waits until that file exists, so a test decides when it ends. Any other
// command line, or a file that cannot be read, exits 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace {

bool copy(const char* variable, std::FILE* to) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size() && std::fflush(to) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "seats") return 2;
  if (const char* hold = std::getenv("HARROW_STANDIN_HOLD")) {
    while (!std::filesystem::exists(hold)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!copy("HARROW_STANDIN_OUT", stdout) || !copy("HARROW_STANDIN_ERR", stderr)) return 2;
  if (const char* code = std::getenv("HARROW_STANDIN_EXIT")) return std::atoi(code);
  return 0;
}
