#include "windows.hpp"

#include <algorithm>
#include <string>

#include "alignment.hpp"
#include "pyslice.hpp"

namespace chunking {

namespace {

std::u32string decimal(std::int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u32string(digits.begin(), digits.end());
}

// Drops the continuation pieces an overlap begins with, so the repeated
// text starts on a word; an overlap of pieces only is kept whole.
IdSpan trim_to_word_start(IdSpan overlap, Port& port) {
  if (overlap.empty() || !port.is_continuation(overlap.front())) {
    return overlap;
  }
  std::size_t truncate_index = 0;
  for (std::size_t i = 0; i < overlap.size(); ++i) {
    if (!port.is_continuation(overlap[i])) {
      truncate_index = i;
      break;
    }
  }
  return overlap.subspan(truncate_index);
}

// The ids before `end` of the word that `end` cuts (the next window's
// first id is a continuation piece), or nothing when `end` cuts no word.
std::optional<Range> split_word_carry(IdSpan row, std::int64_t end,
                                      Port& port) {
  std::int64_t suffix_index = end;
  int suffix_search_count = 0;
  Range carry;
  Range tested;
  while (suffix_search_count < kMaxSuffixSearch) {
    tested = py_slice(suffix_index, suffix_index + 1, row.size());
    if (tested.empty() || !port.is_continuation(row[tested.begin])) break;
    // The id before the tested one joins the carry in front; the carry
    // stays one contiguous stretch of the row.
    const Range joined = py_slice(suffix_index - 1, suffix_index, row.size());
    if (suffix_search_count == 0) {
      carry = joined;
    } else if (!joined.empty()) {
      carry.begin = joined.begin;
    }
    --suffix_index;
    ++suffix_search_count;
  }
  if (suffix_search_count >= kMaxSuffixSearch) {
    std::u32string message =
        U"Exceeded maximum suffix search depth. This should not happen. ";
    message += port.decode(slice_of(row, tested));
    message += U" " + decimal(suffix_index) + U" " +
               decimal(suffix_search_count) + U" ";
    message += port.decode(slice_of(row, carry));
    throw ChunkValueError{std::move(message)};
  }
  if (suffix_search_count == 0) return std::nullopt;
  return carry;
}

}  // namespace

void run_windows(const WindowRequest& request, Port& port) {
  const std::int64_t initial_chunk_size =
      request.max_length - request.preamble_length;
  const std::int64_t subsequent_chunk_size =
      initial_chunk_size - request.overlap;
  // A window that does not advance would be made again for ever.
  if (initial_chunk_size < 1 || subsequent_chunk_size < 1) {
    throw ChunkValueError{kNoRoomMessage};
  }

  const IdSpan row = request.text_ids;
  // The caller sends only texts too long for one window; an empty row has
  // no first and last id to probe.
  if (row.empty()) return;
  const auto text_token_count = static_cast<std::int64_t>(row.size());

  std::optional<Alignment> alignment;
  if (request.autooffset) alignment.emplace(request.text, row.size(), port);

  const Id first_token = row.front();
  const Id last_token = row.back();
  const bool is_special_token =
      request.cls_token && *request.cls_token == first_token;
  const bool is_last_token_special =
      request.sep_token && *request.sep_token == last_token;
  const std::int64_t end_limit =
      is_last_token_special ? text_token_count - 1 : text_token_count;

  std::int64_t start = is_special_token ? 1 : 0;
  std::int64_t end = start + initial_chunk_size;
  std::int64_t current_offset = 0;
  std::optional<Range> tokens_before_split;
  Ids chunk;
  for (;;) {
    end = std::min(end, text_token_count);

    const bool include_overlap = start > 1;
    IdSpan overlap_tokens;
    if (include_overlap) {
      overlap_tokens = trim_to_word_start(
          slice_of(row, py_slice(start - request.overlap, start, row.size())),
          port);
    }

    // The window's own ids. A special last id stays out of them; the
    // model input closes with it once, after the window.
    const std::int64_t auto_end =
        is_last_token_special ? std::min(end, end_limit) : end;
    const IdSpan auto_chunk =
        slice_of(row, py_slice(start, auto_end, row.size()));

    chunk.clear();
    if (is_special_token) chunk.push_back(first_token);
    if (request.preamble_length > 0) {
      chunk.insert(chunk.end(), request.preamble_ids.begin(),
                   request.preamble_ids.end());
    }
    chunk.insert(chunk.end(), overlap_tokens.begin(), overlap_tokens.end());
    chunk.insert(chunk.end(), auto_chunk.begin(), auto_chunk.end());
    if (is_last_token_special) chunk.push_back(last_token);

    std::optional<IdSpan> tokens_to_prepend;
    if (tokens_before_split && !tokens_before_split->empty()) {
      tokens_to_prepend = slice_of(row, *tokens_before_split);
    }
    tokens_before_split = split_word_carry(row, end, port);

    port.record_chunk(chunk, chunk.size(), current_offset);
    if (alignment && alignment->enabled()) {
      alignment->align(auto_chunk, tokens_to_prepend, current_offset);
    }

    if (end >= end_limit) break;
    start = end;
    end = start + subsequent_chunk_size;
  }
}

}  // namespace chunking
