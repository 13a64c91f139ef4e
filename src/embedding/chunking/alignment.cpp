/*
 * Fits each window of token ids to a slice of the source text by encoding trial slices and
 * shifting their end until the ids agree. A first end is guessed from the average characters per
 * token, the pass loop corrects it by the difference in id count, and the result is committed as
 * the chunk's text. The committed character and byte positions carry over from window to window,
 * so windows must arrive in text order, each after its chunk was recorded. Giving up turns
 * alignment off for later windows, yet the end reached so far is still committed.
 */
#include "alignment.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "pyslice.hpp"
#include "windows.hpp"

namespace chunking {

namespace {

constexpr int kMaxPasses = 50;
constexpr std::int64_t kMaxFinalTokenPasses = 20;
constexpr std::int64_t kMaxWhitespaceAdvance = 30;
constexpr int kMaxProportionalSteps = 5;

// Python's int() of a float: the fraction is dropped.
std::int64_t py_int(double value) {
  // Truncation goes toward zero for both signs: 2007.6 becomes 2007 and -13.5 becomes -13, so a
  // backward step is shortened, not lengthened.
  return static_cast<std::int64_t>(std::trunc(value));
}

// Encodes `prefix + text` and drops the ids the prefix stands for, so the
// slice is tokenised with its left context but only its own ids remain.
Ids encode_after(Port& port, TextView prefix, TextView text,
                 std::size_t context_ids) {
  Ids ids = port.encode(prefix, text);
  // The clamp keeps the erase in range when the joined text encodes to fewer ids than the prefix
  // counted for.
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(context_ids, ids.size())));
  return ids;
}

std::size_t id_count(const std::optional<IdSpan>& ids) {
  return ids ? ids->size() : 0;
}

bool same_ids(const Ids& a, IdSpan b) {
  // The four-iterator form also compares lengths, so a mere prefix does not count as equal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string offsets_text(std::int64_t begin, std::int64_t end) {
  return std::to_string(begin) + ":" + std::to_string(end);
}

}  // namespace

struct Alignment::Window {
  IdSpan auto_chunk;
  std::optional<IdSpan> carry;

  // Exclusive end in characters. Steps may push it outside the text, so it goes through py_slice
  // before it is used as a bound.
  std::int64_t end_text_offset = 0;
  // The candidate: its text is context_prefix + context_slice; the prefix
  // is the decoded carry, or empty once a prefix is verified.
  Text context_prefix;
  TextView context_slice;
  Ids context_tokens;
  // Measured once on the first candidate and kept for the whole window; it converts missing or
  // surplus ids into characters.
  double local_cpt = 0.0;

  Text known_text;
  std::int64_t known_text_offset = 0;
  Ids known_tokens;
  // False while known_tokens is still the initial empty list rather than
  // the result of an encoding; the dump writes the two differently.
  bool known_tokens_encoded = false;
  bool known_text_checked = false;

  // Window ids minus candidate ids: positive means the candidate is too short, negative too long.
  std::int64_t chunk_delta = 0;
  bool full_tensor_match = false;
  // Zero until the id count first matches exactly; after that the end moves only by single
  // characters.
  std::int64_t on_final_token = 0;
  int num_adjustments = 0;
  int autooffset_passes = 1;
};

Alignment::Alignment(TextView text, std::size_t text_token_count, Port& port)
    : text_(text),
      text_length_(static_cast<std::int64_t>(text.size())),
      port_(port),
      characters_per_token_(static_cast<double>(text.size()) /
                            static_cast<double>(text_token_count)) {
  port_.log_debug("with " + std::to_string(text_token_count) + " tokens, " +
                  std::to_string(text.size()) + " characters, " +
                  port_.float_repr(characters_per_token_) +
                  " characters per token");
}

void Alignment::align(IdSpan auto_chunk, std::optional<IdSpan> carry,
                      std::int64_t& current_offset) {
  Window w;
  w.auto_chunk = auto_chunk;
  w.carry = carry;

  // First candidate: the text's average density, the carry as context.
  w.end_text_offset =
      text_offset_ +
      py_int(static_cast<double>(auto_chunk.size()) * characters_per_token_);
  const TextView first_slice =
      slice_of(text_, py_slice(text_offset_, w.end_text_offset, text_.size()));
  const Text prepend_text = carry ? port_.decode(*carry) : Text{};
  w.context_tokens =
      encode_after(port_, prepend_text, first_slice, id_count(carry));
  if (w.context_tokens.empty()) {
    // Without ids there is no density to scale the steps by.
    port_.log_error(
        "!!!!!!!!! No tokens in first alignment candidate; disabling "
        "autooffset calculations - offsets " +
        offsets_text(text_offset_, w.end_text_offset));
    enabled_ = false;
    commit(w.end_text_offset, current_offset);
    return;
  }
  // A first slice of 1200 characters that gives 300 ids yields 4.0.
  w.local_cpt = static_cast<double>(first_slice.size()) /
                static_cast<double>(w.context_tokens.size());
  w.known_text_offset = text_offset_;

  run_passes(w);
  commit(w.end_text_offset, current_offset);
}

