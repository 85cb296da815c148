// Unicode data tables generated into unicode_tables.cc by wire/gen/unicode_tables.py.
// Private to the wire module; text.h is the interface.
#pragma once

#include <cstdint>
#include <span>

namespace wire::unicode {

// Inclusive code point range; tables of them are sorted and disjoint.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Maps first, first + stride, ..., last to code point + delta. Runs are sorted by first and
// their [first, last] intervals are disjoint.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// A full case mapping to more than one scalar (or to one that differs from the simple
// mapping); it takes precedence over the runs. Sorted by from.
struct SpecialCase {
  char32_t from;
  std::uint8_t length;
  char32_t to[3];
};

std::span<const CodeRange> white_space_ranges();
std::span<const CodeRange> cased_ranges();
std::span<const CodeRange> case_ignorable_ranges();
std::span<const CaseRun> upper_runs();
std::span<const CaseRun> lower_runs();
std::span<const SpecialCase> upper_special();
std::span<const SpecialCase> lower_special();

}  // namespace wire::unicode
