// SPDX-License-Identifier: Apache-2.0
#include "commons/config/config.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace commons {
namespace {

// "k0=${k1}", ..., "k<n-1>=${k<n>}", "k<n>=end": n references, n + 1 names in the chain of k0.
std::string chainOfReferences(int references) {
  // chainOfReferences(2) gives "k0=${k1}\nk1=${k2}\nk2=end\n", so k0 reaches "end" through three
  // names.
  std::string text;
  for (int i = 0; i < references; ++i) text += "k" + std::to_string(i) + "=${k" + std::to_string(i + 1) + "}\n";
  return text + "k" + std::to_string(references) + "=end\n";
}

// Each level doubles the one below it: 2^levels replacements of the bottom value.
std::string doublingReferences(int levels, std::string_view bottom) {
  // doublingReferences(2, "x") gives d0=${d1}${d1}, d1=${d2}${d2} and d2=x, so d0 expands to
  // "xxxx". With an empty bottom the result stays empty at any depth, and just the number of
  // replacements doubles.
  std::string text;
  for (int i = 0; i < levels; ++i) {
    std::string next = "${d" + std::to_string(i + 1) + "}";
    text += "d" + std::to_string(i) + "=" + next + next + "\n";
  }
  return text + "d" + std::to_string(levels) + "=" + std::string(bottom) + "\n";
}

// n replacement characters, U+FFFD, in UTF-8.
std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

// One row of the tables below. A row that must parse leaves error out; a row that must fail passes
// {} for lookups, because the test returns before it would read them.
struct ParseCase {
  std::string name;
  std::string text;
  std::vector<std::pair<std::string, std::optional<std::string>>> lookups;  // nullopt: absent
  std::string error = {};                                                   // empty: the text must parse
};

// GoogleTest finds this overload through the namespace of ParseCase and prints the row's name.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The result becomes part of the test's name, so a row's name must be unique within its table and
// hold nothing but ASCII letters, digits and underscores.
std::string caseName(const testing::TestParamInfo<ParseCase>& param) { return param.param.name; }

class ParseConfigTest : public testing::TestWithParam<ParseCase> {
 protected:
  // GoogleTest treats each INSTANTIATE_TEST_SUITE_P as a suite of its own, so this runs once per
  // table and not once per row. TearDownTestSuite empties env_ in between, which keeps the guards
  // from piling up.
  static void SetUpTestSuite() {
    // NESTED refers to DIR and LOOP to itself. EQ stands in the environment as
    // "KORVEL_CONFIG_TEST_EQ=a=b": a search that merely compared prefixes would accept
    // "KORVEL_CONFIG_TEST_EQ=a" as a name and return "b".
    const std::pair<const char*, std::optional<std::string>> values[] = {
        {"KORVEL_CONFIG_TEST_DIR", "/srv/env"},
        {"KORVEL_CONFIG_TEST_NESTED", "${KORVEL_CONFIG_TEST_DIR}/nested"},
        {"KORVEL_CONFIG_TEST_SHADOWED", "from-env"},
        {"KORVEL_CONFIG_TEST_LOOP", "x${KORVEL_CONFIG_TEST_LOOP}"},
        {"KORVEL_CONFIG_TEST_EQ", "a=b"},
        {"KORVEL_CONFIG_TEST_UNSET", std::nullopt},
    };
    // The guards are held by pointer, so growth of the vector moves the pointers and leaves the
    // guards where they were built.
    for (const auto& [name, value] : values) env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  }
  // Destroys the guards at the end of the suite; left in the static vector, they would live until
  // the program exits.
  static void TearDownTestSuite() { env_.clear(); }