void Alignment::run_passes(Window& w) {
  const auto window_ids = static_cast<std::int64_t>(w.auto_chunk.size());
  for (;;) {
    // The counter starts at 1 and is tested before it is raised, so at most 50 candidates are
    // built per window.
    if (w.autooffset_passes > kMaxPasses) {
      port_.log_error(
          "!!!!!!!!! Exceeded max_autooffset_passes; disabling autooffset "
          "calculations - offsets " +
          offsets_text(text_offset_, w.end_text_offset));
      enabled_ = false;
      return;
    }
    ++w.autooffset_passes;

    build_candidate(w);
    w.chunk_delta =
        window_ids - static_cast<std::int64_t>(w.context_tokens.size());
    if (same_ids(w.context_tokens, w.auto_chunk)) w.full_tensor_match = true;
    // An exact count also puts a counter that has already grown back to 1.
    if (w.chunk_delta == 0) w.on_final_token = 1;

    if (w.chunk_delta > 1 && w.on_final_token == 0) {
      // The search runs once per window. On success the pass restarts, so the next candidate is
      // built on the verified prefix.
      if (!w.known_text_checked && search_prefix(w)) continue;
      // Only half the estimated gap is taken, to approach the end from below: 40 missing ids at
      // 4.5 characters give 90, not 180.
      std::int64_t adjustment_factor = py_int(
          std::floor(static_cast<double>(w.chunk_delta) * w.local_cpt / 2.0));
      ++w.num_adjustments;
      if (w.num_adjustments > kMaxProportionalSteps) adjustment_factor = 1;
      // At least one character per missing id, which also lifts the factor of 1 used from the
      // sixth step on. With 10 missing ids at 1.5 characters, the computed 7 becomes 10.
      if (adjustment_factor < w.chunk_delta) adjustment_factor = w.chunk_delta;
      w.end_text_offset += adjustment_factor;
      continue;
    }
    if (w.chunk_delta < 0 && w.on_final_token == 0) {
      w.end_text_offset +=
          py_int(static_cast<double>(w.chunk_delta) * w.local_cpt);
      continue;
    }

    // Close to the window's size: one character at a time.
    if (w.context_tokens.size() < w.auto_chunk.size()) {
      if (w.end_text_offset < text_length_) {
        ++w.end_text_offset;
        continue;
      }
      // The whole remaining text gives too few ids, so no further step can help; the candidate is
      // dumped for diagnosis.
      write_dump(w);
      enabled_ = false;
      return;
    }
    if (w.full_tensor_match) return;
    // The count suffices but the ids differ. One more character can change how the last word is
    // split, so the end moves on while text remains.
    if (w.end_text_offset < text_length_) {
      ++w.end_text_offset;
    } else {
      enabled_ = false;
      return;
    }
    ++w.on_final_token;
    if (w.on_final_token > kMaxFinalTokenPasses) {
      port_.log_error(
          "!!!! on_final_token exceeded 20 - unable to align tokens - "
          "disabling autooffset");
      enabled_ = false;
      return;
    }
  }
}

void Alignment::build_candidate(Window& w) {
  const std::size_t size = text_.size();
  // Set on both paths, because the dump needs the full slice even when only its tail is encoded.
  w.context_slice =
      slice_of(text_, py_slice(text_offset_, w.end_text_offset, size));
  if (!w.known_text.empty()) {
    // Only the text beyond the verified prefix is encoded, with the
    // prefix's last word in front so the join tokenises as in the text.
    const Text kt_prepend_text =
        kt_tokens_before_split_ ? port_.decode(*kt_tokens_before_split_)
                                : Text{};
    const TextView beyond = slice_of(
        text_, py_slice(w.known_text_offset, w.end_text_offset, size));
    const Ids backend_tokens = encode_after(
        port_, kt_prepend_text, beyond,
        kt_tokens_before_split_ ? kt_tokens_before_split_->size() : 0);
    w.context_prefix.clear();
    // Copied rather than moved, since every later pass of this window starts from the same prefix.
    w.context_tokens = w.known_tokens;
    w.context_tokens.insert(w.context_tokens.end(), backend_tokens.begin(),
                            backend_tokens.end());
    return;
  }
  // A window that starts inside a word needs the word's earlier pieces in front, or its first ids
  // would be encoded as a new word.
  w.context_prefix = w.carry ? port_.decode(*w.carry) : Text{};
  w.context_tokens = encode_after(port_, w.context_prefix, w.context_slice,
                                  id_count(w.carry));
}

