// Offset alignment: finds for each window the slice of the source text that
// encodes to exactly the window's ids, by re-encoding candidate slices and
// moving the candidate's end, and commits it as the window's chunk text.
#pragma once

#include <cstdint>
#include <optional>

#include "port.hpp"

namespace chunking {

class Alignment {
 public:
  // Logs the text's characters-per-token estimate; text_token_count >= 1.
  Alignment(TextView text, std::size_t text_token_count, Port& port);

  // Off for good once a window could not be aligned.
  bool enabled() const { return enabled_; }

  // Aligns the window just recorded: replaces its text through the port
  // and sets `current_offset` to the byte offset the next window starts at.
  // `carry` is the cut word's ids before the window, if any (never empty).
  void align(IdSpan auto_chunk, std::optional<IdSpan> carry,
             std::int64_t& current_offset);

 private:
  struct Window;

  bool search_prefix(Window& w);
  void walk_back_prefix(const Ids& known_tokens);
  void build_candidate(Window& w);
  void run_passes(Window& w);
  void write_dump(const Window& w);
  void commit(std::int64_t end_text_offset, std::int64_t& current_offset);

  TextView text_;
  std::int64_t text_length_;
  Port& port_;
  double characters_per_token_;
  bool enabled_ = true;
  // Character and UTF-8 byte positions of everything committed so far.
  std::int64_t text_offset_ = 0;
  std::int64_t byte_offset_ = 0;
  // Last word of the verified prefix; set by each window's verification
  // before that window reads it.
  std::optional<Ids> kt_tokens_before_split_;
};

}  // namespace chunking
