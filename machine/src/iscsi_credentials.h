// CHAP credentials for an iSCSI logical unit, read from a file that only its owner may read.
//
// The file holds "key = value" lines; lines starting with '#' and blank lines are skipped:
//   username = <initiator's CHAP name>
//   secret = <initiator's CHAP secret>
//   target_username = <target's CHAP name>    (optional, both or neither: mutual CHAP)
//   target_secret = <target's CHAP secret>
// The file, named by an absolute path, must be a regular file owned by the user this process runs
// as, with no access for group or others (chmod 600). Secrets never appear in an error message.
#pragma once

#include <string>

#include "machine/result.h"

namespace machine {

// A string wiped from memory when it goes away.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  const std::string& text() const { return text_; }
  std::string& mutable_text() { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void Wipe();
  std::string text_;
};

struct ChapCredentials {
  std::string username;
  SecretText secret;
  std::string target_username;  // empty: the target is not asked to prove itself
  SecretText target_secret;
};

Result<ChapCredentials> ReadChapCredentials(const std::string& path);

}  // namespace machine
