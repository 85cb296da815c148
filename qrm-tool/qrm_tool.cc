// qrm: the operator's view of a table file, and the way to seed one by hand.
//
//   qrm info FILE     superblock, current commit, trailer and schema
//   qrm rows FILE     one JSON object per live row, in row order
//   qrm verify FILE   full validation plus every row's check and every cell; exit 0 only when
//                     nothing is wrong, else one line per finding
//   qrm digest FILE   the mero digest of the table as 64 hex characters
//   qrm schema FILE   the schema as the JSON array create takes
//   qrm create FILE --schema SCHEMA.json [--rows N]
//                     a new table (an existing FILE is refused, never replaced) reserving N rows
//                     before its heap (default 1024; the table grows past them)
//   qrm append FILE   the rows on standard input, one JSON object per line as rows prints them,
//                     all committed together or none (a bad line appends nothing)
//
// So `qrm schema A > s.json; qrm create B --schema s.json; qrm rows A | qrm append B` copies
// the live rows of A into a new table B with the same mero digest.
//
// Exit status: 0 success (verify: clean), 1 the file or the input is refused or verify found
// problems, 2 usage. Store errors are shown by their QRM_E_ names with the registry's
// explanation.
#include "qrm-tool/qrm_tool.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "qrm-core/io_cause.h"

namespace qrm_tool {

std::string describe(qrm::Code code) {
  std::string out(qrm::error_name(code));
  if (const qrm::RegistryEntry* entry = qrm::find_registry_entry(code)) {
    out += " — ";
    out += entry->explanation;
  }
  return out;
}

int refuse(const std::string& where, qrm::Code code) {
  std::string cause;
  if (code == qrm::Code::kIo) {
    if (auto os = qrm::last_io_cause()) cause = " (" + os->message + ")";
  }
  std::fprintf(stderr, "qrm: %s: %s%s\n", where.c_str(), describe(code).c_str(), cause.c_str());
  return kFailed;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "qrm: %s\n", message.c_str());
  return kFailed;
}

}  // namespace qrm_tool

namespace {

std::string usage_text() {
  using namespace qrm_tool;
  return "usage: qrm info|rows|verify|digest|schema FILE\n"
         "       qrm create FILE --schema SCHEMA.json [--rows N]\n"
         "       qrm append FILE < ROWS.jsonl\n"
         "  schema  the fields as a JSON array of {\"name\", \"type\"} with, where needed,\n"
         "          \"len\" (FIXED_TEXT, FIXED_BYTES), \"scale\", \"hint\", \"nullable\"\n"
         "  create  a new table from such an array (never replaces FILE), N rows reserved\n"
         "          before its heap (default " +
         std::to_string(kDefaultRowCapacity) +
         ")\n"
         "  append  one JSON object per line, as `qrm rows` prints them (BYTES as 0x-hex);\n"
         "          every line is checked first and a bad one appends nothing; a line may\n"
         "          hold " +
         std::to_string(kMaxLineBytes >> 20) + " MiB, the input " +
         std::to_string(kMaxInputBytes >> 30) + " GiB\n";
}

int usage(const std::string& problem = {}) {
  if (!problem.empty()) std::fprintf(stderr, "qrm: %s\n", problem.c_str());
  std::fputs(usage_text().c_str(), stderr);
  return qrm_tool::kUsage;
}

// A whole number from 1 up, in decimal digits only.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return std::nullopt;
    }
  }
  if (n == 0) return std::nullopt;
  return n;
}

int create_command(int argc, char** argv) {
  std::optional<std::string> schema_path;
  std::optional<std::uint64_t> row_capacity;
  for (int i = 3; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return usage(std::string(option) + " needs a value");
    const std::string_view value = argv[i + 1];
    if (option == "--schema" && !schema_path) {
      schema_path = std::string(value);
    } else if (option == "--rows" && !row_capacity) {
      row_capacity = parse_count(value);
      if (!row_capacity) return usage("--rows takes a whole number from 1");
    } else {
      return usage("create: unexpected or repeated '" + std::string(option) + "'");
    }
  }
  if (!schema_path) return usage("create needs --schema SCHEMA.json");
  return qrm_tool::create(argv[2], *schema_path,
                          row_capacity.value_or(qrm_tool::kDefaultRowCapacity));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const std::string path = argv[2];
  if (command == "create") return create_command(argc, argv);
  if (argc != 3) return usage();
  if (command == "info") return qrm_tool::info(path);
  if (command == "rows") return qrm_tool::rows(path);
  if (command == "verify") return qrm_tool::verify(path);
  if (command == "digest") return qrm_tool::digest(path);
  if (command == "schema") return qrm_tool::schema(path);
  if (command == "append") return qrm_tool::append(path);
  return usage("unknown command '" + std::string(command) + "'");
}
