#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "wire/json.h"
#include "wire/json_number.h"
#include "wire/json_scan.h"
#include "wire/text.h"

namespace wire {
namespace {

// The writer's text goes first into a buffer each thread keeps between calls, then into the
// caller's string in one append of the exact size. Growing the caller's string as the text
// comes would copy a big text into a new block at each doubling, touching about three times
// its size in fresh memory, and blocks that large come from the allocator as new pages: on a
// big text the page faults cost more than the writing. A buffer that grew past kKeptScratch is
// given back after the call, so a thread holds at most that much between calls.
constexpr std::size_t kFirstScratch = 4096;
constexpr std::size_t kKeptScratch = std::size_t{1} << 20;

struct Scratch {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
};

thread_local Scratch t_scratch;

// Appends to the thread's scratch buffer. One Sink per thread at a time: nothing the writer
// calls writes JSON itself.
class Sink {
 public:
  Sink() : scratch_(t_scratch) {
    if (scratch_.capacity == 0) {
      scratch_.bytes = std::make_unique_for_overwrite<char[]>(kFirstScratch);
      scratch_.capacity = kFirstScratch;
    }
    p_ = scratch_.bytes.get();
    end_ = p_ + scratch_.capacity;
  }
  ~Sink() {
    if (scratch_.capacity > kKeptScratch) scratch_ = Scratch();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // At least n bytes of room in one place. The caller writes there and passes the end of what
  // it wrote to commit().
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void commit(char* end) { p_ = end; }

  void put(char c) { *take(1) = c; }
  void put(const char* bytes, std::size_t n) { std::memcpy(take(n), bytes, n); }
  void put(std::string_view text) { put(text.data(), text.size()); }

  std::string_view text() const {
    return std::string_view(scratch_.bytes.get(),
                            static_cast<std::size_t>(p_ - scratch_.bytes.get()));
  }

 private:
  char* take(std::size_t n) {
    char* at = room(n);
    p_ = at + n;
    return at;
  }

  void grow(std::size_t n) {
    const std::size_t used = text().size();
    const std::size_t capacity = std::max(2 * scratch_.capacity, used + n);
    std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(bytes.get(), scratch_.bytes.get(), used);
    scratch_.bytes = std::move(bytes);
    scratch_.capacity = capacity;
    p_ = scratch_.bytes.get() + used;
    end_ = scratch_.bytes.get() + capacity;
  }

  Scratch& scratch_;
  char* p_;
  char* end_;
};

// The writer names backspace and form feed (\b, \f); the envelope quoting spells them \u0008
// and \u000c. Everything else is common to both.
template <bool kNameBackspaceAndFormFeed>
void put_quoted(Sink& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Room for the quotes and the text as it stands; each escape asks again, as it grows the text.
  char* o = out.room(text.size() + 2 + json_scan::kCopyOverrun);
  *o++ = '"';
  for (;;) {
    json_scan::copy_unescaped(p, end, o);
    if (p == end) break;
    out.commit(o);
    o = out.room(6 + static_cast<std::size_t>(end - p) + json_scan::kCopyOverrun);
    const unsigned char c = static_cast<unsigned char>(*p++);
    char named = 0;
    switch (c) {
      case '"':
        named = '"';
        break;
      case '\\':
        named = '\\';
        break;
      case '\t':
        named = 't';
        break;
      case '\n':
        named = 'n';
        break;
      case '\r':
        named = 'r';
        break;
      case '\b':
        named = kNameBackspaceAndFormFeed ? 'b' : 0;
        break;
      case '\f':
        named = kNameBackspaceAndFormFeed ? 'f' : 0;
        break;
      default:
        break;
    }
    *o++ = '\\';
    if (named != 0) {
      *o++ = named;
    } else {
      const char unit[5] = {'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0xF]};
      o = std::copy_n(unit, 5, o);
    }
  }
  *o++ = '"';
  out.commit(o);
}

void write_value(Sink& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      out.put("null");
      break;
    case JsonKind::kBool:
      out.put(*value.as_bool() ? "true" : "false");
      break;
    case JsonKind::kNumber:
      out.commit(write_json_number(out.room(kJsonNumberMaxLength), *value.as_number()));
      break;
    case JsonKind::kString:
      put_quoted<true>(out, *value.as_string());
      break;
    case JsonKind::kArray: {
      out.put('[');
      bool first = true;
      for (const JsonValue& element : *value.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_value(out, element);
      }
      out.put(']');
      break;
    }
    case JsonKind::kObject: {
      out.put('{');
      bool first = true;
      for (const JsonMember& member : *value.as_object()) {
        if (!first) out.put(',');
        first = false;
        put_quoted<true>(out, member.first);
        out.put(':');
        write_value(out, member.second);
      }
      out.put('}');
      break;
    }
  }
}

}  // namespace

std::string json_write(const JsonValue& value) {
  std::string out;
  json_write_to(out, value);
  return out;
}

void json_write_to(std::string& out, const JsonValue& value) {
  Sink sink;
  write_value(sink, value);
  out.append(sink.text());
}

std::string quote_json_text(std::string_view text) {
  std::string out;
  append_quoted_json_text(out, text);
  return out;
}

void append_quoted_json_text(std::string& out, std::string_view text) {
  Sink sink;
  put_quoted<false>(sink, text);
  out.append(sink.text());
}

}  // namespace wire
