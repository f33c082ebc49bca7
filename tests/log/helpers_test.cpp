/*
 * Covers small helpers the logger relies on. They look up variables in a given list or in the
 * process environment, recognise and decode file URIs, test whether a file exists, clean paths
 * lexically and handle lists of strings. Each case pins a boundary such as an empty value, a
 * partial name, a bad escape or a duplicate.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "strv/strv.h"
#include "temp_dir.h"
#include "utils/file.h"
#include "utils/os.h"
#include "utils/uri.h"

namespace {

TEST(EnvHelpers, APresentVariableMayBeEmptyButMustMatchTheWholeName) {
  const std::vector<std::string> env = {"QOM_DEBUG=", "QOM_DEBUG_LEVEL=info", "PLAIN"};
  EXPECT_TRUE(utils::IsEnvExists("QOM_DEBUG", env));
  EXPECT_TRUE(utils::IsEnvExists("QOM_DEBUG_LEVEL", env));
  // "QOM" is only a prefix of the present names, and "PLAIN" has no "=", so neither counts as
  // present.
  EXPECT_FALSE(utils::IsEnvExists("QOM", env));
  EXPECT_FALSE(utils::IsEnvExists("PLAIN", env));
  // A present but empty variable gives an empty string, which differs from nullopt for an absent
  // one.
  EXPECT_EQ(utils::LookupEnv("QOM_DEBUG", env), "");
  EXPECT_EQ(utils::LookupEnv("QOM_DEBUG_LEVEL", env), "info");
  EXPECT_EQ(utils::LookupEnv("QOM_DEBUG_MATCH", env), std::nullopt);

  // The overload without a list reads the process environment.
  ASSERT_EQ(::setenv("ZAT_HELPERS_TEST_EMPTY", "", 1), 0);
  EXPECT_TRUE(utils::IsEnvExists("ZAT_HELPERS_TEST_EMPTY"));
  ASSERT_EQ(::unsetenv("ZAT_HELPERS_TEST_EMPTY"), 0);
  EXPECT_FALSE(utils::IsEnvExists("ZAT_HELPERS_TEST_EMPTY"));
}

// Any text with a scheme-like part before "://" counts as a URI, but only a well-formed file URI
// decodes. A bad scheme or a bad percent escape decodes to an empty string, and host, query and
// fragment are dropped.
TEST(UriHelpers, RecogniseAndDecodeUris) {
  const struct {
    const char* text;
    bool uri;
    const char* decoded;
  } cases[] = {
      {"/var/cache/qom_debug", false, "/var/cache/qom_debug"},
      {"://no-scheme", false, "://no-scheme"},
      {"file:///var/cache/qom%20debug", true, "/var/cache/qom debug"},
      {"file://host/a/b?query#fragment", true, "/a/b"},
      {"file:///bad%zzescape", true, ""},
      {"1file:///digit-first-scheme", true, ""},
      {"sp ace:///x", true, ""},
      {"relative/dir://x", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::IsURI(c.text), c.uri) << c.text;
    EXPECT_EQ(utils::DecodeURI(c.text), c.decoded) << c.text;
  }
}

TEST(FileHelpers, FileExistenceAcceptsPathsAndFileUris) {
  zat::test::TempDir dir;
  ASSERT_TRUE(zat::test::writeText(dir / "with space", "x"));
  EXPECT_TRUE(utils::IsFileExist((dir / "with space").string()));
  // The %20 in the URI decodes to the space in the real file name.
  EXPECT_TRUE(utils::IsFileExist("file://" + (dir / "with%20space").string()));
  // A folder counts as existing too.
  EXPECT_TRUE(utils::IsFileExist(dir.path().string()));
  EXPECT_FALSE(utils::IsFileExist((dir / "absent").string()));
  EXPECT_FALSE(utils::IsFileExist(""));
}

TEST(FileHelpers, CleanPathsLexically) {
  // Cleaning is purely textual. ".." at the root stays "/", but surplus ".." in a relative path is
  // kept, so "a/b/../../../c" becomes "../c".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"},  {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},    {"a/../..", ".."},    {"./", "."},          {"a/b/../../../c", "../c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utils::CleanPath(in), want) << in;
  // AbsPath joins a relative path to the given working folder and cleans the result. Without a
  // working folder it returns nullopt.
  EXPECT_EQ(utils::AbsPath("x/../y", "/cwd"), "/cwd/y");
  EXPECT_EQ(utils::AbsPath("x", std::nullopt), std::nullopt);
  EXPECT_EQ(utils::BaseName("/work/main/log/logger.cpp"), "logger.cpp");
  EXPECT_EQ(utils::BaseName("logger.cpp"), "logger.cpp");
}

TEST(Strv, FindsAddsAndDeduplicates) {
  strv::Strv list = {"org", "varhok", "org"};
  EXPECT_TRUE(strv::Contains(list, "varhok"));
  EXPECT_FALSE(strv::Contains(list, "Varhok"));
  EXPECT_EQ(strv::Index(list, "org"), 0U);
  EXPECT_EQ(strv::Index(list, "none"), std::nullopt);
  // AddUnique returns false and leaves the list unchanged when the string is already there;
  // Contains is case-sensitive.
  EXPECT_FALSE(strv::AddUnique(list, "varhok"));
  EXPECT_TRUE(strv::AddUnique(list, "Audit1"));
  EXPECT_EQ(list, (strv::Strv{"org", "varhok", "org", "Audit1"}));
  // Uniq keeps the first occurrence of each string in order, while FilterPrefix keeps duplicates.
  EXPECT_EQ(strv::Uniq(list), (strv::Strv{"org", "varhok", "Audit1"}));
  EXPECT_EQ(strv::FilterPrefix(list, "or"), (strv::Strv{"org", "org"}));
}

}  // namespace
