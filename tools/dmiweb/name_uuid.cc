/*
 * Makes a UUID by hashing a fixed namespace and a name with SHA-1, and gives the host's service
 * one from its machine id or its name.
 */
#include "tools/dmiweb/name_uuid.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>

namespace dmiweb {
namespace {

// dmiweb's namespace UUID, 9c4e7a52-3f0b-4d8e-a61c-5b2f0e97d431, as bytes.
constexpr std::array<std::uint8_t, 16> kNamespace = {
    0x9c, 0x4e, 0x7a, 0x52, 0x3f, 0x0b, 0x4d, 0x8e, 0xa6, 0x1c, 0x5b, 0x2f, 0x0e, 0x97, 0xd4, 0x31};

}  // namespace

std::string NameUuid(std::string_view name) {
  std::string input(kNamespace.begin(), kNamespace.end());
  input.append(name);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr);
  // Four bits of the hash give way to the version, so 0xab becomes 0x5b; of the 20 bytes only the
  // first 16 are used.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);  // version 5
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  char text[37];
  std::snprintf(
      text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
      digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}

std::string HostServiceUuid() {
  std::string id;
  std::ifstream("/etc/machine-id") >> id;
  // A missing or unreadable file leaves the id empty, and a length other than 32 falls back to the
  // host name.
  if (id.size() == 32) return NameUuid("service:" + id);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return NameUuid(std::string("host:") + host);
}

}  // namespace dmiweb
