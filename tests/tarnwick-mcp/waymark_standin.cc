// Stands in for the chassis route program in tests. It writes what it was started with to the
// file named by WAYMARK_STANDIN_RECORD, as one JSON object {"args":[..],"cwd":..,"principal":..}
// (principal null when WAYMARK_PRINCIPAL is unset); then copies the file named by
// WAYMARK_STANDIN_OUT to standard output and the one named by WAYMARK_STANDIN_ERR to standard
// error, byte for byte (an unset variable or a missing file writes nothing), and exits with the
// number held by the file named by WAYMARK_STANDIN_EXIT (0 when unset or missing). The test
// rewrites the files between calls. A record that cannot be written exits 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "wire/json.h"

namespace {

// The bytes of the file the variable names; empty when it is unset or the file is missing.
std::string file_of(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool copy(const char* variable, std::FILE* to) {
  const std::string bytes = file_of(variable);
  return std::fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size() && std::fflush(to) == 0;
}

bool record(int argc, char** argv) {
  const char* path = std::getenv("WAYMARK_STANDIN_RECORD");
  if (path == nullptr) return true;
  wire::JsonValue args = wire::JsonValue::array();
  for (int i = 1; i < argc; ++i) args.push(argv[i]);
  char cwd[4096];
  const char* principal = std::getenv("WAYMARK_PRINCIPAL");
  wire::JsonValue out = wire::JsonValue::object();
  out.add("args", std::move(args))
      .add("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? wire::JsonValue(cwd) : wire::JsonValue())
      .add("principal", principal != nullptr ? wire::JsonValue(principal) : wire::JsonValue());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << wire::json_write(out);
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (!record(argc, argv)) return 2;
  if (!copy("WAYMARK_STANDIN_OUT", stdout) || !copy("WAYMARK_STANDIN_ERR", stderr)) return 2;
  return std::atoi(file_of("WAYMARK_STANDIN_EXIT").c_str());
}
