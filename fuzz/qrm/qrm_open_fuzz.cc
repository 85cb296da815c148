// Opening arbitrary bytes as a table: validation must refuse or accept without reading out of
// bounds, and everything a reader may then do with an accepted image must stay in bounds too.
// Run with -max_len=65536 or more: a table is at least 8,256 bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qrm-core/mero.h"
#include "qrm-core/row_json.h"
#include "qrm-core/table.h"
#include "wire/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> image(data, data + size);
  (void)qrm::read_current_commit(image);
  auto table = qrm::open_image(std::move(image));
  if (!table) return 0;
  for (std::uint64_t row = 0; row < table->record_count(); ++row) {
    (void)qrm::check_row(*table, row);
    for (std::size_t f = 0; f < table->fields().size(); ++f) (void)qrm::read_cell(*table, row, f);
    (void)wire::json_write(qrm::row_json(*table, row));
    (void)qrm::leaf_of_row(*table, row);
  }
  if (auto digest = qrm::table_digest(*table)) {
    (void)qrm::prefix_for_root(*table, qrm::digest_hex(digest->digest));
  }
  return 0;
}