bool Alignment::search_prefix(Window& w) {
  w.known_text_checked = true;
  const std::int64_t advance_limit =
      std::min(kMaxWhitespaceAdvance, w.chunk_delta);
  const std::int64_t initial_offset = w.end_text_offset;
  // The bounds test must precede the lookup, which throws at the text's end. The advance may also
  // stop inside a word when the limit is reached.
  while (w.end_text_offset - initial_offset < advance_limit &&
         w.end_text_offset < text_length_ &&
         !port_.is_space(py_char_at(text_, w.end_text_offset))) {
    ++w.end_text_offset;
  }

  const Text prepend_text = w.carry ? port_.decode(*w.carry) : Text{};
  const TextView slice = slice_of(
      text_, py_slice(text_offset_, w.end_text_offset, text_.size()));
  w.known_text = prepend_text;
  w.known_text.append(slice);
  w.known_text_offset = w.end_text_offset;
  w.known_tokens = encode_after(port_, prepend_text, slice, id_count(w.carry));
  w.known_tokens_encoded = true;
  // The cut keeps the size within what first() accepts below, as asking a span for more than it
  // holds is undefined.
  if (w.known_tokens.size() > w.auto_chunk.size()) {
    w.known_tokens.resize(w.auto_chunk.size());
  }

  if (same_ids(w.known_tokens, w.auto_chunk.first(w.known_tokens.size()))) {
    walk_back_prefix(w.known_tokens);
    return true;
  }
  // A failed search restores the end and empties known_text, which sends build_candidate back to
  // the carry path.
  w.end_text_offset = initial_offset;
  w.known_tokens.clear();
  w.known_tokens_encoded = false;
  w.known_text.clear();
  return false;
}

// Steps back over trailing continuation pieces to the id that opens the last word. For a word
// start followed by two pieces, suffix_index goes from 3 to 1 and all three ids are kept.
void Alignment::walk_back_prefix(const Ids& known_tokens) {
  const IdSpan known{known_tokens};
  auto suffix_index = static_cast<std::int64_t>(known.size());
  int suffix_search_count = 0;
  while (suffix_search_count < kMaxSuffixSearch) {
    // At suffix_index 0 the slice runs from -1 to 0, which py_slice makes empty, so the walk ends
    // at the front.
    const Range tested =
        py_slice(suffix_index - 1, suffix_index, known.size());
    if (tested.empty() || !port_.is_continuation(known[tested.begin])) break;
    --suffix_index;
    ++suffix_search_count;
  }
  if (suffix_search_count >= kMaxSuffixSearch) {
    throw ChunkValueError{
        U"Exceeded maximum suffix search depth. This should not happen."};
  }
  // The lower bound of 0 covers a prefix made of continuation pieces alone.
  const auto word_start =
      static_cast<std::size_t>(std::max<std::int64_t>(suffix_index - 1, 0));
  kt_tokens_before_split_ = Ids(known.begin() + word_start, known.end());
}

void Alignment::write_dump(const Window& w) {
  Text context_text = w.context_prefix;
  context_text.append(w.context_slice);
  port_.write_mismatch_dump(
      w.auto_chunk, w.context_tokens,
      w.known_tokens_encoded ? std::optional<Ids>(w.known_tokens)
                             : std::nullopt,
      w.known_text, context_text, text_.size());
}

void Alignment::commit(std::int64_t end_text_offset,
                       std::int64_t& current_offset) {
  // Whitespace after the match belongs to this chunk, so the next one
  // starts on a word.
  try {
    while (end_text_offset < text_length_ &&
           port_.is_space(py_char_at(text_, end_text_offset))) {
      ++end_text_offset;
    }
  } catch (const ChunkIndexError&) {
    // An end before the text's start has no whitespace to take.
  }

  const Range matched = py_slice(text_offset_, end_text_offset, text_.size());
  std::int64_t bytes = 0;
  for (std::size_t i = matched.begin; i < matched.end; ++i) {
    const char32_t c = text_[i];
    // Adds up UTF-8 lengths without encoding: one character each of 1, 2 and 3 bytes advances the
    // byte offset by 6 but the text offset by 3.
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) {
        // Never returns, so a surrogate leaves both offsets and the recorded text unchanged.
        port_.raise_utf8_error(matched.begin, matched.end);
      }
      bytes += 3;
    } else {
      bytes += 4;
    }
  }
  byte_offset_ += bytes;
  // The caller records the next window with this value, so it must include the whitespace taken
  // above.
  current_offset = byte_offset_;
  port_.replace_last_text(matched.begin, matched.end);
  // Stored as reached, without clamping; later slices normalise it.
  text_offset_ = end_text_offset;
}

}  // namespace chunking
