// Tests of the window loop and the offset alignment over a toy WordPiece
// tokenizer. Each test is a table of small fixtures; the harness prints
// "N passed, N failed" last and exits non-zero on any failure.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "port.hpp"
#include "windows.hpp"

using namespace chunking;

namespace {

// ---------------------------------------------------------------- harness

int g_failures_in_test = 0;

// Lone surrogates show as U+FFFD, three bytes like the surrogate itself.
std::string utf8(const Text& s) { return chunking::utf8_of(s); }

std::string show(const Text& s) { return "\"" + utf8(s) + "\""; }
std::string show(const std::string& s) { return "\"" + s + "\""; }
std::string show(std::int64_t v) { return std::to_string(v); }
std::string show(std::size_t v) { return std::to_string(v); }
template <typename T>
std::string show(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += show(v[i]);
  }
  return out + "]";
}
template <typename T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "nullopt";
}

// Counts the failure and returns. A test goes on after a failed check, so code that would index
// past a missing element has to guard itself, as the size tests before w[2] and dumps[0] do.
void fail(const std::string& what, const char* file, int line) {
  ++g_failures_in_test;
  std::printf("    %s:%d: %s\n", file, line, what.c_str());
}

template <typename A, typename B>
void check_eq(const A& actual, const B& expected, const char* expr,
              const std::string& context, const char* file, int line) {
  if (actual == expected) return;
  fail(context + (context.empty() ? "" : ": ") + expr + "\n      actual:   " +
           show(actual) + "\n      expected: " + show(B(expected)),
       file, line);
}

