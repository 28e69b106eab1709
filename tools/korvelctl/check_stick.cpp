// SPDX-License-Identifier: Apache-2.0
#include "check_stick.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "commons/stick/envelope.hpp"
#include "commons/stick/stick.hpp"
#include "commons/util/escape.hpp"
#include "commons/util/format.hpp"
#include "commons/util/sys_error.hpp"

namespace korvelctl {

namespace {

constexpr long kFatMagic = 0x4d44;             // MSDOS_SUPER_MAGIC, the vfat driver's
constexpr long kExfatMagic = 0x2011BAB0;       // EXFAT_SUPER_MAGIC
constexpr std::uint64_t kRoomBytes = 1 << 20;  // log copies and receipts, a few of each
constexpr std::string_view kEnvelopes[] = {"command.json", "auth.json"};

std::string shown(std::string_view text) { return commons::EscapeLine(text, commons::ControlSpelling::Short); }

void checkFileSystem(const std::string& dir, StickReport& report) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) {
    report.problems.push_back(commons::SysError("statfs", dir, errno).message);
    return;
  }
  if (fs.f_type == kFatMagic) {
    report.lines.push_back("file system: FAT, which every machine reads");
  } else if (fs.f_type == kExfatMagic) {
    report.lines.push_back("file system: exFAT");
    report.problems.push_back(
        "exFAT is read only by machines whose FILESYSTEMS names exfat (the default is vfat): format it as FAT32, "
        "or set FILESYSTEMS = vfat, exfat on them");
  } else {
    char type[32];
    std::snprintf(type, sizeof type, "0x%lx", static_cast<unsigned long>(fs.f_type));
    report.problems.push_back(std::string("a file system of type ") + type +
                              ", neither FAT nor exFAT: the machines do not mount it; format it as FAT32");
  }
}

// The machines read the top directory of the partition: DIR must be where it is mounted.
void checkMountTop(const std::string& dir, StickReport& report) {
  struct stat here {
  }, parent{};
  if (::stat(dir.c_str(), &here) != 0 || ::stat((dir + "/..").c_str(), &parent) != 0) {
    report.problems.push_back(commons::SysError("stat", dir, errno).message);
    return;
  }
  if (here.st_dev == parent.st_dev && here.st_ino != parent.st_ino)
    report.problems.push_back(shown(dir) +
                              " is not where a stick is mounted: the machines read the partition's top directory");
}

void checkRoom(const std::string& dir, StickReport& report) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return;  // statfs above has said why
  const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  report.lines.push_back(commons::Format("free space: %d KiB", free / 1024));
  if (free < kRoomBytes)
    report.problems.push_back("less than 1 MiB free: the daemon's log copies and receipts need room; remove old ones");
  if (fs.f_flag & ST_RDONLY)
    report.problems.push_back("mounted read-only here: nothing can be signed onto it; mount it read-write");
}

// A name the machines would pass over although it looks like an envelope's.
void checkName(const commons::DirEntry& entry, StickReport& report) {
  std::string folded;
  for (char c : entry.name) folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view envelope : kEnvelopes) {
    if (entry.name != envelope && folded == envelope)
      report.problems.push_back(shown(entry.name) + ": the machines read only " + std::string(envelope) +
                                ", in small letters; rename it");
  }
  if (shown(entry.name) != entry.name)
    report.problems.push_back(shown(entry.name) +
                              ": a name with control or invisible characters (shown escaped); the machines read only "
                              "command.json and auth.json");
}

void checkEnvelope(const commons::StickDir& root, std::string_view name, StickReport& report) {
  const std::string path = root.path + "/" + std::string(name);
  struct stat st {};
  if (::fstatat(root.fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    report.lines.push_back(std::string(name) + ": none");
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    report.problems.push_back(path + ": a symbolic link, which the machines never follow; copy the file itself");
  } else if (!S_ISREG(st.st_mode)) {
    report.problems.push_back(path + ": not a regular file");
  } else if (static_cast<std::uint64_t>(st.st_size) > commons::kMaxEnvelopeBytes) {
    report.problems.push_back(path + ": larger than 1 MiB, which the machines refuse");
  } else {
    report.lines.push_back(commons::Format("%s: %d bytes", name, static_cast<long long>(st.st_size)));
  }
}

void checkNames(const std::string& dir, StickReport& report) {
  auto root = commons::OpenDirectory(dir);
  if (!root) {
    report.problems.push_back(root.error().message);
    return;
  }
  auto entries = commons::ListTopLevel(*root);
  if (!entries) {
    report.problems.push_back(entries.error().message);
    return;
  }
  for (const commons::DirEntry& entry : *entries) checkName(entry, report);
  for (std::string_view envelope : kEnvelopes) checkEnvelope(*root, envelope, report);
}

}  // namespace

StickReport CheckStickDir(const std::string& dir) {
  StickReport report;
  checkFileSystem(dir, report);
  checkMountTop(dir, report);
  checkRoom(dir, report);
  checkNames(dir, report);
  return report;
}

}  // namespace korvelctl
