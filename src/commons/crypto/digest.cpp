// SPDX-License-Identifier: Apache-2.0
#include "commons/crypto/digest.hpp"

#include <errno.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

#include "commons/crypto/ossl.hpp"
#include "commons/util/hex.hpp"
#include "commons/util/sys_error.hpp"

namespace commons {

namespace {

// Computes SHA-256 digests as hexadecimal text, either of bytes in memory in one call or of an
// open file piece by piece, so that a large file never has to fit in memory.
constexpr std::size_t kPieceBytes = 64 * 1024;

std::string hexOf(const unsigned char* digest, unsigned length) {
  std::string out;
  for (unsigned i = 0; i < length; ++i) AppendHexByte(out, digest[i]);
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // A failure gives an empty string, which no real digest can be, since those have 64 characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hexOf(digest, length);
}

Result<FileDigest> Sha256HexOfFile(int fd, std::string_view name) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("cannot start a SHA-256 digest");
  std::vector<char> piece(kPieceBytes);
  FileDigest out;
  for (;;) {
    // The running size doubles as the read offset, so short reads need no special care and an
    // interrupted one is retried at the same place. A file of 150000 bytes may come as 65536,
    // 65536 and 18928.
    ssize_t n = ::pread(fd, piece.data(), piece.size(), out.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError("read", name, errno));
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n)) != 1) return Fail("cannot digest");
    out.size += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return Fail("cannot digest");
  out.sha256 = hexOf(digest, length);
  return out;
}

}  // namespace commons