  static inline std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

TEST_P(ParseConfigTest, LooksUpExpandedValuesOrRejectsTheWholeText) {
  const ParseCase& c = GetParam();
  auto config = ParseConfig(c.text);
  if (!c.error.empty()) {
    // ASSERT ends the test here if the text parsed, so error() is not read from a result that
    // holds a value.
    ASSERT_FALSE(config) << "parsed a text that must be rejected";
    EXPECT_EQ(config.error().message, c.error);
    return;
  }
  ASSERT_TRUE(config) << config.error().message;
  for (const auto& [key, expected] : c.lookups) {
    auto [value, present] = config->Lookup(key);
    EXPECT_EQ(present, expected.has_value()) << "key " << key;
    // An absent key must also come back with an empty value, which is what value_or("") supplies
    // for nullopt.
    EXPECT_EQ(value, expected.value_or("")) << "key " << key;
  }
}

// In "a=one\\\r\n  two\r\n" the backslash takes the CR as its line end; the LF left over ends the
// value, and "two" becomes a key with nothing after it. A comment has no continuation: "#d=4\\"
// does not swallow the line e=5, and a backslash that ends the file inside a comment is accepted.
// In UnicodeEscapes the lone surrogates D800 and DFFF become one U+FFFD each.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseConfigTest,
    testing::Values(
        ParseCase{"ColonEqualsOrWhitespaceSeparate",
                  "a:v\nb=v\nc v\n d \t\f: \tv\ne\t=v",
                  {{"a", "v"}, {"b", "v"}, {"c", "v"}, {"d", "v"}, {"e", "v"}}},
        ParseCase{"SecondSeparatorBelongsToValue", "a==v\nb : = v", {{"a", "=v"}, {"b", "= v"}}},
        ParseCase{"KeyWithNothingAfterIsPresentAndEmpty",
                  "a\nb=\nc :  \n",
                  {{"a", ""}, {"b", ""}, {"c", ""}, {"d", std::nullopt}}},
        ParseCase{"EscapedSeparatorsBelongToKey", "my\\ key\\:x\\=y=v", {{"my key:x=y", "v"}, {"my", std::nullopt}}},
        ParseCase{"TrailingWhitespaceKeptLeadingOnlyEscaped",
                  "dir=/var/log/x \t\nlead=\\  v",
                  {{"dir", "/var/log/x \t"}, {"lead", "  v"}}},
        ParseCase{"Escapes", "a=\\t\\n\\r\\f\\\\\\q\\#\\\xC3\xA9", {{"a", "\t\n\r\f\\q#\xC3\xA9"}}},
        ParseCase{"UnicodeEscapes",
                  "a=\\u0041\\u00e9\\u20AC\nb=\\uD800\\udfff\n\\u0041=key",
                  {{"a", "A\xC3\xA9\xE2\x82\xAC"}, {"b", fffd(2)}, {"A", "key"}}},
        ParseCase{"ContinuationDropsLineEndAndLeadingWhitespace",
                  "a=one\\\n   two\\\r\tthree\\\n\nb=2",
                  {{"a", "onetwothree"}, {"b", "2"}}},
        ParseCase{"CrLfReadsLikeLf", "a=1\r\nb = 2\r\n\r\n# c=3\r\n", {{"a", "1"}, {"b", "2"}, {"c", std::nullopt}}},
        ParseCase{"CrLfContinuationLeavesLfEndingTheValue", "a=one\\\r\n  two\r\n", {{"a", "one"}, {"two", ""}}},
        ParseCase{"Comments",
                  "#a=1\n  !b=2\nc=3 # not a comment\n#d=4\\\ne=5\nf=#6",
                  {{"#a", std::nullopt}, {"!b", std::nullopt}, {"c", "3 # not a comment"}, {"e", "5"}, {"f", "#6"}}},
        ParseCase{"LastDuplicateWins", "a=1\na=2\n", {{"a", "2"}}},
        ParseCase{"KeysAreCaseSensitive",
                  "LOG_DIR=/x\nlog_dir=/y",
                  {{"LOG_DIR", "/x"}, {"log_dir", "/y"}, {"Log_Dir", std::nullopt}}},
        ParseCase{"ByteOrderMarkIsPartOfFirstKey",
                  "\xEF\xBB\xBFLOG_DIR=/x\nPUBLIC_KEY=/k",
                  {{"LOG_DIR", std::nullopt}, {"\xEF\xBB\xBFLOG_DIR", "/x"}, {"PUBLIC_KEY", "/k"}}},
        // After a valid "é": a stray FF, overlong C0 80, surrogate ED A0 80, F4 90 80 80 above
        // U+10FFFF and a cut-off E2 82; each of their bytes is one U+FFFD.
        ParseCase{"InvalidUtf8BytesBecomeReplacementCharacters",
                  "a=\xC3\xA9\xFF\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82\n\xFEk=v",
                  {{"a", "\xC3\xA9" + fffd(1 + 2 + 3 + 4 + 2)}, {fffd(1) + "k", "v"}}},
        ParseCase{"BackslashAtEndOfCommentIsNoError", "a=1\n#x\\", {{"a", "1"}}}),
    caseName);

// SearchRestartsAtStartOfExpandedText: in "$${d}x}" the inner ${d} becomes "{", which leaves
// "${x}", and that is expanded in turn to "found". Escapes are undone before references are
// sought, so "\\${x}" still yields 1. The circular check concerns names still being expanded, so y
// may occur twice side by side. The doubling rows would ask for 8 * 2^40 bytes and for 2^60 empty
// replacements; a limit on length alone would not stop the second.
INSTANTIATE_TEST_SUITE_P(
    References, ParseConfigTest,
    testing::Values(
        ParseCase{"ToKey", "path=${base}/x\nbase=/srv", {{"path", "/srv/x"}, {"base", "/srv"}}},
        // No variable is named "KORVEL_CONFIG_TEST_EQ=a": that one is KORVEL_CONFIG_TEST_EQ.
        ParseCase{"NamesOfNoVariableGiveEmptyText",
                  "a=[${KORVEL_CONFIG_TEST_UNSET}][${}][${KORVEL_CONFIG_TEST_EQ=a}]",
                  {{"a", "[][][]"}}},
        ParseCase{"EnvironmentVariableExpandedFurther",
                  "a=${KORVEL_CONFIG_TEST_DIR}/k\nb=${KORVEL_CONFIG_TEST_NESTED}",
                  {{"a", "/srv/env/k"}, {"b", "/srv/env/nested"}}},
        ParseCase{"KeyBeatsEnvironmentVariable",
                  "KORVEL_CONFIG_TEST_SHADOWED=from-file\na=${KORVEL_CONFIG_TEST_SHADOWED}",
                  {{"a", "from-file"}}},
        ParseCase{"WhitespaceInsideMarkersIsPartOfName", "x=1\n\\ x\\ =2\na=${x}${ x }", {{"a", "12"}}},
        ParseCase{"NameRepeatedSideBySideIsNotCircular", "x=${y}${y}\ny=z\na=${x}-${x}", {{"a", "zz-zz"}}},
        ParseCase{"DollarWithoutBraceIsTextEscapedDollarIsNot", "x=1\na=$HOME $ {x} \\${x}", {{"a", "$HOME $ {x} 1"}}},
        ParseCase{"SearchRestartsAtStartOfExpandedText", "d={\nx=found\na=$${d}x}", {{"a", "found"}}},
        ParseCase{"ChainOf64NamesExpands", chainOfReferences(63), {{"k0", "end"}}},
        ParseCase{"ChainOf65NamesFails", chainOfReferences(64), {}, "references nested too deeply"},
        ParseCase{"CircularBetweenKeys", "a=1\nb=${c}\nc=x${b}", {}, "circular reference"},
        ParseCase{"CircularThroughEnvironment", "a=${KORVEL_CONFIG_TEST_LOOP}", {}, "circular reference"},
        ParseCase{"UnclosedUnderUnreadKey", "LOG_DIR=/x\nunused=${LOG_DIR", {}, "unclosed reference"},
        // A few lines must not expand to gigabytes, nor to billions of empty replacements.
        ParseCase{"DoublingTextIsBounded", doublingReferences(40, "xxxxxxxx"), {}, "references expand too far"},
        ParseCase{"DoublingEmptyReplacementsAreBounded", doublingReferences(60, ""), {}, "references expand too far"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    SyntaxErrors, ParseConfigTest,
    testing::Values(ParseCase{"EmptyKeyAfterValidLine", "a=1\n=2\nb=3", {}, "line 2: empty key"},
                    ParseCase{"EmptyKeyAfterCrLfCountsTwoLines", "a=1\r\n  :2", {}, "line 3: empty key"},
                    ParseCase{"ShortUnicodeEscapeInValue", "a=\\u004", {}, "line 1: \\u needs four hexadecimal digits"},
                    ParseCase{
                        "NonHexUnicodeEscapeInKey", "a=1\n\\u00G1=2", {}, "line 2: \\u needs four hexadecimal digits"},
                    ParseCase{"BackslashEndsFileInValue", "a=1\nb=x\\", {}, "line 2: backslash at end of file"},
                    ParseCase{"BackslashEndsFileInKey", "a=1\nkey\\", {}, "line 2: backslash at end of file"}),
    caseName);

// Set accepts the values as they are, so the faults first show in Lookup. The key exists, hence
// present stays true, while the value that cannot be expanded comes back empty: a and b refer to
// each other, and c lacks its closing brace.
TEST(ConfigLookup, ExpansionFailingAtLookupGivesPresentEmptyValue) {
  // Loading rejects such values; this Config is built without that check.
  Config config;
  config.Set("a", "${b}");
  config.Set("b", "${a}");
  config.Set("c", "${unclosed");
  EXPECT_EQ(config.Lookup("a"), std::pair(std::string(), true));
  EXPECT_EQ(config.Lookup("c"), std::pair(std::string(), true));
}

// GoogleTest builds a new fixture object for each test, so files written by one test go to a
// directory of its own.
class LoadConfigTest : public testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    testsupport::WriteFile(path, text);
    return path;
  }

  testsupport::TempDir dir_;
};

TEST_F(LoadConfigTest, ReadsEntriesOfAFile) {
  // The space before the line end belongs to LOG_DIR's value and travels with the reference, which
  // puts it in the middle of PUBLIC_KEY's path.
  auto config = LoadConfig(write("korvel.conf", "LOG_DIR = /var/log/x \nPUBLIC_KEY: ${LOG_DIR}key.pem\n"));
  EXPECT_EQ(config.Lookup("LOG_DIR"), std::pair(std::string("/var/log/x "), true));
  EXPECT_EQ(config.Lookup("PUBLIC_KEY"), std::pair(std::string("/var/log/x key.pem"), true));
}

TEST_F(LoadConfigTest, FaultAnywhereIgnoresWholeFile) {
  for (const char* text : {"LOG_DIR=/a\n=x\nPUBLIC_KEY=/b\n", "LOG_DIR=/a\nPUBLIC_KEY=/b\nx=${y}\ny=${x}\n"}) {
    auto config = LoadConfig(write("bad.conf", text));
    EXPECT_TRUE(config.Entries().empty()) << text;
    EXPECT_EQ(config.Lookup("LOG_DIR"), std::pair(std::string(), false)) << text;
  }
}

TEST_F(LoadConfigTest, FileOfOneMebibyteLoadsOneByteMoreIsIgnored) {
  std::string text = "LOG_DIR=/x\n#";
  // Pads the comment on the second line to exactly 1048576 bytes. The filler adds no entry, so
  // size is the one thing that separates this file from the next, which has 1048577 bytes.
  text.resize(std::size_t{1} << 20, 'x');
  EXPECT_EQ(LoadConfig(write("limit.conf", text)).Lookup("LOG_DIR").first, "/x");
  EXPECT_TRUE(LoadConfig(write("over.conf", text + "x")).Entries().empty());
}

TEST_F(LoadConfigTest, UnusablePathsGiveEmptyConfig) {
  std::string regular = write("regular", "LOG_DIR=/x\n");
  // In order: no such file, a directory, a path that runs through a regular file, a name longer
  // than Linux allows, and a device that never reaches its end, which a loader reading until end
  // of file would never finish.
  for (const std::string& path : {dir_ / "missing.conf", dir_.path(), regular + "/korvel.conf", std::string(5000, 'a'),
                                  std::string("/dev/zero")}) {
    // The cut keeps the 5000-character path from flooding the failure message.
    EXPECT_TRUE(LoadConfig(path).Entries().empty()) << path.substr(0, 80);
  }
}

}  // namespace
}  // namespace commons
