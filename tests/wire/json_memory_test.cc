// How much memory parsing takes, measured by counting what the parser asks of operator new.
// This binary replaces the global allocation functions, so it holds nothing else.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "wire/json.h"

namespace {

// Each block carries its size in a header so that every delete can subtract it.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

[[gnu::noinline]] void* counted_new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  live_bytes += size;
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return static_cast<char*>(block) + kHeader;
}

[[gnu::noinline]] void counted_delete(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  live_bytes -= *static_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_new(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace wire {
namespace {

// The most bytes held at once while parsing text and keeping its value, beyond what was held
// before.
std::size_t parse_peak(const std::string& text) {
  const std::size_t before = live_bytes;
  peak_bytes = before;
  std::size_t peak = 0;
  {
    auto parsed = json_parse(text);
    EXPECT_TRUE(parsed) << parsed.error();
    peak = peak_bytes - before;
  }
  EXPECT_EQ(live_bytes, before);
  return peak;
}

std::string repeat(std::string_view open, std::string_view entry, std::string_view close,
                   std::size_t bytes) {
  std::string text(open);
  while (text.size() < bytes) {
    if (text.size() > open.size()) text += ',';
    text += entry;
  }
  return text + std::string(close);
}

struct ShapeCase {
  const char* name;
  std::string text;
  std::size_t most_per_byte;  // bytes held at the peak per byte of text
};

// The densest shapes, about 1 MiB each: a hostile line of 16 MiB must not take tens of times
// its size. A scalar or an empty container costs no allocation of its own, so arrays of them
// stay within eight bytes per byte of text wherever they sit; a string, a non-empty container
// or an object member carries a box or a key of its own, which allows twice that.
TEST(JsonMemory, ParsingTakesASmallMultipleOfTheText) {
  constexpr std::size_t kBytes = 1 << 20;
  const ShapeCase cases[] = {
      {"numbers", repeat("[", "0", "]", kBytes), 8},
      {"literals", repeat("[", "true", "]", kBytes), 8},
      {"numbers in a tools/call",
       repeat(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x",)"
              R"("arguments":{"a":[)",
              "0", "]}}}", kBytes),
       8},
      {"numbers after a sibling", repeat("[1,[", "0", "]]", kBytes), 8},
      {"empty strings", repeat("[", R"("")", "]", kBytes), 8},
      {"empty containers", repeat("[", "[],{}", "]", kBytes), 8},
      {"short strings", repeat("[", R"("a")", "]", kBytes), 16},
      {"one-element arrays", repeat("[", "[0]", "]", kBytes), 16},
      {"members", repeat("{", R"("":0)", "}", kBytes), 16},
  };
  for (const ShapeCase& c : cases) {
    const std::size_t peak = parse_peak(c.text);
    EXPECT_LE(peak, c.most_per_byte * c.text.size())
        << c.name << ": " << peak << " bytes for " << c.text.size();
  }
}

}  // namespace
}  // namespace wire