#define CHECK(cond) \
  ((cond) ? void() : fail("CHECK(" #cond ")", __FILE__, __LINE__))
// A braced list with commas has to be wrapped in parentheses here, since the preprocessor splits
// macro arguments at commas inside braces.
#define CHECK_EQ(actual, expected, context) \
  check_eq((actual), (expected), #actual, (context), __FILE__, __LINE__)

// ------------------------------------------------------------ toy port

constexpr Id kCls = 0;
// These ids are positions in ToyPort's vocabulary and rely on its constructor adding the five
// special pieces first, in this order.
constexpr Id kSep = 1;
constexpr Id kUnk = 2;
// Characters outside the BMP encode to these two ids, as a byte-level
// vocabulary would give several ids for one character.
constexpr Id kAstralHead = 3;
constexpr Id kAstralTail = 4;

// Thrown by raise_utf8_error with character positions. It has no std::exception base, so outside
// test_lone_surrogate it ends in the catch-all of main.
struct Utf8Failure {
  std::size_t begin, end;
};

// One chunk as the loop reported it. text starts as the decoded model input and is overwritten by
// replace_last_text when the window is given a slice of the source; the other fields stay as
// recorded.
struct Recorded {
  Ids model_input;
  Text text;
  std::size_t token_count;
  std::int64_t offset;
};

struct EncodeCall {
  Text prefix;
  Text text;
  std::size_t window;  // number of windows recorded when it was made
};

struct Dump {
  Ids auto_chunk, context_tokens;
  std::optional<Ids> known_tokens;
  Text known_text, context_text;
  std::size_t text_length;
};

// Matches Python's str.isspace, which includes the separators 0x1C to 0x1F and the no-break space
// but not the zero-width space U+200B.
bool py_isspace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_punct(char32_t c) { return Text(U".,!?;:").find(c) != Text::npos; }

// Lower-cased words and punctuation; each word split greedily, longest
// piece first, into a head and "##" pieces; [UNK] for a word that fails.
class ToyPort : public Port {
 public:
  explicit ToyPort(Text text) : text_(std::move(text)) {
    // Has to come first: these five pieces take the ids 0 to 4 that kCls to kAstralTail name.
    for (const char32_t* p :
         {U"[CLS]", U"[SEP]", U"[UNK]", U"<astral", U"astral>"})
      add(p);
    // With each letter present both as a word start and as a ## piece, every word of ASCII letters
    // can be split, and [UNK] is left for words with other characters.
    for (char32_t c = U'a'; c <= U'z'; ++c) {
      add(Text(1, c));
      add(U"##" + Text(1, c));
    }
    for (char32_t c : Text(U".,!?;:")) add(Text(1, c));
    // ##grown and ##gr make a cut word encode differently from the whole one: overgrown gives over
    // ##grown, but overgr gives over ##gr. unbelievable splits into un ##bel ##iev ##able.
    for (const char32_t* w :
         {U"the", U"cat", U"sat", U"dogs", U"run", U"fast", U"birds", U"fly",
          U"high", U"river", U"bank", U"was", U"over", U"##grown", U"##gr",
          U"with", U"weeds", U"it", U"is", U"un", U"##bel", U"##iev",
          U"##able", U"now", U"go", U"café", U"noir", U"crème", U"brûlée",
          U"thé", U"vert", U"and", U"wild", U"path", U"lost"})
      add(w);
  }

  // A new id is the current size of pieces_, so pieces_ indexed by id is the inverse of ids_.
  // Adding a known piece returns the id it already has.
  Id add(const Text& piece) {
    auto [it, fresh] = ids_.emplace(piece, static_cast<Id>(pieces_.size()));
    if (fresh) pieces_.push_back(piece);
    return it->second;
  }
  Id id(const Text& piece) const { return ids_.at(piece); }
  // Collects characters into word until a blank, a punctuation mark or an astral character ends
  // it. "Go 😀." gives go, kAstralHead, kAstralTail and the full stop, four ids.
  Ids tokenize(TextView s) const {
    Ids out;
    Text word;
    const auto flush = [&] {
      if (!word.empty()) wordpiece(word, out);
      word.clear();
    };
    for (char32_t c : s) {
      if (py_isspace(c)) {
        flush();
      } else if (is_punct(c)) {
        flush();
        out.push_back(id(Text(1, c)));
      } else if (c >= 0x10000) {
        flush();
        out.push_back(kAstralHead);
        out.push_back(kAstralTail);
      } else {
        word += (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
      }
    }
    flush();
    return out;
  }

  // Port ------------------------------------------------------------
  Ids encode(TextView prefix, TextView text) override {
    // The call is logged before a script may answer it, which makes the zero-based index passed to
    // scripted_encode equal to its position in encode_calls.
    encode_calls.push_back({Text(prefix), Text(text), records.size()});
    if (scripted_encode) return scripted_encode(encode_calls.size() - 1);
    // No separator goes between the two parts, so a word cut at the boundary is encoded whole, and
    // the result includes the ids of the prefix.
    Text joined(prefix);
    joined.append(text);
    return tokenize(joined);
  }
  Text decode(IdSpan ids) override {
    Text out;
    for (Id i : ids) {
      const Text& p = pieces_.at(static_cast<std::size_t>(i));
      // A ## piece at the front keeps its marks, because out is still empty there: over ##grown
      // gives overgrown, but ##able alone gives ##able. is_continuation depends on this.
      const bool glued = p.size() > 2 && p.compare(0, 2, U"##") == 0;
      if (out.empty()) {
        out = p;
      } else if (glued) {
        out += p.substr(2);
      } else if (p.size() == 1 && is_punct(p[0])) {
        out += p;
      } else {
        out += U' ';
        out += p;
      }
    }
    return out;
  }
  bool is_continuation(Id id) override {
    const Id one[] = {id};
    return decode(one).rfind(U"##", 0) == 0;
  }
  bool is_space(char32_t c) override { return py_isspace(c); }
  // The decoded text is provisional. It is what a chunk keeps when alignment is off or has
  // stopped, which the tests use to recognise such chunks.
  void record_chunk(IdSpan model_input, std::size_t token_count,
                    std::int64_t offset) override {
    records.push_back({Ids(model_input.begin(), model_input.end()),
                       decode(model_input), token_count, offset});
  }
  // Positions count characters, not bytes, and the end is exclusive. Only the text changes; the
  // offset was given when the chunk was recorded.
  void replace_last_text(std::size_t begin, std::size_t end) override {
    CHECK(!records.empty());
    CHECK(begin <= end && end <= text_.size());
    records.back().text = text_.substr(begin, end - begin);
  }
  void log_debug(const std::string& m) override { debug_log.push_back(m); }
  void log_error(const std::string& m) override { error_log.push_back(m); }
  std::string float_repr(double value) override {
    char buf[64];
    // std::to_chars writes the shortest digits that read back as the same double, as Python's repr
    // does. A whole number comes out bare, so 3 gets .0 added.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, p);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }
  void write_mismatch_dump(IdSpan auto_chunk, IdSpan context_tokens,
                           const std::optional<Ids>& known_tokens,
                           TextView known_text, TextView context_text,
                           std::size_t text_length) override {
    dumps.push_back({Ids(auto_chunk.begin(), auto_chunk.end()),
                     Ids(context_tokens.begin(), context_tokens.end()),
                     known_tokens, Text(known_text), Text(context_text),
                     text_length});
  }
  [[noreturn]] void raise_utf8_error(std::size_t begin,
                                     std::size_t end) override {
    throw Utf8Failure{begin, end};
  }

  std::vector<Recorded> records;
  std::vector<EncodeCall> encode_calls;
  std::vector<std::string> debug_log, error_log;
  std::vector<Dump> dumps;
  std::function<Ids(std::size_t call)> scripted_encode;

  std::vector<Text> texts() const {
    std::vector<Text> out;
    for (const auto& r : records) out.push_back(r.text);
    return out;
  }
  std::vector<std::int64_t> offsets() const {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.offset);
    return out;
  }
  std::vector<std::size_t> counts() const {
    std::vector<std::size_t> out;
    for (const auto& r : records) out.push_back(r.token_count);
    return out;
  }
  // Windows count from 1, since the encodings for a window come after its chunk is recorded: those
  // of the first window see one record.
  std::vector<EncodeCall> calls_of_window(std::size_t window) const {
    std::vector<EncodeCall> out;
    for (const auto& c : encode_calls)
      if (c.window == window) out.push_back(c);
    return out;
  }

 private:
  // The pieces are collected apart from out, so a word that fails halfway leaves a single [UNK]
  // and none of its earlier pieces.
  void wordpiece(const Text& word, Ids& out) const {
    Ids pieces;
    std::size_t at = 0;
    while (at < word.size()) {
      std::size_t len = word.size() - at;
      // len keeps the matched length after the break and is 0 only when nothing matched. For
      // overgr, lengths 6 and 5 fail, over matches at 4, then ##gr takes the rest.
      for (; len > 0; --len) {
        const Text piece =
            (at ? U"##" : U"") + word.substr(at, len);
        if (ids_.count(piece)) {
          pieces.push_back(ids_.at(piece));
          break;
        }
      }
      if (len == 0) {
        out.push_back(kUnk);
        return;
      }
      at += len;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }

  Text text_;
  std::vector<Text> pieces_;
  std::map<Text, Id> ids_;
};

// A text, its ids and the loop's sizes; the ids default to the text's own
// encoding, and a fixture may replace them to show a mismatch.
struct Fixture {
  // The declaration order matters: port is built from text, and ids from port and text, so moving
  // a member above what it needs would read that before it is constructed.
  Text text;
  ToyPort port;
  Ids ids;
  Ids preamble;
  std::int64_t max_length;
  std::int64_t overlap = 0;
  bool autooffset = true;
  // Empty means that no special id is given; 0 could not say so, because it is the id of [CLS].
  std::optional<Id> cls, sep;

  Fixture(Text t, std::int64_t max_len)
      : text(std::move(t)), port(text), ids(port.tokenize(text)),
        max_length(max_len) {}

  // The request is filled by position. max_length covers the preamble and the overlap too: 510
  // with a preamble of 10 leaves 500 ids for the first window and, with an overlap of 32, at most
  // 468 new ids for a later one.
  void run() {
    WindowRequest r{text,
                    ids,
                    preamble,
                    static_cast<std::int64_t>(preamble.size()),
                    max_length,
                    overlap,
                    cls,
                    sep,
                    autooffset};
    run_windows(r, port);
  }
};

std::int64_t utf8_length(const Text& s) {
  return static_cast<std::int64_t>(utf8(s).size());
}

Text repeat(const Text& s, std::size_t n) {
  Text out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// 43 characters and 12 ids, four to a sentence, which is where the 3.58 characters per token in
// the debug line come from.
const Text kWorkedText = U"The cat sat. Dogs run fast. Birds fly high.";

// ------------------------------------------------------------- tests

// Windows that align: texts are adjacent slices, offsets are UTF-8 bytes.
void test_aligned_windows() {
  struct Case {
    const char* name;
    Text text;
    std::int64_t max_length;
    std::vector<Text> texts;
    std::vector<std::int64_t> offsets;
  };
  // A blank after a window's last id belongs to that window's chunk. In the third case "Café noir.
  // " is 11 characters but 12 bytes, and the next slice adds 17 bytes for 14 characters, hence 29.
  // In the last case an emoji counts as two ids and four bytes.
  const Case cases[] = {
      {"three windows of four ids", kWorkedText, 4,
       {U"The cat sat. ", U"Dogs run fast. ", U"Birds fly high."},
       {0, 13, 28}},
      {"blanks at the end join the last chunk", kWorkedText + U"  ", 4,
       {U"The cat sat. ", U"Dogs run fast. ", U"Birds fly high.  "},
       {0, 13, 28}},
      {"offsets count UTF-8 bytes", U"Café noir. Crème brûlée. Thé vert.", 3,
       {U"Café noir. ", U"Crème brûlée. ", U"Thé vert."},
       {0, 12, 29}},
      {"four-byte characters", U"Go 😀. Birds 😀 fly. Go now.", 4,
       {U"Go 😀. ", U"Birds 😀 fly", U". Go now."},
       {0, 9, 23}},
  };
  for (const Case& c : cases) {
    Fixture f(c.text, c.max_length);
    f.run();
    CHECK_EQ(f.port.texts(), c.texts, c.name);
    CHECK_EQ(f.port.offsets(), c.offsets, c.name);
    CHECK_EQ(f.port.error_log, std::vector<std::string>{}, c.name);
    CHECK_EQ(f.port.dumps.size(), std::size_t{0}, c.name);
  }

  Fixture f(kWorkedText, 4);
  f.run();
  CHECK_EQ(f.port.counts(), (std::vector<std::size_t>{4, 4, 4}), "");
  CHECK_EQ(f.port.debug_log,
           std::vector<std::string>{"with 12 tokens, 43 characters, "
                                    "3.5833333333333335 characters per token"},
           "");
  // Window 1 steps back two characters from its estimate of 14.
  const auto first = f.port.calls_of_window(1);
  // 4 ids at 43/12 characters each give 14.3, cut to 14. Those characters hold five ids, the last
  // from the lone D, so the next pass tries 12, which has exactly four. The blank at position 12
  // is then added without another encoding.
  CHECK_EQ(first.size(), std::size_t{3}, "");
  CHECK_EQ(first.at(0).text, Text(U"The cat sat. D"), "");
  CHECK_EQ(first.at(1).text, Text(U"The cat sat. D"), "");
  CHECK_EQ(first.at(2).text, Text(U"The cat sat."), "");
}

// A long text with overlap and words cut by window ends: every window
// aligns, and no encoding is longer than a few windows' worth of text.
void test_long_text_aligns_without_whole_reencoding() {
  const Text words[] = {U"the river", U"unbelievable", U"bank,", U"was",
                        U"overgrown", U"with weeds.", U"Café", U"now!"};
  Text text;
  // The i / 5 term shifts the word order every five steps, so the sequence does not simply repeat
  // after eight words. The words give 1260 ids: 50 in the first window and 40 new ones in each
  // later window make about 32 chunks.
  for (std::size_t i = 0; i < 600; ++i) {
    text += words[(i * 7 + i / 5) % 8];
    text += (i % 11 == 10) ? U"\n" : U" ";
  }
  Fixture f(text, 50);
  f.overlap = 10;
  f.run();

  CHECK(f.port.records.size() > 20);
  CHECK_EQ(f.port.error_log, std::vector<std::string>{}, "");
  Text joined;
  // The overlap of 10 ids appears only in the model input. The texts stay adjacent slices, so each
  // offset equals the UTF-8 length of all the texts before it.
  for (std::size_t i = 0; i < f.port.records.size(); ++i) {
    CHECK_EQ(f.port.records[i].offset, utf8_length(joined),
             "offset of chunk " + std::to_string(i));
    joined += f.port.records[i].text;
  }
  CHECK(joined == f.text);
  std::size_t longest = 0;
  for (const auto& c : f.port.encode_calls)
    longest = std::max(longest, c.prefix.size() + c.text.size());
  std::size_t widest_chunk = 0;
  for (const auto& r : f.port.records)
    widest_chunk = std::max(widest_chunk, r.text.size());
  CHECK(longest < 2 * widest_chunk);
}

// Window sizes and overlaps over ids alone, the alignment off.
void test_id_windows() {
  struct Case {
    const char* name;
    std::size_t text_ids;
    std::size_t preamble;
    std::int64_t max_length, overlap;
    std::vector<std::size_t> continuation;  // positions that are "##" pieces
    // Each chunk's row ids: [overlap begin, window end).
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
  };
  // The overlap of the second window is the ids 468 to 499. Three pieces at its front move the
  // start to 471; pieces throughout leave no word start to move to, so the start stays at 468.
  std::vector<std::size_t> pieces_468_470{468, 469, 470};
  std::vector<std::size_t> all_of_overlap;
  for (std::size_t i = 468; i < 500; ++i) all_of_overlap.push_back(i);
  // In the first case each window has room for 510 - 10 = 500 ids and starts 32 before the
  // previous end: 500 - 32 = 468, 468 + 500 = 968, 968 - 32 = 936. A row of 500 + 2 * 468 = 1436
  // ids is used up exactly, without a further chunk that holds only overlap.
  const Case cases[] = {
      {"sizes 500 and 468", 1200, 10, 510, 32, {},
       {{0, 500}, {468, 968}, {936, 1200}}},
      {"overlap starts at its first word start", 1200, 10, 510, 32,
       pieces_468_470, {{0, 500}, {471, 968}, {936, 1200}}},
      {"overlap of pieces only stays whole", 1200, 10, 510, 32,
       all_of_overlap, {{0, 500}, {468, 968}, {936, 1200}}},
      {"one id past one window", 501, 10, 510, 32, {},
       {{0, 500}, {468, 501}}},
      {"exactly two more full windows", 1436, 10, 510, 32, {},
       {{0, 500}, {468, 968}, {936, 1436}}},
      {"no overlap", 25, 2, 12, 0, {}, {{0, 10}, {10, 20}, {20, 25}}},
  };
  for (const Case& c : cases) {
    Fixture f(U"", c.max_length);
    f.overlap = c.overlap;
    f.autooffset = false;
    f.ids.clear();
    // Every id gets a piece of its own, numbered by position, so a shifted window shows up as
    // different ids. With one repeated word, windows of equal length would compare equal.
    for (std::size_t i = 0; i < c.text_ids; ++i) {
      const bool piece = std::count(c.continuation.begin(),
                                    c.continuation.end(), i) > 0;
      const std::string name = (piece ? "##p" : "w") + std::to_string(i);
      f.ids.push_back(f.port.add(Text(name.begin(), name.end())));
    }
    for (std::size_t i = 0; i < c.preamble; ++i)
      f.preamble.push_back(f.port.id(U"go"));
    f.run();

    std::vector<Ids> expected;
    for (auto [from, to] : c.chunks) {
      Ids input = f.preamble;
      input.insert(input.end(), f.ids.begin() + from, f.ids.begin() + to);
      expected.push_back(input);
    }
    std::vector<Ids> actual;
    for (const auto& r : f.port.records) {
      actual.push_back(r.model_input);
      CHECK_EQ(r.token_count, r.model_input.size(), c.name);
      CHECK_EQ(r.text, f.port.decode(r.model_input), c.name);
    }
    CHECK_EQ(actual, expected, c.name);
    CHECK_EQ(f.port.offsets(), std::vector<std::int64_t>(c.chunks.size(), 0),
             c.name);
    CHECK_EQ(f.port.debug_log.size(), std::size_t{0}, c.name);
  }
}

// Special first and last ids open and close every chunk, once each.
void test_special_ids() {
  struct Case {
    const char* name;
    std::vector<Text> row;
    bool cls, sep;
    std::int64_t max_length, overlap;
    std::vector<std::vector<Text>> inputs;
  };
  // max_length does not count the special ids: 3 gives a, b, c between [CLS] and [SEP]. A last
  // window that already holds the row's own [SEP] gets no second one. In the third case the row
  // does not start with the given [CLS] id and no end id is given, so nothing is added. In the
  // last, d is repeated after [CLS] as overlap.
  const Case cases[] = {
      {"start and end ids",
       {U"[CLS]", U"a", U"b", U"c", U"d", U"e", U"f", U"[SEP]"}, true, true,
       3, 0,
       {{U"[CLS]", U"a", U"b", U"c", U"[SEP]"},
        {U"[CLS]", U"d", U"e", U"f", U"[SEP]"}}},
      {"last window clamped to the row's end",
       {U"[CLS]", U"a", U"b", U"c", U"d", U"[SEP]"}, true, true, 3, 0,
       {{U"[CLS]", U"a", U"b", U"c", U"[SEP]"}, {U"[CLS]", U"d", U"[SEP]"}}},
      {"ids that are not the tokenizer's specials",
       {U"a", U"b", U"c", U"d", U"[SEP]"}, true, false, 3, 0,
       {{U"a", U"b", U"c"}, {U"d", U"[SEP]"}}},
      {"overlap after the start id",
       {U"[CLS]", U"a", U"b", U"c", U"d", U"e", U"f", U"[SEP]"}, true, true,
       4, 1,
       {{U"[CLS]", U"a", U"b", U"c", U"d", U"[SEP]"},
        {U"[CLS]", U"d", U"e", U"f", U"[SEP]"}}},
  };
  for (const Case& c : cases) {
    Fixture f(U"", c.max_length);
    f.overlap = c.overlap;
    f.autooffset = false;
    f.ids.clear();
    for (const Text& p : c.row) f.ids.push_back(f.port.id(p));
    if (c.cls) f.cls = kCls;
    if (c.sep) f.sep = kSep;
    f.run();
    std::vector<Ids> expected;
    for (const auto& input : c.inputs) {
      Ids ids;
      for (const Text& p : input) ids.push_back(f.port.id(p));
      expected.push_back(ids);
    }
    std::vector<Ids> actual;
    for (const auto& r : f.port.records) actual.push_back(r.model_input);
    CHECK_EQ(actual, expected, c.name);
  }
}

// The cut word's ids become the next window's left context; 60 pieces in a
// row are refused.
void test_split_word_carry() {
  struct Case {
    const char* name;
    Text text;
    std::int64_t max_length;
    std::optional<Text> second_window_prefix;  // nullopt: the call fails
  };
  const Text long_word = U"go b" + repeat(U"a", 70) + U" end";
  // Five ids end after ##iev, so the next window's encodings start from the left context unbeliev.
  // In the long word, 60 ids are go, b and 58 pieces, and the carry is accepted; 61 add the 59th
  // piece, and the walk back to the word start is refused.
  const Case cases[] = {
      {"window ends between words", kWorkedText, 4, U""},
      {"three ids of a cut word", U"it is unbelievable now", 5, U"unbeliev"},
      {"word start and 58 pieces", long_word, 60, U"b" + repeat(U"a", 58)},
      {"60 pieces", long_word, 61, std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f(c.text, c.max_length);
    std::optional<Text> error;
    try {
      f.run();
    } catch (const ChunkValueError& e) {
      error = e.message;
    }
    if (!c.second_window_prefix) {
      CHECK_EQ(error,
               std::optional<Text>(
                   U"Exceeded maximum suffix search depth. This should not "
                   U"happen. ##a 1 60 b" +
                   repeat(U"a", 59)),
               c.name);
      CHECK_EQ(f.port.records.size(), std::size_t{0}, c.name);
      continue;
    }
    CHECK_EQ(error, std::optional<Text>{}, c.name);
    const auto calls = f.port.calls_of_window(2);
    CHECK(!calls.empty());
    if (!calls.empty())
      CHECK_EQ(calls.front().prefix, *c.second_window_prefix, c.name);
    Text joined;
    for (const Text& t : f.port.texts()) joined += t;
    CHECK_EQ(joined, c.text, c.name);
  }
}

// A verified prefix: later passes encode its last word and what lies
// beyond it, not the whole candidate.
void test_verified_prefix() {
  // The astral tail brings the first estimate of 12 ids to 25 characters.
  const Text text =
      U"the river bank was overgrown with weeds and the path was lost " +
      repeat(U"😀", 11);
  Fixture f(text, 12);
  f.run();
  const auto calls = f.port.calls_of_window(1);
  // 12 ids at 73 characters for 35 ids give 25 characters, which cut overgrown. After the search
  // the prefix up to overgrown is verified with 6 of the 12 ids, and the missing 6 at the same
  // ratio give the forward step of 12 characters.
  const std::vector<std::pair<Text, Text>> expected_start = {
      {U"", U"the river bank was overgr"},     // first candidate, 6 ids
      {U"", U"the river bank was overgr"},     // pass 1
      {U"", U"the river bank was overgrown"},  // forward search to the blank
      {U"overgrown", U""},                     // pass 2: nothing beyond yet
      {U"overgrown", U" with weeds "},         // pass 3: forward step of 12
  };
  std::vector<std::pair<Text, Text>> actual;
  for (std::size_t i = 0; i < calls.size() && i < expected_start.size(); ++i)
    actual.push_back({calls[i].prefix, calls[i].text});
  CHECK(actual == expected_start);
  for (std::size_t i = 3; i < calls.size(); ++i)
    CHECK_EQ(calls[i].prefix, Text(U"overgrown"), "pass " + std::to_string(i));
  CHECK_EQ(f.port.texts().at(0),
           Text(U"the river bank was overgrown with weeds and the path was "),
           "");

  // The search crosses two characters of two ids each, one id more than
  // the window holds: the prefix is cut to the window's five ids, verified,
  // and the window ends where the search stopped.
  {
    // 16 characters for 9 ids put the estimate at 8, which is go go go with three ids. Two are
    // missing, so the search moves over two characters, both emoji.
    Fixture g(U"go go go😀😀 go go", 5);
    g.run();
    const auto w = g.port.calls_of_window(1);
    CHECK(w.size() > 2);
    if (w.size() > 2) CHECK_EQ(w[2].text, Text(U"go go go😀😀"), "");
    CHECK_EQ(g.port.texts().at(0), Text(U"go go go😀😀 "), "");
  }

  // The walk back over the prefix's last word: 59 pieces are kept as left
  // context, 60 are refused.
  struct Case {
    const char* name;
    std::size_t pieces;
    std::optional<Text> context;  // nullopt: the call fails
  };
  // The window size of pieces + 3 makes room for the b, its pieces and both go. For 59, 62 ids at
  // 87 characters for 102 ids give an estimate of 52, inside the 60-character word.
  const Case cases[] = {
      {"word start and 59 pieces", 59, U"b" + repeat(U"a", 59)},
      {"60 pieces", 60, std::nullopt},
  };
  for (const Case& c : cases) {
    // The astral tail keeps the first estimate short of the blank.
    Fixture g(U"b" + repeat(U"a", c.pieces) + U" go go " + repeat(U"😀", 20),
              static_cast<std::int64_t>(c.pieces) + 3);
    std::optional<Text> error;
    try {
      g.run();
    } catch (const ChunkValueError& e) {
      error = e.message;
    }
    // This message has no details after the sentence, unlike the one for a carry in
    // test_split_word_carry, so the check tells the two walks apart.
    if (!c.context) {
      CHECK_EQ(error,
               std::optional<Text>(U"Exceeded maximum suffix search depth. "
                                   U"This should not happen."),
               c.name);
      continue;
    }
    CHECK_EQ(error, std::optional<Text>{}, c.name);
    const auto w = g.port.calls_of_window(1);
    CHECK(w.size() > 3);
    if (w.size() > 3) CHECK_EQ(w[3].prefix, *c.context, c.name);
  }
}

// How far the forward search moves the end through text without blanks.
void test_forward_search_bounds() {
  struct Case {
    const char* name;
    std::size_t text_length;
    std::size_t text_ids;
    std::size_t missing_ids;
    std::size_t searched_length;
  };
  // Windows of 50 ids; the first estimate is 100 characters, or the whole
  // text in the last case.
  const Case cases[] = {
      {"moves as many characters as ids are missing", 200, 100, 5, 105},
      {"moves at most 30", 200, 100, 40, 130},
      {"does not move past the text's end", 80, 50, 5, 80},
  };
  for (const Case& c : cases) {
    Fixture f(repeat(U"a", c.text_length), 50);
    f.ids = Ids(c.text_ids, f.port.id(U"a"));
    // Call 0 is the first candidate and call 1 the first pass, which sets how many ids are
    // missing; call 2 is then the search. Every returned id is 999, which matches nothing in the
    // row and lies past the end of the vocabulary, so only the counts matter.
    f.port.scripted_encode = [&c](std::size_t call) {
      return Ids(call == 1 ? 50 - c.missing_ids : 10, 999);
    };
    f.run();
    CHECK(f.port.encode_calls.size() > 2);
    if (f.port.encode_calls.size() > 2)
      CHECK_EQ(f.port.encode_calls[2].text.size(), c.searched_length, c.name);
  }
}

// Windows that cannot be aligned: the window keeps the end it reached,
// the alignment stops, later chunks keep their decoded text and offset.
void test_alignment_failures() {
  struct Case {
    const char* name;
    Text text;
    std::int64_t max_length;
    std::optional<Text> mismatched_ids;  // ids from another text
    std::vector<std::string> errors;
    Text first_text;
    std::int64_t later_offset;
    std::size_t first_window_encodes;
  };
  // Encodings of the first window: its first candidate, one per pass,
  // and one for a forward search.
  const Case cases[] = {
      {"pass limit", repeat(U"😀", 20), 5, std::nullopt,
       {"!!!!!!!!! Exceeded max_autooffset_passes; disabling autooffset "
        "calculations - offsets 0:3"},
       U"😀😀😀", 12, 51},
      // An unverified search, then five proportional steps (12, 9, 7, 7, 7)
      // and 45 steps of the five missing ids.
      {"forward steps until the pass limit", U"go   go   go   go   go", 10,
       repeat(U"b ", 32),
       {"!!!!!!!!! Exceeded max_autooffset_passes; disabling autooffset "
        "calculations - offsets 0:273"},
       U"go   go   go   go   go", 22, 52},
      // A second zero delta starts the count again.
      {"final-token limit", repeat(U"a ", 30), 4, repeat(U"b ", 32),
       {"!!!! on_final_token exceeded 20 - unable to align tokens - "
        "disabling autooffset"},
       repeat(U"a ", 14), 28, 22},
      {"too many ids at the text's end", repeat(U"a ", 8), 3,
       repeat(U"b ", 8), {}, repeat(U"a ", 8), 16, 12},
      {"first candidate without ids",
       repeat(U" ", 20) + U"the cat sat the cat sat", 2, std::nullopt,
       {"!!!!!!!!! No tokens in first alignment candidate; disabling "
        "autooffset calculations - offsets 0:14"},
       repeat(U" ", 20), 20, 1},
  };
  // In the pass limit case five ids would end in the middle of an emoji, which is two ids, so no
  // end ever fits; the 51 encodings are one candidate and 50 passes. In the second case 273 is the
  // estimate of 6, plus 42 from the proportional steps, plus 45 * 5 = 225. It exceeds the 22
  // characters of the text, and the chunk ends with the text.
  for (const Case& c : cases) {
    Fixture f(c.text, c.max_length);
    if (c.mismatched_ids) f.ids = f.port.tokenize(*c.mismatched_ids);
    f.run();
    CHECK_EQ(f.port.error_log, c.errors, c.name);
    CHECK_EQ(f.port.dumps.size(), std::size_t{0}, c.name);
    CHECK(f.port.records.size() > 2);
    CHECK_EQ(f.port.texts().at(0), c.first_text, c.name);
    CHECK_EQ(f.port.offsets().at(0), std::int64_t{0}, c.name);
    CHECK_EQ(f.port.calls_of_window(1).size(), c.first_window_encodes,
             c.name);
    // After the failure no later window encodes anything. Their offset is the byte position where
    // the first chunk ended, for instance 12 after three emoji.
    for (std::size_t i = 1; i < f.port.records.size(); ++i) {
      CHECK_EQ(f.port.records[i].offset, c.later_offset, c.name);
      CHECK_EQ(f.port.records[i].text,
               f.port.decode(f.port.records[i].model_input), c.name);
      CHECK_EQ(f.port.calls_of_window(i + 1).size(), std::size_t{0}, c.name);
    }
  }
}

// A candidate that runs to the text's end with too few ids is dumped.
void test_mismatch_dump() {
  struct Case {
    const char* name;
    Text text;
    Text ids_of;
    std::int64_t max_length;
    Dump dump;
    std::vector<Text> texts;
  };
  const Text short_text = U"The cat sat. Dogs run fast. Birds fly high";
  const Text bank = U"the river bank was overgrown";
  // A separate port serves to write the expected ids; the constructor adds the same pieces in the
  // same order each time, so its ids agree with the fixture's.
  const ToyPort vocab(U"");
  const auto tok = [&](const Text& s) { return vocab.tokenize(s); };
  // The ids come from a text that goes on after the end of the one being cut, so the dumped
  // candidate is one id short when the text runs out. In the last case the window's own ids are
  // ##able and the full stop, while context_text starts with the carried unbeliev; context_tokens
  // leaves the carried ids out.
  const Case cases[] = {
      {"no verified prefix", short_text, kWorkedText, 4,
       {tok(U"birds fly high."), tok(U"birds fly high"), std::nullopt, U"",
        U"Birds fly high", 42},
       {U"The cat sat. ", U"Dogs run fast. ", U"Birds fly high"}},
      {"verified prefix", bank, bank + U". go go go go", 7,
       {tok(bank + U"."), tok(bank), tok(U"the river bank was"),
        U"the river bank was", bank, 28},
       {bank, U"go go go go"}},
      {"carry in front", U"it is unbelievable", U"it is unbelievable.", 5,
       {{vocab.id(U"##able"), vocab.id(U".")}, {vocab.id(U"##able")},
        std::nullopt, U"", U"unbelievable", 18},
       {U"it is unbeliev", U"able"}},
  };
  for (const Case& c : cases) {
    Fixture f(c.text, c.max_length);
    f.ids = f.port.tokenize(c.ids_of);
    f.run();
    CHECK_EQ(f.port.dumps.size(), std::size_t{1}, c.name);
    if (f.port.dumps.size() != 1) continue;
    const Dump& d = f.port.dumps[0];
    CHECK_EQ(d.auto_chunk, c.dump.auto_chunk, c.name);
    CHECK_EQ(d.context_tokens, c.dump.context_tokens, c.name);
    CHECK_EQ(d.known_tokens, c.dump.known_tokens, c.name);
    CHECK_EQ(d.known_text, c.dump.known_text, c.name);
    CHECK_EQ(d.context_text, c.dump.context_text, c.name);
    CHECK_EQ(d.text_length, c.dump.text_length, c.name);
    CHECK_EQ(f.port.texts(), c.texts, c.name);
    CHECK_EQ(f.port.error_log, std::vector<std::string>{}, c.name);
  }
}

// Positions before the text's start: a lookup there fails the call in the
// forward search and ends the whitespace extension quietly in the commit.
void test_positions_before_the_text() {
  struct Case {
    const char* name;
    std::size_t later_ids;  // ids each encoding after the second gives
    bool raises;
    std::string error;
  };
  // 2 ids at 10 characters for 4 ids estimate 5 characters. 100 ids are 98 too many, and at 5
  // characters per id the end moves from 5 to 5 - 490 = -485. With no ids the next pass searches
  // forward from there and raises; with 3, each of the 49 remaining passes steps back 5 more, to
  // -485 - 245 = -730.
  const Case cases[] = {
      {"forward search", 0, true, ""},
      {"commit", 3, false,
       "!!!!!!!!! Exceeded max_autooffset_passes; disabling autooffset "
       "calculations - offsets 0:-730"},
  };
  for (const Case& c : cases) {
    Fixture f(U"abcdefghij", 2);
    f.ids = f.port.tokenize(U"a b c d");
    // First candidate: one id for five characters; then far too many ids,
    // so the backward step lands 485 characters before the start.
    f.port.scripted_encode = [&c](std::size_t call) {
      const std::size_t n = call == 0 ? 1 : call == 1 ? 100 : c.later_ids;
      return Ids(n, 999);
    };
    std::optional<std::string> index_error;
    try {
      f.run();
    } catch (const ChunkIndexError& e) {
      index_error = e.what();
    }
    if (c.raises) {
      CHECK_EQ(index_error,
               std::optional<std::string>("string index out of range"),
               c.name);
      continue;
    }
    CHECK_EQ(index_error, std::optional<std::string>{}, c.name);
    CHECK_EQ(f.port.error_log, std::vector<std::string>{c.error}, c.name);
    // A slice that ends before the text's start is empty, so the following chunk also has offset
    // 0.
    CHECK_EQ(f.port.texts().at(0), Text(U""), c.name);
    CHECK_EQ(f.port.offsets(), (std::vector<std::int64_t>{0, 0}), c.name);
  }
}

// A lone surrogate cannot be encoded as UTF-8: the port raises for the
// committed slice.
void test_lone_surrogate() {
  Text text = U"the cat ";
  text += static_cast<char32_t>(0xD800);
  text += U" sat the cat sat";
  // The surrogate forms a word of its own and becomes [UNK], the third id of the first window. It
  // stands at position 8, so the window ends at 9, and the blank after it makes the reported slice
  // 0 to 10.
  Fixture f(text, 3);
  std::optional<std::pair<std::size_t, std::size_t>> failure;
  try {
    f.run();
  } catch (const Utf8Failure& e) {
    failure = std::make_pair(e.begin, e.end);
  }
  CHECK(failure.has_value());
  if (failure) {
    CHECK_EQ(failure->first, std::size_t{0}, "");
    CHECK_EQ(failure->second, std::size_t{10}, "");
  }
}

// Window sizes below one id are refused before anything is recorded.
void test_window_size_refusal() {
  struct Case {
    const char* name;
    std::int64_t max_length, preamble, overlap;
    bool refused;
  };
  // The usable size is max_length less preamble and overlap: 0, 0 and -2 are refused, while 11 -
  // 10 = 1 gives a chunk for each of the 12 ids.
  const Case cases[] = {
      {"no room after the preamble", 10, 10, 0, true},
      {"overlap fills the window", 14, 10, 4, true},
      {"reduced below the preamble", 8, 10, 0, true},
      {"one id per window", 11, 10, 0, false},
  };
  for (const Case& c : cases) {
    Fixture f(kWorkedText, c.max_length);
    f.overlap = c.overlap;
    f.preamble.assign(static_cast<std::size_t>(c.preamble), f.port.id(U"go"));
    std::optional<Text> error;
    try {
      f.run();
    } catch (const ChunkValueError& e) {
      error = e.message;
    }
    if (c.refused) {
      CHECK_EQ(error, std::optional<Text>(kNoRoomMessage), c.name);
      CHECK_EQ(f.port.records.size(), std::size_t{0}, c.name);
      CHECK_EQ(f.port.debug_log.size(), std::size_t{0}, c.name);
    } else {
      CHECK_EQ(error, std::optional<Text>{}, c.name);
      CHECK_EQ(f.port.records.size(), f.ids.size(), c.name);
    }
  }
}

// The core's errors are standard runtime errors; what() is the UTF-8 of a
// message that holds decoded text, with U+FFFD for a lone surrogate.
void test_error_messages_in_utf8() {
  struct Case {
    const char* name;
    char32_t piece;
    std::string piece_utf8;
  };
  const Case cases[] = {
      {"ASCII", U'a', "a"},
      {"two-byte character", U'é', "\xC3\xA9"},
      {"lone surrogate", static_cast<char32_t>(0xDC80), "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const Text piece(1, c.piece);
    Fixture f(U"go b" + repeat(piece, 70) + U" end", 61);
    // The ids made by the Fixture constructor are out of date once the piece is added: é and the
    // surrogate had turned the word into [UNK]. For a the piece exists already and nothing
    // changes.
    f.port.add(U"##" + piece);
    f.ids = f.port.tokenize(f.text);
    std::optional<std::string> what;
    std::optional<Text> message;
    try {
      f.run();
    } catch (const std::runtime_error& e) {
      what = e.what();
      // Catching the base class also checks the inheritance. message keeps the characters as they
      // are, so the surrogate appears there unchanged while what() shows U+FFFD.
      if (const auto* value_error = dynamic_cast<const ChunkValueError*>(&e))
        message = value_error->message;
    }
    std::string expected_what =
        "Exceeded maximum suffix search depth. This should not happen. ##" +
        c.piece_utf8 + " 1 60 b";
    for (int i = 0; i < 59; ++i) expected_what += c.piece_utf8;
    CHECK_EQ(what, std::optional<std::string>(expected_what), c.name);
    CHECK_EQ(message,
             std::optional<Text>(
                 U"Exceeded maximum suffix search depth. This should not "
                 U"happen. ##" +
                 piece + U" 1 60 b" + repeat(piece, 59)),
             c.name);
  }
}

struct Test {
  const char* name;
  void (*run)();
};

const Test kTests[] = {
    {"aligned windows", test_aligned_windows},
    {"long text aligns without whole re-encoding",
     test_long_text_aligns_without_whole_reencoding},
    {"id windows", test_id_windows},
    {"special ids", test_special_ids},
    {"split-word carry", test_split_word_carry},
    {"verified prefix", test_verified_prefix},
    {"forward search bounds", test_forward_search_bounds},
    {"alignment failures", test_alignment_failures},
    {"mismatch dump", test_mismatch_dump},
    {"positions before the text", test_positions_before_the_text},
    {"lone surrogate", test_lone_surrogate},
    {"window size refusal", test_window_size_refusal},
    {"error messages in UTF-8", test_error_messages_in_utf8},
};

}  // namespace

int main() {
  int passed = 0, failed = 0;
  for (const Test& t : kTests) {
    // The counter is shared by all tests and has to start from zero for each, otherwise one
    // failure would mark every later test as failed.
    g_failures_in_test = 0;
    try {
      // An exception ends only this test. ChunkValueError is caught before std::exception, which
      // would match it too, so that its message field can be printed. The line reported is that of
      // the handler, not of the throw.
      t.run();
    } catch (const ChunkValueError& e) {
      fail("unexpected ChunkValueError: " + utf8(e.message), __FILE__,
           __LINE__);
    } catch (const ChunkIndexError& e) {
      fail(std::string("unexpected ChunkIndexError: ") + e.what(), __FILE__,
           __LINE__);
    } catch (const std::exception& e) {
      fail(std::string("unexpected exception: ") + e.what(), __FILE__,
           __LINE__);
    } catch (...) {
      fail("unexpected exception", __FILE__, __LINE__);
    }
    if (g_failures_in_test == 0) {
      ++passed;
      std::printf("ok   %s\n", t.name);
    } else {
      ++failed;
      std::printf("FAIL %s\n", t.name);
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
