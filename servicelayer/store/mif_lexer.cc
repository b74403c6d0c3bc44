/*
 * Turns MIF text into tokens on demand. Each call of Next skips blanks and comments, then chooses
 * by the next character or two whether to return a one-character token or to hand over to the
 * reader for strings, numbers or words. They share one cursor and one line count, and only
 * SkipSpace advances the count, so no token may consume a line break elsewhere. Errors travel as
 * tokens too: Fail wraps the message and moves the cursor to the end, so the call after an error
 * yields kEnd.
 */
#include "servicelayer/store/mif_lexer.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace sl::internal {

namespace {

// Keywords are ASCII whatever the locale, so these do not consult it.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsWordStart(char c) { return IsLetter(c) || c == '_'; }
// A hyphen continues a word but cannot start one, so "a-1" is a single word, not a word and a
// number.
bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '-'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
// Serves every base: ReadNumber compares the result with its base. The '\0' that Peek gives past
// the end yields -1, so digit loops stop there.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int LineAt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + offset, '\n'));
}

std::string Describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::kEnd:
      return "end of file";
    case TokenKind::kWord:
      return "\"" + token.text + "\"";
    case TokenKind::kInteger:
      return "the number " + token.text;
    case TokenKind::kString: {
      // Counted in bytes, so the cut may fall inside a multi-byte character.
      constexpr std::size_t kShown = 32;
      std::string shown = token.text.substr(0, kShown);
      return "the string \"" + shown + (token.text.size() > kShown ? "...\"" : "\"");
    }
    case TokenKind::kEquals:
      return "\"=\"";
    case TokenKind::kComma:
      return "\",\"";
    case TokenKind::kOpenParen:
      return "\"(\"";
    case TokenKind::kCloseParen:
      return "\")\"";
    case TokenKind::kOpenBrace:
      return "\"{\"";
    case TokenKind::kCloseBrace:
      return "\"}\"";
    case TokenKind::kStar:
      return "\"*\"";
    case TokenKind::kError:
      return token.text;
  }
  return "a token";
}

// A comment is skipped up to its line break but not past it, so the next round counts that line. A
// lone '/' is left for Next to reject.
void MifLexer::SkipSpace() {
  while (!AtEnd()) {
    char c = Peek();
    if (c == '\n') {
      ++line_;
      ++position_;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++position_;
    } else if (c == '/' && Peek(1) == '/') {
      while (!AtEnd() && Peek() != '\n') ++position_;
    } else {
      return;
    }
  }
}

Token MifLexer::Fail(int line, std::string message, bool over_limit) {
  // Stop here: after a lexical error every later token would be guesswork.
  position_ = text_.size();
  Token token{TokenKind::kError, std::move(message), 0, line};
  token.over_limit = over_limit;
  return token;
}

Token MifLexer::Next() {
  SkipSpace();
  // Taken after SkipSpace, so the token carries the line it starts on.
  int line = line_;
  if (AtEnd()) return Token{TokenKind::kEnd, {}, 0, line};
  char c = Peek();
  auto single = [&](TokenKind kind) {
    ++position_;
    return Token{kind, std::string(1, c), 0, line};
  };
  switch (c) {
    case '=':
      return single(TokenKind::kEquals);
    case ',':
      return single(TokenKind::kComma);
    case '(':
      return single(TokenKind::kOpenParen);
    case ')':
      return single(TokenKind::kCloseParen);
    case '{':
      return single(TokenKind::kOpenBrace);
    case '}':
      return single(TokenKind::kCloseBrace);
    case '*':
      return single(TokenKind::kStar);
    case '"':
      return ReadString();
    default:
      break;
  }
  // A sign needs a digit right behind it; otherwise it ends up as an unexpected character below.
  if (IsDigit(c) || ((c == '-' || c == '+') && IsDigit(Peek(1)))) return ReadNumber();
  if (IsWordStart(c)) return ReadWord();
  // Unsigned, so a byte such as 0xE9 prints as two hex digits instead of being sign-extended.
  unsigned char byte = static_cast<unsigned char>(c);
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", byte);
  bool printable = byte >= 0x20 && byte < 0x7F;
  std::string text = "unexpected character ";
  if (printable) {
    text.append("'").append(1, c).append("' (").append(code).append(")");
  } else {
    text.append(code);
  }
  return Fail(line, text);
}

Token MifLexer::ReadWord() {
  int line = line_;
  std::size_t start = position_;
  while (!AtEnd() && IsWordChar(Peek())) ++position_;
  std::string word(text_.substr(start, position_ - start));
  for (char& ch : word) ch = Lower(ch);
  return Token{TokenKind::kWord, std::move(word), 0, line};
}

