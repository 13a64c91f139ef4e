// The chunking algorithms work on token ids and code points held in C++
// containers. Everything they need from the outside world (the tokenizer, the
// logger, the file system, the interpreter's own errors) goes through this
// port, so the algorithms stay free of Python objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chunking {

using Id = std::int64_t;
using Ids = std::vector<Id>;
using IdSpan = std::span<const Id>;
// Code points of the source text, exactly as the interpreter counts them
// (lone surrogates are kept as their own values).
using Text = std::u32string;
using TextView = std::u32string_view;

// UTF-8 of code points; a lone surrogate, which UTF-8 cannot hold, becomes
// U+FFFD.
std::string utf8_of(std::u32string_view text);

// A request the loop refuses or a state the algorithm cannot go on from;
// the adapter turns it into the interpreter's ValueError with `message`,
// which may hold any code point the tokenizer decodes. what() is its UTF-8.
class ChunkValueError : public std::runtime_error {
 public:
  explicit ChunkValueError(std::u32string text)
      : std::runtime_error(utf8_of(text)), message(std::move(text)) {}

  std::u32string message;
};

class Port {
 public:
  virtual ~Port() = default;

  // Row 0 of the tokenizer's encoding of `prefix + text` with no special
  // tokens.
  virtual Ids encode(TextView prefix, TextView text) = 0;
  // The tokenizer's decode of the ids (default settings).
  virtual Text decode(IdSpan ids) = 0;
  // decode of the id alone begins with "##". May be remembered per call.
  virtual bool is_continuation(Id id) = 0;
  // The interpreter's str.isspace for one code point.
  virtual bool is_space(char32_t c) = 0;

  // One recorded window: the adapter decodes `model_input` and appends the
  // text, `token_count` and `offset` to the three result lists.
  virtual void record_chunk(IdSpan model_input, std::size_t token_count,
                            std::int64_t offset) = 0;
  // The alignment replaces the last recorded text by text[begin:end]
  // (already normalised, 0 <= begin <= end <= len).
  virtual void replace_last_text(std::size_t begin, std::size_t end) = 0;

  virtual void log_debug(const std::string& message) = 0;
  virtual void log_error(const std::string& message) = 0;
  // The interpreter's repr of a float (shortest round-trip form).
  virtual std::string float_repr(double value) = 0;

  // The mismatch dump. `known_tokens` is nullopt while it is the empty list
  // (written "[]"), otherwise the verified ids (written as a tensor).
  virtual void write_mismatch_dump(IdSpan auto_chunk, IdSpan context_tokens,
                                   const std::optional<Ids>& known_tokens,
                                   TextView known_text, TextView context_text,
                                   std::size_t text_length) = 0;
  // text[begin:end] holds a lone surrogate: raise the interpreter's own
  // UnicodeEncodeError for encoding that slice as UTF-8. Never returns.
  [[noreturn]] virtual void raise_utf8_error(std::size_t begin,
                                             std::size_t end) = 0;
};

}  // namespace chunking
