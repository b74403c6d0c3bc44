// Internal: the MIF tokenizer. It reads the text lazily, one token at a time, so a file's
// size bounds the parser's memory, not its token count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sl::internal {

enum class TokenKind {
  kEnd,         // end of the text
  kWord,        // a keyword or bare name: letters, digits, '_', '-'; `text` in lower case
  kInteger,     // `integer`; `text` keeps the spelling
  kString,      // adjacent literals joined, escapes decoded, in `text`
  kEquals,      // =
  kComma,       // ,
  kOpenParen,   // (
  kCloseParen,  // )
  kOpenBrace,   // {
  kCloseBrace,  // }
  kStar,        // *
  kError,       // a lexical error; `text` is the message
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;
  int64_t integer = 0;
  int line = 1;
  bool over_limit = false;  // kError: a size limit was passed, not a fault of syntax
};

// How a token reads in an error message: `"start"`, `the number 12`, `end of file`.
std::string Describe(const Token& token);

// The 1-based line that byte `offset` of `text` lies on.
int LineAt(std::string_view text, std::size_t offset);

class MifLexer {
 public:
  MifLexer(std::string_view text, std::size_t max_string_bytes)
      : text_(text), max_string_bytes_(max_string_bytes) {}

  Token Next();

 private:
  // Skips blanks, line breaks and `//` comments.
  void SkipSpace();
  bool AtEnd() const { return position_ >= text_.size(); }
  char Peek(std::size_t ahead = 0) const {
    return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0';
  }
  Token ReadString();
  // Appends one literal's characters to `out`; false with `error` set on a fault.
  bool ReadOneLiteral(std::string& out, std::string& error);
  // The escape after a backslash, appended to `out`; false, with `error`, when it is none.
  bool ReadEscape(std::string& out, std::string& error);
  Token ReadNumber();
  Token ReadWord();
  Token Fail(int line, std::string message, bool over_limit = false);

  std::string_view text_;
  std::size_t max_string_bytes_;
  std::size_t position_ = 0;
  int line_ = 1;
  bool over_limit_ = false;  // set by ReadOneLiteral when a string grows past its limit
};

}  // namespace sl::internal