Token MifLexer::ReadNumber() {
  int line = line_;
  std::size_t start = position_;
  bool negative = false;
  if (Peek() == '-' || Peek() == '+') {
    negative = Peek() == '-';
    ++position_;
  }
  int base = 10;
  if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
    base = 16;
    position_ += 2;
    if (HexValue(Peek()) < 0) return Fail(line, "expected hexadecimal digits after \"0x\"");
  } else if (Peek() == '0') {
    // A plain "0" also comes here and reads as zero; "010" gives 8.
    base = 8;
  }
  // Accumulate as unsigned so INT64_MIN is readable and overflow is seen before it happens.
  uint64_t magnitude = 0;
  // The negative range reaches one further, to 2^63.
  const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
  while (!AtEnd()) {
    int digit = HexValue(Peek());
    if (digit < 0 || digit >= base) break;
    // Rearranged from magnitude * base + digit > limit so that nothing can wrap. In decimal, after
    // 922337203685477580 a final 7 is accepted (the bound is 922337203685477580) and a final 8 is
    // refused (the bound drops to 922337203685477579).
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return Fail(line, "the number " + std::string(text_.substr(start, position_ - start + 1)) +
                            "... does not fit in 64 bits");
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    ++position_;
  }
  // A digit outside the base stops the loop above and lands here, so "08" and "12a" are errors,
  // not two tokens.
  if (!AtEnd() && (IsWordChar(Peek()))) {
    return Fail(line, "malformed number \"" +
                          std::string(text_.substr(start, position_ - start + 1)) + "\"" +
                          (base == 8 ? " (a leading 0 makes it octal)" : ""));
  }
  Token token{TokenKind::kInteger, std::string(text_.substr(start, position_ - start)), 0, line};
  // Negated while unsigned, where wrapping is defined: a magnitude of 2^63 becomes INT64_MIN
  // without signed overflow.
  token.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return token;
}

namespace {

// The escapes of one character, as C has them; 0 for any other.
char SimpleEscape(char e) {
  static constexpr struct {
    char written;
    char meant;
  } kEscapes[] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'},  {'n', '\n'}, {'r', '\r'},
                  {'t', '\t'}, {'v', '\v'}, {'\\', '\\'}, {'"', '"'}};
  for (const auto& escape : kEscapes) {
    if (escape.written == e) return escape.meant;
  }
  return 0;
}

}  // namespace

// Expects the cursor just behind the backslash. At the end of the text Peek gives '\0', which is
// reported as an unterminated string; the cursor then passes the end, which AtEnd tolerates and
// Fail resets.
bool MifLexer::ReadEscape(std::string& out, std::string& error) {
  char e = Peek();
  ++position_;
  if (char meant = SimpleEscape(e)) {
    out.push_back(meant);
    return true;
  }
  if (e == 'x') {
    int value = 0;
    int digits = 0;
    // Takes two digits at most, unlike C: "\x414" is 'A' followed by '4'.
    while (digits < 2 && HexValue(Peek()) >= 0) {
      value = value * 16 + HexValue(Peek());
      ++position_;
      ++digits;
    }
    if (digits == 0) {
      error = "expected hexadecimal digits after \"\\x\"";
      return false;
    }
    out.push_back(static_cast<char>(value));
    return true;
  }
  if (IsOctal(e)) {
    int value = e - '0';
    for (int digits = 1; digits < 3 && IsOctal(Peek()); ++digits) {
      value = value * 8 + (Peek() - '0');
      ++position_;
    }
    // Three octal digits can reach 511, more than a byte holds: "\101" gives 65, while "\400" is
    // 256 and refused.
    if (value > 0xFF) {
      error = "octal escape above \\377";
      return false;
    }
    out.push_back(static_cast<char>(value));
    return true;
  }
  error = e == '\n' || e == '\0' ? std::string("unterminated string: expected a closing '\"'")
                                 : std::string("unknown escape \"\\") + e + "\"";
  return false;
}

// Expects the cursor on the opening quote. `out` may already hold earlier literals, and this one
// is appended to it.
bool MifLexer::ReadOneLiteral(std::string& out, std::string& error) {
  ++position_;  // the opening quote
  while (true) {
    if (AtEnd() || Peek() == '\n') {
      error = "unterminated string: expected a closing '\"' on the same line";
      return false;
    }
    char c = Peek();
    ++position_;
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
    } else if (!ReadEscape(out, error)) {
      return false;
    }
    // Checked after each decoded byte and over the joined literals, so splitting a string does not
    // evade the limit and `out` never exceeds it by more than one byte. An escape counts as the
    // one byte it stands for.
    if (out.size() > max_string_bytes_) {
      error = "a string longer than the " + std::to_string(max_string_bytes_) +
              " bytes a MIF string may have";
      over_limit_ = true;
      return false;
    }
  }
}

Token MifLexer::ReadString() {
  int line = line_;
  std::string text;
  std::string error;
  while (true) {
    // An error names the line of the faulty literal, whereas the finished token carries the line
    // of the first.
    int literal_line = line_;
    if (!ReadOneLiteral(text, error)) return Fail(literal_line, error, over_limit_);
    // Adjacent literals, even on later lines, form one string.
    SkipSpace();
    if (Peek() != '"') break;
  }
  return Token{TokenKind::kString, std::move(text), 0, line};
}

}  // namespace sl::internal
