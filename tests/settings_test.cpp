#include "ui/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/test_support.h"

namespace varnotel {
namespace {

struct AwkwardValue {
  const char* name;
  std::string value;
};

// Folder names may hold any byte but '\0'; the settings file is a text of
// lines, and the profile rules would cut a value at its first line break.
const AwkwardValue kAwkwardValues[] = {
    {"Plain", "/home/me/Pictures"},
    {"NewlineThenAKey", "A\nWindowWidth=7"},
    {"LineOfASection", "A\r\n[DevIduzEzev]\r\nPathDirB=/elsewhere"},
    {"CarriageReturnAtTheEnd", "/a\r"},
    {"Backslashes", "\\x41\\n\\\\ and a last \\"},
    {"Equals", "a=b==c="},
    {"SectionBrackets", "[DevIduzEzev]"},
    {"SpacesAtBothEnds", "  /spaced out/  "},
    {"TabsAtBothEnds", "\t/tab\t"},
    {"OnlyASpace", " "},
    {"Quoted", "\"quoted\""},
    {"LoneQuote", "\""},
    {"QuoteAtTheEnd", "it is 5\""},
    {"QuotedWithEscapes", "\"\\n\""},
    {"NonUtf8", "/raw\xff\xfe\x80/\xc3"},
    {"ControlBytes", "a\x01\x1f\x7f" "b"},
    {"Empty", ""},
};

// Every value reads back exactly, side by side in one file, after being
// written and after the file was written again for another key; none
// changes another key.
TEST(SettingsFile, AwkwardValuesReadBackExactly) {
  test::TempDir dir;
  const std::string file = dir / "Zirizozovi.ini";
  ASSERT_TRUE(WriteProfileString(file, kSettingsSection, "WindowWidth", "640"));
  ASSERT_TRUE(WriteProfileString(file, kSettingsSection, "PathDirB", "/b"));
  for (const AwkwardValue& c : kAwkwardValues) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteProfileString(file, kSettingsSection, c.name, c.value));
    EXPECT_EQ(GetProfileString(file, kSettingsSection, c.name), c.value);
  }
  ASSERT_TRUE(WriteProfileString(file, kSettingsSection, "PathDirB", "/b2"));  // every line written again
  for (const AwkwardValue& c : kAwkwardValues)
    EXPECT_EQ(GetProfileString(file, kSettingsSection, c.name), c.value) << c.name;
  EXPECT_EQ(GetProfileString(file, kSettingsSection, "WindowWidth"), "640");
  EXPECT_EQ(GetProfileString(file, kSettingsSection, "PathDirB"), "/b2");
}

// A file of an earlier release, whose values were never quoted, reads as
// before, also after this release has written another key into it.
TEST(SettingsFile, ValuesOfAnEarlierReleaseReadAsBefore) {
  test::TempDir dir;
  const std::string file = dir / "Zirizozovi.ini";
  std::ofstream(file, std::ios::binary) << "[DevIduzEzev]\r\n"
                                           "PathDirA=/old/a\\b \"q\" x=y\r\n"
                                           "PathDirB= /leading space\r\n"
                                           "Other=\"unclosed\r\n"
                                           "FullChecksums=1\r\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(GetProfileString(file, kSettingsSection, "PathDirA"), "/old/a\\b \"q\" x=y");
    EXPECT_EQ(GetProfileString(file, kSettingsSection, "PathDirB"), " /leading space");
    EXPECT_EQ(GetProfileString(file, kSettingsSection, "Other"), "\"unclosed");
    EXPECT_EQ(GetProfileString(file, kSettingsSection, "FullChecksums"), "1");
    ASSERT_TRUE(WriteProfileString(file, kSettingsSection, "WindowX", "10"));
  }
}

}  // namespace
}  // namespace varnotel
