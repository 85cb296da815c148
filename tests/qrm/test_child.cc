// A writer process for the crash and two-process tests.
//
//   qrm_test_child crash PATH   opens (or creates) PATH and appends and commits rows of
//                               test::HeapRow forever, reporting on stdout:
//                                 O <rows>  opened, with <rows> committed
//                                 T <row>   about to tombstone <row>
//                                 A <rows>  about to commit <rows> rows in all
//                                 C <rows>  commit returned
//   qrm_test_child hold PATH    opens PATH as the writer, prints "ready", and keeps it open
//                               until its stdin ends.
//   qrm_test_child create DIR   creates tables DIR/t0.qrm, DIR/t1.qrm, ... forever, printing
//                               "N <i>" after each creation returns.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/write.h"
#include "tests/qrm/test_util.h"

namespace {

void say(char what, std::uint64_t n) {
  std::printf("%c %llu\n", what, static_cast<unsigned long long>(n));
  std::fflush(stdout);
}

int fail(const char* step, qrm::Code code) {
  std::printf("E %s %s\n", step, std::string(qrm::error_name(code)).c_str());
  std::fflush(stdout);
  return 3;
}

int crash(const std::string& path) {
  auto writer = platform::path_exists(path) ? qrm::open_writer(path)
                                            : qrm::create_table(path, qrm::test::heap_schema(), 4);
  if (!writer) return fail("open", writer.error());
  say('O', writer->state().record_count);
  std::mt19937_64 rng(platform::process_id() ^
                      static_cast<std::uint64_t>(platform::monotonic_us()));
  for (;;) {
    const std::uint64_t committed = writer->state().record_count;
    if (committed > 0 && (committed - 1) % 11 == 5) {
      say('T', committed - 1);
      if (auto t = qrm::tombstone_row(*writer, committed - 1); !t)
        return fail("tombstone", t.error());
    }
    const std::uint64_t batch = 1 + rng() % 4;
    for (std::uint64_t n = committed; n < committed + batch; ++n) {
      const qrm::test::HeapRow row(n);
      if (auto a = qrm::append_row(*writer, row.values()); !a) return fail("append", a.error());
    }
    say('A', committed + batch);
    if (auto c = qrm::commit(*writer); !c) return fail("commit", c.error());
    say('C', committed + batch);
  }
}

int create(const std::string& dir) {
  for (std::uint64_t i = 0;; ++i) {
    auto writer =
        qrm::create_table(dir + "/t" + std::to_string(i) + ".qrm", qrm::test::heap_schema(), 4);
    if (!writer) return fail("create", writer.error());
    say('N', i);
  }
}

int hold(const std::string& path) {
  auto writer = qrm::open_writer(path);
  if (!writer) return fail("open", writer.error());
  std::printf("ready\n");
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "crash") == 0) return crash(argv[2]);
  if (std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (std::strcmp(argv[1], "create") == 0) return create(argv[2]);
  return 2;
}
