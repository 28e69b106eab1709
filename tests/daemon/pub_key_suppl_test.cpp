// SPDX-License-Identifier: Apache-2.0
#include "korvel/pub_key_suppl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>

#include "daemon_test_support.hpp"
#include "korvel/log_line.hpp"

namespace korvel {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace testsupport;

constexpr const char* kOpensTheDefault = "<the default>";

struct SupplierCase {
  const char* name;
  // The PUBLIC_KEY entry, "{dir}" standing for the test's directory; none when absent.
  std::optional<std::string> publicKey;
  std::string line;
  // "opened NAME" or "error MESSAGE", or kOpensTheDefault when the default path is taken:
  // whether that opens depends on the host, which this test does not touch.
  std::string outcome;
};

void PrintTo(const SupplierCase& c, std::ostream* os) { *os << c.name; }

std::string withDir(std::string text, const std::string& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) text.replace(at, 5, dir);
  return text;
}

class PubKeySupplTest : public ::testing::TestWithParam<SupplierCase> {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "key.pem", "any readable text");
    WriteFile(dir_ / "unreadable.pem", "secret", 0000);
    ASSERT_EQ(::mkdir((dir_ / "keys").c_str(), 0755), 0);
  }
  TempDir dir_;
};

// In a child without privilege, so that "unreadable" holds for root as well.
TEST_P(PubKeySupplTest, LogsItsChoiceAndOpensIt) {
  const SupplierCase& c = GetParam();
  const std::string dir = dir_.path();
  ChildResult child = RunInChild(
      [&] {
        commons::Config props;
        props.Set("KEYDIR", dir);
        if (c.publicKey) props.Set("PUBLIC_KEY", withDir(*c.publicKey, dir));
        PubKeySuppl supplier(props);
        auto reader = supplier.GetPublicKeyReader();
        if (reader) Log("opened %s", reader->name);
        else Log("error %s", reader.error());
        return 0;
      },
      {.dropPrivileges = true});

  ASSERT_EQ(child.ExitCode(), 0);
  ASSERT_EQ(child.Lines().size(), 2u) << ::testing::PrintToString(child.Lines());
  EXPECT_EQ(child.Lines()[0], withDir(c.line, dir));
  if (c.outcome == kOpensTheDefault) {
    EXPECT_THAT(child.Lines()[1],
                ::testing::AnyOf("opened /etc/korvel/public.pem", StartsWith("error open /etc/korvel/public.pem: ")));
  } else {
    EXPECT_EQ(child.Lines()[1], withDir(c.outcome, dir));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PubKeySupplTest,
    ::testing::Values(SupplierCase{"Absent", std::nullopt, "path not set, use default instead", kOpensTheDefault},
                      SupplierCase{"MissingFile", "{dir}/missing.pem",
                                   "{dir}/missing.pem doesn't exists, use default instead", kOpensTheDefault},
                      // Present but empty is not absent: it names no existing file.
                      SupplierCase{"EmptyValue", "", " doesn't exists, use default instead", kOpensTheDefault},
                      SupplierCase{"ReadableFile", "{dir}/key.pem", "Load public key {dir}/key.pem",
                                   "opened {dir}/key.pem"},
                      SupplierCase{"ReferenceIsExpanded", "${KEYDIR}/key.pem", "Load public key {dir}/key.pem",
                                   "opened {dir}/key.pem"},
                      // Existing but unusable: no fall-back, the open error is the answer.
                      SupplierCase{"UnreadableFile", "{dir}/unreadable.pem", "Load public key {dir}/unreadable.pem",
                                   "error open {dir}/unreadable.pem: permission denied"},
                      SupplierCase{"ComponentNotADirectory", "{dir}/key.pem/x", "Load public key {dir}/key.pem/x",
                                   "error open {dir}/key.pem/x: not a directory"},
                      SupplierCase{"Directory", "{dir}/keys", "Load public key {dir}/keys", "opened {dir}/keys"}),
    [](const auto& row) { return std::string(row.param.name); });

// A key file that someone besides root may write is refused with a line that names the fault.
TEST(PubKeySuppl, KeyFileWritableByOthersIsRefusedByName) {
  TempDir dir;
  const std::string key = dir / "open.pem";
  WriteFile(key, "any text", 0666);
  ChildResult child = RunInChild([&] {
    commons::Config props;
    props.Set("PUBLIC_KEY", key);
    PubKeySuppl supplier(props);
    return supplier.GetPublicKeyReader() ? 1 : 0;
  });
  ASSERT_EQ(child.ExitCode(), 0);
  EXPECT_EQ(child.Lines(), (std::vector<std::string>{"Load public key " + key,
                                                     "Public key " + key + " refused : writable by group or others"}));
}

}  // namespace
}  // namespace korvel
