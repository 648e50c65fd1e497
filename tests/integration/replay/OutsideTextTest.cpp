// Paths and other outside text on their way into JSON: a launch file gives its launch the very
// bytes of each path, whatever they are; the outputs show a name that is not UTF-8 with its
// stray bytes written out, and stay UTF-8.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OutsideText.h"

namespace replay = quorvel::replay;
using nlohmann::json;

// Named: the test files of this folder may be built as one translation unit.
namespace outside_text {

TEST(OutsideTextTest, ALaunchFileGivesBackTheBytesAndTheOutputsShowThemAsUtf8) {
    struct Case {
        const char* name;
        std::string text;
        bool keptAsText;    // written as the JSON string itself
        std::string shown;  // as report.json and the summary show it
    };
    const Case cases[] = {
        {"plain", "/tmp/track.csv", true, "/tmp/track.csv"},
        {"UTF-8 beyond ASCII, a backslash", "/home/zo\xc3\xab/a\\b.gpx", true,
         "/home/zo\xc3\xab/a\\b.gpx"},
        {"a Latin-1 byte", "/data/caf\xe9/track.csv", false, "/data/caf\\xe9/track.csv"},
        {"a cut UTF-8 character, a backslash", "a\xc3\\b\xff", false, "a\\xc3\\\\b\\xff"},
        {"an encoded surrogate", "x\xed\xa0\x80y", false, "x\\xed\\xa0\\x80y"},
        {"empty", "", true, ""},
        // Control characters never reach a terminal or the map's XML as they are.
        {"an escape sequence, a bell, a backslash", "t\x1b]0;x\x07\x1b[2J\\.gpx", true,
         "t\\x1b]0;x\\x07\\x1b[2J\\\\.gpx"},
        {"a NUL, a tab, a line feed, a delete", std::string("a\0b\tc\nd\x7f", 8), true,
         "a\\x00b\\x09c\\x0ad\\x7f"},
        {"a control character of two bytes, then a Latin-1 byte",
         "a\xc2\x9b"
         "2J\xe9",
         false, "a\\xc2\\x9b2J\\xe9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json written = replay::exactTextJson(c.text);
        EXPECT_EQ(written.is_string(), c.keptAsText) << written.dump();
        // The launch file is JSON text: it must be written and read back whole.
        const std::string fileText = json{{"trackFile", written}}.dump();
        const json read = json::parse(fileText);
        EXPECT_EQ(replay::exactTextFrom(read["trackFile"]), c.text);
        EXPECT_EQ(replay::shownText(c.text), c.shown);
        EXPECT_NO_THROW(json(replay::shownText(c.text)).dump());
    }
    EXPECT_EQ(replay::optionalExactTextFrom(replay::exactTextJson(std::optional<std::string>())),
              std::nullopt);
    EXPECT_EQ(
        replay::optionalExactTextFrom(replay::exactTextJson(std::optional<std::string>("\xe9"))),
        std::optional<std::string>("\xe9"));
    // A damaged launch file is refused as such (the launch names its file), never misread.
    for (const json& bad :
         {json{{"bytes", "6"}}, json{{"bytes", "zz"}}, json{{"text", "a"}}, json(7)}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(replay::exactTextFrom(bad), json::exception);
    }
}

}  // namespace outside_text
