#include "chassis/tables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/file.h"
#include "platform/system.h"
#include "qrm-core/blocks.h"
#include "qrm-core/io_cause.h"
#include "qrm-core/layout.h"
#include "qrm-core/mero.h"
#include "qrm-core/types.h"

namespace chassis {

std::expected<TableWriter, StoreError> build_writer(const std::string& path,
                                                    const std::string& file,
                                                    std::span<const qrm::FieldSpec> fields,
                                                    std::uint64_t row_capacity);

namespace {

qrm::FieldSpec spec(std::string name, std::uint8_t tag, std::uint32_t declared_len, bool nullable,
                    std::uint16_t hint = 0) {
  qrm::FieldSpec f;
  f.name = std::move(name);
  f.type_tag = tag;
  f.declared_len = declared_len;
  f.hint = hint;
  f.field_flags = nullable ? qrm::layout::entry::kFlagNullable : 0;
  return f;
}

// The one conversion of a store call's result: a failure becomes a StoreError naming the
// table's path and the step, with the OS cause the store recorded for a QRM_E_IO. The cause is
// cleared first, so one left over from an earlier call is never reported.
template <class Call>
auto store_call(StoreStep step, const std::string& path, Call&& call)
    -> std::expected<typename decltype(call())::value_type, StoreError> {
  qrm::clear_io_cause();
  auto result = call();
  if (!result) {
    std::optional<platform::OsError> cause;
    if (result.error() == qrm::Code::kIo) cause = qrm::last_io_cause();
    return std::unexpected(StoreError{result.error(), step, path, std::move(cause)});
  }
  if constexpr (std::is_void_v<typename decltype(call())::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

StoreError os_failure(StoreStep step, const std::string& path, platform::OsError cause) {
  return StoreError{qrm::Code::kIo, step, path, std::move(cause)};
}

// Removes a name this call made, after a failure that is reported instead. Should the removal
// fail too, the name left is one no reader opens (a building or aside name), and the next
// attempt or an operator clears it.
void discard(const std::string& name) { (void)platform::remove_durable(name); }

// The failure of a writer whose lock another writer holds: worth waiting for.
bool lock_held(const StoreError& error) {
  return error.step == StoreStep::kOpen && error.code == qrm::Code::kIo && error.cause &&
         error.cause->would_block();
}

bool has_columns(std::span<const qrm::Field> fields, std::span<const qrm::FieldSpec> wanted) {
  return std::ranges::all_of(wanted, [&](const qrm::FieldSpec& w) {
    return std::ranges::any_of(fields, [&](const qrm::Field& f) { return f.name == w.name; });
  });
}

// A name beside path for a table being built, unique among this process's and others'.
std::string building_name(const std::string& path, std::string_view what) {
  static std::atomic<std::uint64_t> count{0};
  return path + "." + std::string(what) + "-" + std::to_string(platform::process_id()) + "-" +
         std::to_string(count.fetch_add(1));
}

}  // namespace

qrm::FieldSpec text_field(std::string name, bool nullable) {
  return spec(std::move(name), qrm::tag::kText, 0, nullable, 1);
}
qrm::FieldSpec fixed_bytes_field(std::string name, std::uint32_t width, bool nullable) {
  return spec(std::move(name), qrm::tag::kFixedBytes, width, nullable);
}
qrm::FieldSpec fixed_text_field(std::string name, std::uint32_t width, bool nullable) {
  return spec(std::move(name), qrm::tag::kFixedText, width, nullable);
}
qrm::FieldSpec i64_field(std::string name, bool nullable) {
  return spec(std::move(name), qrm::tag::kI64, 0, nullable);
}
qrm::FieldSpec u64_field(std::string name, bool nullable) {
  return spec(std::move(name), qrm::tag::kU64, 0, nullable);
}
qrm::FieldSpec timestamp_field(std::string name, bool nullable) {
  qrm::FieldSpec f = spec(std::move(name), qrm::tag::kTimestamp64, 0, nullable);
  f.scale = 6;
  return f;
}
qrm::FieldSpec bool_field(std::string name, bool nullable) {
  return spec(std::move(name), qrm::tag::kBool, 0, nullable);
}

namespace {

// Snapshots of small tables kept between reads. Most requests read the same few tables (plans,
// sockets, the directory) that seldom change; a kept snapshot costs a look at the name and a
// read of the file's head instead of a read and validation of the whole table. A snapshot is
// given out again only while the name still refers to the file it was read from and that
// file's head is the one read before the snapshot was taken, showing no tombstone waiting for
// its commit (qrm::tombstones_settled): any commit changes a commit slot, and a writer marks the
// slot its next commit overwrites before it changes the first state word, so the same head
// means the same committed rows in the same states. A file put in its place is another file.
// The head is read through a handle kept with the snapshot, which is what keeps the check to
// two calls into the system (and the file's identity from being given to another file).
constexpr std::size_t kKeptSnapshots = 16;
constexpr std::uint64_t kLargestKeptSnapshot = std::uint64_t{1} << 20;

using Head = std::array<std::uint8_t, qrm::kSettledHeadBytes>;

struct KeptSnapshot {
  std::string path;
  platform::File file;
  platform::FileIdentity identity;
  Head head;
  qrm::Table table;
};

std::mutex kept_lock;
std::list<KeptSnapshot> kept_snapshots;  // most recently used first

// The head of the file, read whole, when it shows a table whose tombstones are all counted.
bool read_settled_head(const platform::File& file, Head& head) {
  auto got = file.read_at(0, head);
  return got && *got == head.size() && qrm::tombstones_settled(head);
}

// The file at path as it was opened for its head, when that head is settled.
struct SettledHead {
  platform::File file;
  platform::FileIdentity identity;
  Head head;
};

std::unique_ptr<SettledHead> settled_head(const std::string& path) {
  auto file = platform::File::open_read(path);
  if (!file) return nullptr;
  auto identity = file->identity();
  if (!identity) return nullptr;
  auto settled = std::make_unique<SettledHead>(SettledHead{std::move(*file), *identity, {}});
  if (!read_settled_head(settled->file, settled->head)) return nullptr;
  return settled;
}

std::optional<qrm::Table> kept_snapshot(const std::string& path,
                                        const platform::FileIdentity& identity) {
  std::lock_guard guard(kept_lock);
  auto found = std::find_if(kept_snapshots.begin(), kept_snapshots.end(),
                            [&](const KeptSnapshot& kept) { return kept.path == path; });
  if (found == kept_snapshots.end()) return std::nullopt;
  // Read into a buffer of its own: the kept head stays the one the snapshot was taken after.
  thread_local Head now;
  if (found->identity != identity || !read_settled_head(found->file, now) || now != found->head) {
    kept_snapshots.erase(found);
    return std::nullopt;
  }
  kept_snapshots.splice(kept_snapshots.begin(), kept_snapshots, found);
  return found->table.share();
}

// Keeps `table`, read after `settled`, when it is the commit that head names.
void keep_snapshot(const std::string& path, std::unique_ptr<SettledHead> settled,
                   const qrm::Table& table) {
  const auto current = qrm::pick_current_commit(settled->head);
  if (!current || current->block != table.commit()) return;
  if (table.image().size() > kLargestKeptSnapshot) return;
  auto shared = table.share();
  if (!shared) return;
  std::lock_guard guard(kept_lock);
  std::erase_if(kept_snapshots, [&](const KeptSnapshot& kept) { return kept.path == path; });
  kept_snapshots.push_front(KeptSnapshot{path, std::move(settled->file), settled->identity,
                                         settled->head, std::move(*shared)});
  if (kept_snapshots.size() > kKeptSnapshots) kept_snapshots.pop_back();
}

}  // namespace

std::expected<qrm::Table, StoreError> read_table(const std::string& path) {
  // A name that refers to no file has nothing to keep: the open below reports why.
  const auto identity = platform::identity_of(path);
  if (identity) {
    if (auto kept = kept_snapshot(path, *identity)) return std::move(*kept);
  }
  auto settled = identity ? settled_head(path) : nullptr;
  auto table = store_call(StoreStep::kOpen, path, [&] { return qrm::open_table(path); });
  if (table && settled) keep_snapshot(path, std::move(settled), *table);
  return table;
}

void forget_kept_snapshots() {
  std::lock_guard guard(kept_lock);
  kept_snapshots.clear();
}

std::expected<qrm::Table, StoreError> map_table(const std::string& path) {
  return store_call(StoreStep::kOpen, path, [&] { return qrm::open_mapped(path); });
}

std::expected<TableWriter, StoreError> build_writer(const std::string& path,
                                                    const std::string& file,
                                                    std::span<const qrm::FieldSpec> fields,
                                                    std::uint64_t row_capacity) {
  auto tallow = store_call(StoreStep::kCreate, path,
                           [&] { return qrm::create_table(file, fields, row_capacity); });
  if (!tallow) return std::unexpected(std::move(tallow.error()));
  return TableWriter(path, std::move(*tallow));
}

std::expected<TableWriter, StoreError> TableWriter::open(const std::string& path) {
  auto tallow = store_call(StoreStep::kOpen, path, [&] { return qrm::open_writer(path); });
  if (!tallow) return std::unexpected(std::move(tallow.error()));
  return TableWriter(path, std::move(*tallow));
}

std::expected<TableWriter, StoreError> TableWriter::open_waiting(const std::string& path,
                                                                 std::chrono::milliseconds wait) {
  constexpr std::chrono::microseconds kLongestPause = std::chrono::milliseconds(2);
  const std::int64_t deadline_us =
      platform::monotonic_us() +
      std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
  std::chrono::microseconds pause = std::chrono::milliseconds(1);
  while (true) {
    auto writer = open(path);
    const std::int64_t left_us = deadline_us - platform::monotonic_us();
    if (writer || !lock_held(writer.error()) || left_us <= 0) return writer;
    std::this_thread::sleep_for(std::min(pause, std::chrono::microseconds(left_us)));
    pause = std::min(pause * 2, kLongestPause);
  }
}

std::uint64_t TableWriter::next_row() const {
  return tallow_.state().record_count + tallow_.pending_rows();
}

std::expected<std::uint64_t, StoreError> TableWriter::append(std::span<const qrm::Value> values) {
  auto row = store_call(StoreStep::kWrite, path_, [&] { return qrm::append_row(tallow_, values); });
  changed_ = changed_ || row.has_value();
  return row;
}

std::expected<void, StoreError> TableWriter::tombstone(std::uint64_t row) {
  auto dead =
      store_call(StoreStep::kWrite, path_, [&] { return qrm::tombstone_row(tallow_, row); });
  if (!dead) return std::unexpected(std::move(dead.error()));
  changed_ = true;
  return {};
}

std::expected<std::uint64_t, StoreError> TableWriter::delete_by_address(
    const qrm::Digest& address) {
  auto dead = store_call(StoreStep::kWrite, path_,
                         [&] { return qrm::delete_by_address(tallow_, address); });
  if (dead) changed_ = true;
  return dead;
}

std::expected<void, StoreError> TableWriter::commit() {
  if (!changed_) return {};
  auto committed = store_call(StoreStep::kWrite, path_, [&] { return qrm::commit(tallow_); });
  if (!committed) return std::unexpected(std::move(committed.error()));
  changed_ = false;
  return {};
}

std::expected<std::uint64_t, StoreError> append_by_column(TableWriter& writer,
                                                          std::span<const NamedCell> cells) {
  std::vector<qrm::Value> values;
  values.reserve(writer.fields().size());
  for (const qrm::Field& field : writer.fields()) {
    auto it =
        std::ranges::find_if(cells, [&](const NamedCell& c) { return c.column == field.name; });
    values.push_back(it == cells.end() ? qrm::Value::null() : it->value);
  }
  return writer.append(values);
}

std::expected<std::uint64_t, StoreError> append_and_commit(const std::string& path,
                                                           std::span<const qrm::Value> row) {
  return write_and_commit(path, [&](TableWriter& writer) { return writer.append(row); });
}

std::expected<std::uint64_t, StoreError> append_and_commit(const std::string& path,
                                                           std::span<const NamedCell> row) {
  return write_and_commit(path, [&](TableWriter& writer) { return append_by_column(writer, row); });
}

std::expected<void, StoreError> create_if_missing(const std::string& path,
                                                  std::span<const qrm::FieldSpec> fields,
                                                  std::uint64_t row_capacity) {
  if (platform::path_exists(path)) return {};
  auto writer = build_writer(path, path, fields, row_capacity);
  // Another process may have created it between the look and the creation.
  if (!writer && !platform::path_exists(path)) return std::unexpected(std::move(writer.error()));
  return {};
}

std::expected<void, std::string> ensure_table(const std::string& path,
                                              std::span<const qrm::FieldSpec> fields,
                                              std::uint64_t row_capacity) {
  if (auto made = create_if_missing(path, fields, row_capacity); !made) {
    return std::unexpected(located_error(made.error()));
  }
  return {};
}

std::expected<bool, StoreError> create_table_with(
    const std::string& path, std::span<const qrm::FieldSpec> fields, std::uint64_t row_capacity,
    const std::function<std::expected<void, StoreError>(TableWriter&)>& fill) {
  const std::string building = building_name(path, "seeding");
  {
    auto writer = build_writer(path, building, fields, row_capacity);
    if (!writer) return std::unexpected(std::move(writer.error()));
    auto filled = fill(*writer);
    if (filled) filled = writer->commit();
    if (!filled) {
      discard(building);
      return std::unexpected(std::move(filled.error()));
    }
  }
  auto published = platform::rename_no_replace_durable(building, path);
  if (published) return true;
  discard(building);
  if (published.error().already_exists()) return false;
  return std::unexpected(os_failure(StoreStep::kSwap, path, published.error()));
}

std::vector<NamedCell> same_cells(const RowReader& old_row) {
  const std::span<const qrm::Field> fields = old_row.table().fields();
  std::vector<NamedCell> cells;
  cells.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    cells.push_back({fields[i].name, old_row.value(i)});
  }
  return cells;
}

std::expected<Superseded, StoreError> supersede_table(const std::string& path,
                                                      std::string_view what,
                                                      std::span<const qrm::FieldSpec> new_fields,
                                                      std::uint64_t row_capacity,
                                                      const RowTransform& transform) {
  // The old table's lock, held until the swap, comes first and the layout is judged after: a
  // process that took it only once an earlier migration let it go holds the file that
  // migration set aside, and finds the new table at the path.
  auto old_writer = TableWriter::open(path);
  if (!old_writer) return std::unexpected(std::move(old_writer.error()));
  auto old = read_table(path);
  if (!old) return std::unexpected(std::move(old.error()));
  if (has_columns(old->fields(), new_fields)) return Superseded::kAlreadyCurrent;

  // Under the lock the building name is this process's alone; a file there is what a killed
  // migration left.
  const std::string building = path + "." + std::string(what) + "-next";
  if (platform::path_exists(building)) {
    if (auto cleared = platform::remove_durable(building); !cleared) {
      return std::unexpected(os_failure(StoreStep::kCreate, path, cleared.error()));
    }
  }
  {
    auto fresh =
        build_writer(path, building, new_fields, std::max(row_capacity, old->record_count() + 1));
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    std::optional<StoreError> failure;
    for_each_live_row(*old, [&](const RowReader& row) {
      if (failure) return;
      const std::vector<NamedCell> cells = transform(row);
      if (auto appended = append_by_column(*fresh, cells); !appended) failure = appended.error();
    });
    if (!failure) {
      if (auto committed = fresh->commit(); !committed) failure = committed.error();
    }
    if (failure) {
      failure->step = StoreStep::kCopy;
      discard(building);
      return std::unexpected(std::move(*failure));
    }
  }

  // The old file takes its second name first, so that the rename, which replaces the path's
  // file in one step, is the only moment the path changes.
  const std::string aside =
      path + ".pre-" + std::string(what) + "-" + std::to_string(platform::wall_clock_us());
  if (auto linked = platform::link_durable(path, aside); !linked) {
    discard(building);
    return std::unexpected(os_failure(StoreStep::kSwap, path, linked.error()));
  }
  if (auto swapped = platform::rename_durable(building, path); !swapped) {
    discard(aside);  // the old table stays at the path: its second name would only mislead
    discard(building);
    return std::unexpected(os_failure(StoreStep::kSwap, path, swapped.error()));
  }
  return Superseded::kReplaced;
}

}  // namespace chassis
