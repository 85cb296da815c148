// Writes the seed corpus of qrm_open_fuzz: a few small valid tables, each cut to its committed
// extent. Usage: qrm_seed_corpus DIR (DIR must exist; existing seeds are replaced).
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"
#include "qrm-core/table.h"
#include "qrm-core/types.h"
#include "qrm-core/write.h"

namespace {

// Builds one field description; declared_len stays 0 unless given, and only a nullable field gets
// kFlagNullable, any other gets no flags.
qrm::FieldSpec spec(std::string name, std::uint8_t type_tag, std::uint32_t declared_len = 0,
                    bool nullable = false) {
  qrm::FieldSpec s;
  s.name = std::move(name);
  s.type_tag = type_tag;
  s.declared_len = declared_len;
  s.field_flags = nullable ? qrm::layout::entry::kFlagNullable : 0;
  return s;
}

// Creates the table in a scratch file, then writes its bytes up to the committed extent.
bool write_seed(const std::string& dir, const std::string& name,
                const std::vector<qrm::FieldSpec>& specs,
                const std::vector<std::vector<qrm::Value>>& rows, bool tombstone_first) {
  // The table is built in a scratch file first and removed beforehand, so a leftover from an
  // earlier run never reaches create_table.
  const std::string scratch = dir + "/" + name + ".tmp";
  (void)platform::remove_durable(scratch);
  {
    auto writer = qrm::create_table(scratch, specs, 2);
    if (!writer) return false;
    for (const auto& values : rows) {
      if (!qrm::append_row(*writer, values)) return false;
    }
    if (!qrm::commit(*writer)) return false;
    // Tombstoning row 0 takes a second commit, so that seed's committed extent includes a later
    // commit.
    if (tombstone_first && (!qrm::tombstone_row(*writer, 0) || !qrm::commit(*writer))) {
      return false;
    }
  }
  auto table = qrm::open_table(scratch);
  if (!table) return false;
  // Only bytes up to the committed extent go into the seed.
  const auto bytes = table->image().first(table->committed_extent());
  (void)platform::remove_durable(dir + "/" + name);
  auto out = platform::File::create_writer(dir + "/" + name);
  // A seed counts only if creating, writing at offset 0 and syncing all succeed; the scratch file
  // is removed either way.
  const bool ok = out && out->write_at(0, bytes) && out->sync_data();
  (void)platform::remove_durable(scratch);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A usage error returns 2, apart from the 1 of a failed seed.
  if (argc != 2) {
    std::fprintf(stderr, "usage: qrm_seed_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  using qrm::Value;
  namespace tag = qrm::tag;
  const std::string code(8, 'k');
  const std::string text16 = "a heap value > 12";
  // The explicit length keeps the embedded zero bytes, which the bare literal would end at, giving
  // the 6 and 8 bytes the fixed fields expect.
  const std::string fixed_text("abc\0\0\0", 6);
  const std::string time("\x10\x0e\0\0\0\0\0\0", 8);

  bool ok = write_seed(dir, "numbers.qrm", {spec("n", tag::kU32), spec("at", tag::kTimestamp64)},
                       {{Value::number32(1), Value::signed64(-5)},
                        {Value::number32(2), Value::signed64(1700000000000000)}},
                       false);
  // Its nullable note holds null in rows one and three, and its first row is tombstoned.
  ok &= write_seed(
      dir, "heap.qrm",
      {spec("id", tag::kU64), spec("name", tag::kText), spec("note", tag::kBytes, 0, true),
       spec("code", tag::kFixedBytes, 8)},
      {{Value::number64(1), Value::variable("short"), Value::null(), Value::fixed(code)},
       {Value::number64(2), Value::variable(text16), Value::variable(text16), Value::fixed(code)},
       {Value::number64(3), Value::variable(text16), Value::null(), Value::fixed(code)}},
      true);
  ok &= write_seed(
      dir, "laws.qrm",
      {spec("flag", tag::kBool, 0, true), spec("t", tag::kTime64), spec("ft", tag::kFixedText, 6),
       spec("i", tag::kI16, 0, true)},
      {{Value::boolean(true), Value::fixed(time), Value::fixed(fixed_text), Value::null()},
       {Value::null(), Value::fixed(time), Value::fixed(fixed_text),
        Value::fixed(std::string("\xff\x7f", 2))}},
      false);
  // Each seed is tried even after one fails, because the results are combined with &=.
  if (!ok) {
    std::fprintf(stderr, "qrm_seed_corpus: a seed could not be written\n");
    return 1;
  }
  return 0;
}
