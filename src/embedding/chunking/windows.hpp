// The window loop of the token-aware chunker and the offset alignment it
// hands each window to. Plain C++ over one id row that was encoded once.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "port.hpp"

namespace chunking {

struct WindowRequest {
  TextView text;                 // the whole source text, in code points
  IdSpan text_ids;               // the text encoded once, no special tokens
  IdSpan preamble_ids;           // plain preamble ids (empty for no preamble)
  std::int64_t preamble_length;  // counted preamble length (extra specials in)
  std::int64_t max_length;       // already reduced when overlap < 2
  std::int64_t overlap;
  std::optional<Id> cls_token;   // none equals no id
  std::optional<Id> sep_token;
  bool autooffset;               // alignment switch as the set-up decided it
};

// How far back a search over continuation pieces may go before the call
// gives up on the text.
inline constexpr int kMaxSuffixSearch = 60;

// Message of the refusal of window sizes below one id.
inline constexpr char32_t kNoRoomMessage[] =
    U"max_length leaves no room for text after preamble and overlap";

// A character lookup below the text's start, which the interpreter refuses
// with its IndexError; the adapter raises that with this message.
struct ChunkIndexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Cuts the text into windows, records each through the port and aligns it
// while the alignment is on. Throws ChunkValueError for the refusals and
// the carry and walk-back depth limits, ChunkIndexError for a lookup before
// the text's start; port errors pass through.
void run_windows(const WindowRequest& request, Port& port);

}  // namespace chunking
