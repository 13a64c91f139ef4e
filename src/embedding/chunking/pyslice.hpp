// Positions into the text and the id row behave like the interpreter's own
// indexing: negative positions count from the end, slice bounds are clamped
// and a slice whose stop is not after its start is empty. The alignment's
// step rules can move positions below zero or past the end, and the results
// must be the ones the interpreter would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "port.hpp"
#include "windows.hpp"

namespace chunking {

// A normalised slice: 0 <= begin <= end <= size.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
};

// seq[start:stop] for a sequence of `size` elements.
inline Range py_slice(std::int64_t start, std::int64_t stop,
                      std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  const auto clamp = [n](std::int64_t i) {
    if (i < 0) {
      i += n;
      return i < 0 ? std::int64_t{0} : i;
    }
    return i > n ? n : i;
  };
  const std::int64_t b = clamp(start);
  const std::int64_t e = clamp(stop);
  return {static_cast<std::size_t>(b),
          static_cast<std::size_t>(e < b ? b : e)};
}

inline TextView slice_of(TextView text, Range r) {
  return text.substr(r.begin, r.size());
}

inline IdSpan slice_of(IdSpan ids, Range r) {
  return ids.subspan(r.begin, r.size());
}

// text[i], raising what the interpreter raises for a position out of range.
inline char32_t py_char_at(TextView text, std::int64_t i) {
  const auto n = static_cast<std::int64_t>(text.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw ChunkIndexError{"string index out of range"};
  return text[static_cast<std::size_t>(i)];
}

}  // namespace chunking
