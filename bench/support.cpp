// SPDX-License-Identifier: Apache-2.0
#include "support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "commons/util/file.hpp"

namespace bench {

TempDir::TempDir(std::string_view prefix) {
  const char* base = ::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void Die(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(2);
}

void WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) Die("cannot write " + path);
  if (::chmod(path.c_str(), mode) != 0) Die("chmod " + path + ": " + std::strerror(errno));
}

const SigningKey& RunKey() {
  static const SigningKey key = [] {
    auto priv = korvelctl::GenerateP521Key();
    if (!priv) Die(priv.error().message);
    auto pem = korvelctl::PublicKeyPem(priv->get());
    if (!pem) Die(pem.error().message);
    auto pub = commons::ParsePublicKeyPem(*pem);
    if (!pub) Die("the run key does not load: " + pub.error().message);
    return SigningKey{std::move(*priv), std::move(*pem), std::move(*pub)};
  }();
  return key;
}

IoCounters ReadIoCounters() {
  std::ifstream in("/proc/self/io");
  IoCounters c;
  std::string name;
  std::uint64_t value = 0;
  while (in >> name >> value) {
    if (name == "wchar:") c.wchar = value;
    else if (name == "write_bytes:") c.writeBytes = value;
    else if (name == "rchar:") c.rchar = value;
  }
  if (c.wchar == 0 && c.rchar == 0) Die("/proc/self/io is not readable");
  return c;
}

}  // namespace bench
