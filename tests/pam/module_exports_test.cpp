// SPDX-License-Identifier: Apache-2.0
// The built module as a host sees it: what it exports and what loading it does.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <security/pam_modules.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The defined global and weak symbols of the module's dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("open ") + path);
  // The word struct is needed because stat is also the name of a function.
  struct stat status {};
  ::fstat(fd, &status);
  const auto size = static_cast<std::size_t>(status.st_size);
  // The mapping stays valid after the descriptor is closed.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) throw std::runtime_error("mmap");
  const auto* base = static_cast<const unsigned char*>(mapped);
  // The ELF structures are laid straight over the mapped bytes, so path must name a 64-bit ELF
  // file.
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
  std::set<std::string> names;
  for (int s = 0; s < header->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_DYNSYM) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + sections[s].sh_offset);
    // For a dynamic symbol table, sh_link is the section index of the string table that its
    // st_name offsets refer to.
    const char* strings = reinterpret_cast<const char*>(base + sections[sections[s].sh_link].sh_offset);
    for (std::size_t i = 0; i < sections[s].sh_size / sizeof(Elf64_Sym); ++i) {
      const unsigned bind = ELF64_ST_BIND(symbols[i].st_info);
      // An undefined section index marks a symbol the module imports, such as a libc function,
      // which is not an export.
      if (symbols[i].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
        names.insert(strings + symbols[i].st_name);
    }
  }
  ::munmap(mapped, size);
  // The set holds its own copies of the names, so it outlives the unmapping above.
  return names;
}

TEST(ModuleExports, OnlyTheServiceEntryPoints) {
  // Comparing whole sets fails on an extra export as well as on a missing entry point.
  EXPECT_EQ(definedDynamicSymbols(PAM_TOVRA_MODULE), (std::set<std::string>{"pam_sm_authenticate", "pam_sm_setcred"}));
}

using EntryPoint = int (*)(pam_handle_t*, int, int, const char**);

TEST(ModuleExports, LoadsWithEverythingResolvedAndMakesTheHostNonDumpable) {
  // Set to 1 first, so that the 0 read after dlopen can only come from loading the module.
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  // RTLD_NOW resolves every symbol at once, so an unresolved function fails here and not at its
  // first call.
  void* module = ::dlopen(PAM_TOVRA_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  // Internal names must not be reachable through the handle either.
  EXPECT_EQ(::dlsym(module, "pamAuthenticate"), nullptr);
  EXPECT_EQ(::dlsym(module, "_ZN5tovra5stateE"), nullptr);  // tovra::state

  auto setcred = reinterpret_cast<EntryPoint>(::dlsym(module, "pam_sm_setcred"));
  ASSERT_NE(setcred, nullptr);
  const char* arguments[] = {"debug", "anything=else"};
  // The answer is the same with no handle, with flags set and with arguments the module does not
  // know.
  EXPECT_EQ(setcred(nullptr, 0, 0, nullptr), PAM_IGNORE);
  EXPECT_EQ(setcred(nullptr, PAM_SILENT | PAM_DELETE_CRED, 2, arguments), PAM_IGNORE);

  // No handle: nothing to read a user from.
  auto authenticate = reinterpret_cast<EntryPoint>(::dlsym(module, "pam_sm_authenticate"));
  ASSERT_NE(authenticate, nullptr);
  EXPECT_EQ(authenticate(nullptr, 0, 0, nullptr), PAM_USER_UNKNOWN);
  ::dlclose(module);
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

}  // namespace
