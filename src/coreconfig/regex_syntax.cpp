#include "coreconfig/regex_syntax.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tavrix {

namespace {

constexpr int kMaxRepeatCount = 1000;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Unicode class names of \p{...}: "Any", the general categories and the scripts a domain name
// plausibly uses. Go knows more scripts; a pattern naming one of them counts as invalid here.
constexpr auto kUnicodeCategories = std::to_array<std::string_view>(
    {"Any", "C",  "Cc", "Cf", "Co", "Cs", "L",  "Ll", "Lm", "Lo", "Lt", "Lu", "M",  "Mc", "Me", "Mn", "N",  "Nd", "Nl",
     "No",  "P",  "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "S",  "Sc", "Sk", "Sm", "So", "Z",  "Zl", "Zp", "Zs"});
constexpr auto kUnicodeScripts = std::to_array<std::string_view>(
    {"Arabic", "Armenian", "Common", "Cyrillic", "Devanagari", "Georgian", "Greek", "Han", "Hangul", "Hebrew",
     "Hiragana", "Inherited", "Katakana", "Latin", "Thai"});
// The ASCII classes of [[:name:]] and [[:^name:]].
constexpr auto kPosixClasses = std::to_array<std::string_view>({"alnum", "alpha", "ascii", "blank", "cntrl", "digit",
                                                                "graph", "lower", "print", "punct", "space", "upper",
                                                                "word", "xdigit"});

bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char32_t c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isOctalDigit(char32_t c) { return c >= '0' && c <= '7'; }
bool isWordChar(char c) { return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '_'; }

int hexValue(char32_t c) {
  if (isAsciiDigit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One UTF-8 sequence at `pos` of `text`: its code point and length; nullopt when it is broken.
struct DecodedRune {
  char32_t value;
  std::size_t length;
};

std::optional<DecodedRune> decodeRune(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return DecodedRune{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > kMaxCodePoint || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return DecodedRune{value, length};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto rune = decodeRune(text, pos);
    if (!rune) return false;
    pos += rune->length;
  }
  return true;
}

// A counted repetition ({n}, {n,}, {n,m}) with the counted repetitions inside its operand. Go
// accepts nested counts only while stepping down through them keeps within kMaxRepeatCount:
// each count divides what is left for the ones inside it.
struct CountedRepeat {
  int weight = 0;  // the upper count, or the lower one when there is no upper one
  std::vector<CountedRepeat> inner;
};
using RepeatTree = std::vector<CountedRepeat>;

bool fitsWithin(const RepeatTree& tree, int budget) {
  for (const CountedRepeat& repeat : tree) {
    if (repeat.weight == 0) continue;  // repeated zero times: what is inside never counts
    if (repeat.weight > budget || !fitsWithin(repeat.inner, budget / repeat.weight)) return false;
  }
  return true;
}

struct RepeatCounts {
  int min = 0;
  int max = -1;  // -1: no upper count
};

class GoRegexpChecker {
 public:
  explicit GoRegexpChecker(std::string_view pattern) : text_(pattern) { frames_.emplace_back(); }

  std::optional<std::string> check() {
    if (!isValidUtf8(text_)) return "invalid UTF-8";
    while (pos_ < text_.size() && !error_) step();
    if (!error_ && frames_.size() > 1) error_ = "missing closing )";
    return error_;
  }

 private:
  // The items of one group (or of the whole pattern) so far.
  struct Frame {
    RepeatTree finished;                // the counted repetitions of items no operator applies to any more
    std::optional<RepeatTree> operand;  // the last item: a repetition operator applies to it
    bool afterRepetition = false;       // the last token was a repetition operator
  };

  Frame& frame() { return frames_.back(); }

  bool failWith(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  void step() {
    switch (text_[pos_]) {
      case '(':
        openGroup();
        return;
      case ')':
        closeGroup();
        return;
      case '|':
        ++pos_;
        finishOperand();
        frame().afterRepetition = false;
        return;
      case '*':
      case '+':
      case '?':
        ++pos_;
        repetition(std::nullopt);
        return;
      case '{':
        if (const auto counts = countsAtBrace()) {
          repetition(counts);
        } else if (!error_) {
          ++pos_;
          item();  // not a repetition: a literal '{'
        }
        return;
      case '[':
        if (characterClass()) item();
        return;
      case '\\':
        escapeAtTopLevel();
        return;
      default:
        pos_ += decodeRune(text_, pos_)->length;  // the whole text is valid UTF-8
        item();
    }
  }

  void finishOperand() {
    Frame& f = frame();
    if (!f.operand) return;
    for (CountedRepeat& repeat : *f.operand) f.finished.push_back(std::move(repeat));
    f.operand.reset();
  }

  // A new item that a following repetition operator applies to.
  void item(RepeatTree repeats = {}) {
    finishOperand();
    frame().operand = std::move(repeats);
    frame().afterRepetition = false;
  }

  // *, +, ? (no counts) or {n}, {n,}, {n,m}; the text of the operator is consumed.
  void repetition(const std::optional<RepeatCounts>& counts) {
    if (pos_ < text_.size() && text_[pos_] == '?') ++pos_;  // the non-greedy form
    Frame& f = frame();
    if (f.afterRepetition) {
      failWith("invalid nested repetition operator");
      return;
    }
    if (!f.operand) {
      failWith("missing argument to repetition operator");
      return;
    }
    f.afterRepetition = true;
    if (!counts) return;
    CountedRepeat repeat{counts->max >= 0 ? counts->max : counts->min, std::move(*f.operand)};
    f.operand = RepeatTree{std::move(repeat)};
    if (!fitsWithin(*f.operand, kMaxRepeatCount)) failWith("invalid repeat count");
  }

  // A decimal number without leading zeros at pos_ (advanced past it); nullopt when there is none.
  // Large values stop growing once they are past any valid count.
  std::optional<int> numberAt(std::size_t& pos) const {
    if (pos >= text_.size() || !isAsciiDigit(text_[pos])) return std::nullopt;
    if (text_[pos] == '0' && pos + 1 < text_.size() && isAsciiDigit(text_[pos + 1])) return std::nullopt;
    int value = 0;
    for (; pos < text_.size() && isAsciiDigit(text_[pos]); ++pos) {
      value = std::min(value * 10 + (text_[pos] - '0'), kMaxRepeatCount + 1);
    }
    return value;
  }

  // {n}, {n,} or {n,m} at pos_: the counts, pos_ moved past the closing brace. nullopt (pos_ left
  // alone) when the brace does not start one; an out-of-range count is an error.
  std::optional<RepeatCounts> countsAtBrace() {
    std::size_t pos = pos_ + 1;
    const auto min = numberAt(pos);
    if (!min) return std::nullopt;
    RepeatCounts counts{*min, *min};
    if (pos < text_.size() && text_[pos] == ',') {
      ++pos;
      counts.max = -1;
      if (pos < text_.size() && text_[pos] != '}') {
        const auto max = numberAt(pos);
        if (!max) return std::nullopt;
        counts.max = *max;
      }
    }
    if (pos >= text_.size() || text_[pos] != '}') return std::nullopt;
    pos_ = pos + 1;
    if (counts.min > kMaxRepeatCount || counts.max > kMaxRepeatCount || (counts.max >= 0 && counts.min > counts.max)) {
      failWith("invalid repeat count");
      return std::nullopt;
    }
    return counts;
  }

  // ---- groups ----

  void openGroup() {
    if (text_.substr(pos_, 2) != "(?") {
      ++pos_;
      frames_.emplace_back();
      return;
    }
    if (text_.substr(pos_, 4) == "(?P<") {
      namedGroup();
      return;
    }
    flagGroup();
  }

  void namedGroup() {
    const std::size_t nameStart = pos_ + 4;
    const std::size_t end = text_.find('>', nameStart);
    if (end == std::string_view::npos) {
      failWith("invalid named capture");
      return;
    }
    const std::string_view name = text_.substr(nameStart, end - nameStart);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isWordChar)) {
      failWith("invalid named capture");
      return;
    }
    pos_ = end + 1;
    frames_.emplace_back();
  }

  // (?flags) sets flags for the rest of the group; (?flags:...) is a group without capture. The
  // flags are i, m, s and U, optionally followed by '-' and the flags to clear. Anything else
  // after "(?" is Perl syntax Go lacks: lookaround, backreferences by name, comments and so on.
  void flagGroup() {
    std::size_t pos = pos_ + 2;
    bool clearing = false;
    bool sawFlag = false;
    for (; pos < text_.size(); ++pos) {
      const char c = text_[pos];
      if (c == 'i' || c == 'm' || c == 's' || c == 'U') {
        sawFlag = true;
      } else if (c == '-' && !clearing) {
        clearing = true;
        sawFlag = false;
      } else if ((c == ':' || c == ')') && !(clearing && !sawFlag)) {
        pos_ = pos + 1;
        if (c == ':') {
          frames_.emplace_back();
        } else {
          frame().afterRepetition = false;  // flags only: the item before stays the operand
        }
        return;
      } else {
        break;
      }
    }
    failWith("invalid or unsupported Perl syntax");
  }

  void closeGroup() {
    ++pos_;
    if (frames_.size() == 1) {
      failWith("unexpected )");
      return;
    }
    finishOperand();
    RepeatTree inside = std::move(frame().finished);
    frames_.pop_back();
    item(std::move(inside));
  }

  // ---- escapes ----

  void escapeAtTopLevel() {
    if (pos_ + 1 >= text_.size()) {
      failWith("trailing backslash at end of expression");
      return;
    }
    switch (text_[pos_ + 1]) {
      case 'A':  // assertions: beginning of text, word boundary and its negation, end of text
      case 'b':
      case 'B':
      case 'z':
      case 'd':  // Perl classes
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
        pos_ += 2;
        item();
        return;
      case 'Q':
        quotedLiteral();
        return;
      case 'p':
      case 'P':
        if (unicodeClass()) item();
        return;
      default: {
        char32_t ignored = 0;
        if (escapedChar(ignored)) item();
      }
    }
  }

  // \Q...\E: everything up to \E (or the end) stands for itself.
  void quotedLiteral() {
    const std::size_t start = pos_ + 2;
    const std::size_t end = text_.find("\\E", start);
    const bool empty = end == start || start >= text_.size();
    pos_ = end == std::string_view::npos ? text_.size() : end + 2;
    if (empty) {
      frame().afterRepetition = false;  // nothing quoted: the item before stays the operand
    } else {
      item();
    }
  }

  // A single character written with a backslash, at pos_: escaped punctuation, octal (\0, \012;
  // a lone \1-\7 would be a backreference), hexadecimal (\x41, \x{41}) or a C escape
  // (\a \f \n \r \t \v).
  bool escapedChar(char32_t& out) {
    const std::size_t start = pos_;
    ++pos_;
    if (pos_ >= text_.size()) return failWith("trailing backslash at end of expression");
    const DecodedRune rune = *decodeRune(text_, pos_);
    pos_ += rune.length;
    const char32_t c = rune.value;
    const auto invalid = [&] {
      return failWith("invalid escape sequence: " + std::string(text_.substr(start, pos_ - start)));
    };
    if (c < 0x80 && !isAsciiAlnum(c)) {
      out = c;
      return true;
    }
    if (c == '0' || (c >= '1' && c <= '7' && pos_ < text_.size() && isOctalDigit(text_[pos_]))) {
      out = c - '0';
      for (int more = 0; more < 2 && pos_ < text_.size() && isOctalDigit(text_[pos_]); ++more) {
        out = out * 8 + (text_[pos_++] - '0');
      }
      return true;
    }
    if (c == 'x') return hexEscape(out) || invalid();
    constexpr std::string_view kCEscapes = "afnrtv";
    constexpr char32_t kCValues[] = {'\a', '\f', '\n', '\r', '\t', '\v'};
    if (const std::size_t at = kCEscapes.find(static_cast<char>(c)); c < 0x80 && at != std::string_view::npos) {
      out = kCValues[at];
      return true;
    }
    return invalid();
  }

  // The digits of \x at pos_: two hexadecimal digits, or one or more in braces.
  bool hexEscape(char32_t& out) {
    if (pos_ < text_.size() && text_[pos_] == '{') {
      const std::size_t close = text_.find('}', pos_);
      if (close == std::string_view::npos || close == pos_ + 1) return false;
      char32_t value = 0;
      for (std::size_t i = pos_ + 1; i < close; ++i) {
        const int digit = hexValue(static_cast<unsigned char>(text_[i]));
        if (digit < 0) return false;
        value = value * 16 + static_cast<char32_t>(digit);
        if (value > kMaxCodePoint) return false;
      }
      pos_ = close + 1;
      out = value;
      return true;
    }
    if (pos_ + 2 > text_.size()) return false;
    const int high = hexValue(static_cast<unsigned char>(text_[pos_]));
    const int low = hexValue(static_cast<unsigned char>(text_[pos_ + 1]));
    if (high < 0 || low < 0) return false;
    pos_ += 2;
    out = static_cast<char32_t>(high * 16 + low);
    return true;
  }

  // \pL, \p{Greek}, \p{^Greek}, \PL at pos_.
  bool unicodeClass() {
    const std::size_t start = pos_;
    pos_ += 2;
    std::string_view name;
    if (pos_ < text_.size() && text_[pos_] == '{') {
      const std::size_t close = text_.find('}', pos_);
      if (close == std::string_view::npos) {
        return failWith("invalid character class range: " + std::string(text_.substr(start)));
      }
      name = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else if (pos_ < text_.size()) {
      const std::size_t length = decodeRune(text_, pos_)->length;
      name = text_.substr(pos_, length);
      pos_ += length;
    }
    if (!name.empty() && name.front() == '^') name.remove_prefix(1);
    if (listed(kUnicodeCategories, name) || listed(kUnicodeScripts, name)) return true;
    return failWith("invalid character class range: " + std::string(text_.substr(start, pos_ - start)));
  }

  // ---- character classes ----

  // [...] at pos_, pos_ moved past its closing bracket.
  bool characterClass() {
    ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '^') ++pos_;
    for (bool first = true;; first = false) {
      if (pos_ >= text_.size()) return failWith("missing closing ]");
      if (text_[pos_] == ']' && !first) {
        ++pos_;
        return true;
      }
      if (!classElement()) return false;
    }
  }

  // One element of a class: [:name:], \p{...}, a Perl class, a character or a range a-z.
  bool classElement() {
    const std::size_t start = pos_;
    const std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("[:")) {
      if (const std::size_t close = rest.find(":]", 2); close != std::string_view::npos) {
        std::string_view name = rest.substr(2, close - 2);
        if (name.starts_with("^")) name.remove_prefix(1);
        if (!listed(kPosixClasses, name)) {
          return failWith("invalid character class range: " + std::string(rest.substr(0, close + 2)));
        }
        pos_ += close + 2;
        return true;
      }
    }
    if (rest.starts_with("\\p") || rest.starts_with("\\P")) return unicodeClass();
    if (rest.size() >= 2 && rest[0] == '\\' && std::string_view("dDsSwW").find(rest[1]) != std::string_view::npos) {
      pos_ += 2;
      return true;
    }
    char32_t low = 0;
    if (!classChar(low)) return false;
    if (pos_ + 1 < text_.size() && text_[pos_] == '-' && text_[pos_ + 1] != ']') {
      ++pos_;
      char32_t high = 0;
      if (!classChar(high)) return false;
      if (high < low) {
        return failWith("invalid character class range: " + std::string(text_.substr(start, pos_ - start)));
      }
    }
    return true;
  }

  bool classChar(char32_t& out) {
    if (pos_ >= text_.size()) return failWith("missing closing ]");
    if (text_[pos_] == '\\') return escapedChar(out);
    const DecodedRune rune = *decodeRune(text_, pos_);
    pos_ += rune.length;
    out = rune.value;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

}  // namespace

std::optional<std::string> goRegexpSyntaxError(std::string_view pattern) { return GoRegexpChecker(pattern).check(); }

}  // namespace tavrix
