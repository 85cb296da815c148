// Files that are not what a table or a module file should be: FIFOs, which block whoever opens
// or reads them until a writer comes, and huge sparse files, which cost nothing to make but
// everything to read. Tests put them where the code expects a regular file and check that it
// answers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

// A FIFO at path that nothing reads or writes; fails the test when it cannot be made.
void make_fifo(const std::string& path);
// A file of `size` bytes that holds no blocks (all zeros); fails the test when it cannot be made.
void make_sparse_file(const std::string& path, std::uint64_t size);

// Runs `call` on a thread of its own and tells whether it returned within `limit`. A call still
// blocked then is released by briefly opening each of `fifos` for writing (a reader blocked in
// opening or reading one of them then meets its end), so that a test of a fault fails instead of
// hanging; a call that still does not return is left running.
bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& call,
                    const std::vector<std::string>& fifos);

}  // namespace test_support
