#include "iscsi_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace machine {
namespace {

// Must stay lower case: the parser lowers only the URL's characters before comparing.
constexpr std::string_view kScheme = "iscsi://";
// The initiator library keeps names in fixed fields of 255 characters.
constexpr std::size_t kMaxNameLength = 255;
// LUNs in the flat and peripheral addressing methods: 14 bits.
constexpr std::uint32_t kMaxLun = 16383;

// The URL itself is not repeated: a mistaken one may carry a password.
Result<IscsiUrl> Bad(std::string_view, std::string_view why) {
  return Result<IscsiUrl>::Failure(std::string(why));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Ten digits hold the largest 32-bit value, 4294967295; a larger ten-digit number makes from_chars
// report an error. A number over the limit is still stored in value, so callers must look at the
// result first.
bool ParseNumber(std::string_view digits, std::uint32_t limit, std::uint32_t& value) {
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() && value <= limit;
}

// iSCSI names use a restricted alphabet; anything else (blanks, controls, a second '/') in a
// target name is a mistake in the description, not something to send to a target.
bool IsNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
         c == '_';
}

}  // namespace

// An IPv6 host is stored without brackets and gets them back here, since its colons would run into
// the port: "::1" with port 3260 gives "[::1]:3260".
std::string IscsiUrl::Portal() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The port is written out even if the URL left it to the default, and the LUN is printed from its
// number, so "/007" and "/7" give the same key.
std::string IscsiUrl::Key() const {
  std::string lower_host = host;
  for (char& c : lower_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // iSCSI names compare without regard to case.
  std::string lower_target = target;
  for (char& c : lower_target) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string portal = IscsiUrl{lower_host, port, {}, 0}.Portal();
  return "iscsi://" + portal + "/" + lower_target + "/" + std::to_string(lun);
}

Result<IscsiUrl> ParseIscsiUrl(std::string_view text) {
  if (text.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), text.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return Bad(text, "expected iscsi://host[:port]/target-iqn/lun");
  }
  std::string_view rest = text.substr(kScheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Bad(text, "missing /target-iqn/lun after the host");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  // Checked before the host's characters, so that a URL with a login gets this advice and not "bad
  // host name".
  if (authority.find('@') != std::string_view::npos) {
    return Bad(text,
               "user and password do not belong in the URL; name a credentials file "
               "with iscsi_credentials");
  }

  IscsiUrl url;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Bad(text, "unclosed [ in the host");
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Bad(text, "unexpected text after ]");
      port_text = after.substr(1);
      if (port_text.empty()) return Bad(text, "empty port");
    }
    for (char c : url.host) {
      if (HexDigit(c) < 0 && c != ':' && c != '.') return Bad(text, "bad IPv6 address");
    }
  } else {
    // The first colon ends the host, so an IPv6 address needs brackets: "fe80::1" would split into
    // host "fe80" and port ":1", which is refused.
    std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return Bad(text, "empty port");
    }
    for (char c : url.host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
        return Bad(text, "bad host name");
      }
    }
  }
  if (url.host.empty()) return Bad(text, "missing host");
  if (url.host.size() > kMaxNameLength) return Bad(text, "host name too long");
  // An empty port after a colon was refused above, so empty here means none was given and url.port
  // keeps its initial value.
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    if (!ParseNumber(port_text, 65535, port) || port == 0) {
      return Bad(text, "port must be 1 to 65535");
    }
    url.port = static_cast<std::uint16_t>(port);
  }

  // The last slash separates the LUN; an earlier one stays in the target part, where the character
  // check refuses it.
  std::size_t lun_slash = path.rfind('/');
  if (lun_slash == std::string_view::npos) return Bad(text, "missing /lun after the target");
  std::string_view encoded = path.substr(0, lun_slash);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both digits must lie inside the target part: "%3A" becomes ':', while a name ending in
      // "%3" is refused.
      int high = i + 2 < encoded.size() ? HexDigit(encoded[i + 1]) : -1;
      int low = i + 2 < encoded.size() ? HexDigit(encoded[i + 2]) : -1;
      if (high < 0 || low < 0) return Bad(text, "bad %-escape in the target name");
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so an escape cannot bring in a forbidden character: "%2F" is refused
    // just like a plain '/'.
    if (!IsNameCharacter(c)) return Bad(text, "character not allowed in an iSCSI target name");
    url.target.push_back(c);
  }
  if (url.target.empty()) return Bad(text, "missing target name");
  if (url.target.size() > kMaxNameLength) return Bad(text, "target name too long");
  if (!ParseNumber(path.substr(lun_slash + 1), kMaxLun, url.lun)) {
    return Bad(text, "LUN must be a number from 0 to " + std::to_string(kMaxLun));
  }
  return url;
}

}  // namespace machine
