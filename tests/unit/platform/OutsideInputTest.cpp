// Readers of outside input refuse what they cannot hold with a clear error, and never end the
// process: the inputs are those of the fuzzing findings (fuzz/corpus/*/regression-*).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/runtime/JsonLimits.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Scenario.h"
#include "platform/simulator/Track.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::platform;

namespace {

// Fixture with no members of its own; each test gets the set-up and tear-down of
// test::PlatformTest.
class OutsideInputTest : public test::PlatformTest {};

// Wraps body in an XML property list whose root is a dict, so each case only supplies one key and
// its value element.
std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

// A binary property list of one dictionary {key: value} from the raw objects.
std::string binaryPlist(const std::string& key, const std::string& value) {
    // Builds the file in order: the "bplist00" header, the three objects back to back (a fixed
    // three-byte object, then key, then value), a table of their offsets, and the trailer.
    std::string body = "bplist00";
    std::vector<std::size_t> offsets;
    for (const std::string& object : {std::string("\xd1\x01\x02", 3), key, value}) {
        offsets.push_back(body.size());
        body += object;
    }
    // The offset table starts where the objects end, and the trailer's last field points here.
    // Example: key "\x51k" and value "\x52ok" give offsets 8, 11 and 13 and a table at 16.
    const std::size_t table = body.size();
    for (auto offset : offsets) {
        // Each offset is written as a single byte, matching the one-byte offset size the trailer
        // declares, so the objects must end before byte 256; every case here is a few bytes long.
        body += static_cast<char>(offset);
    }
    // The trailer follows the binary property list layout: six unused bytes, then an offset size
    // and a reference size of one byte each, then three 64-bit big-endian numbers: the object
    // count 3, the top object 0, and the offset table's position.
    std::string trailer(6, '\0');
    trailer += '\x01';
    trailer += '\x01';
    for (std::uint64_t v : {std::uint64_t{3}, std::uint64_t{0}, std::uint64_t{table}}) {
        // Writes the highest byte first, so a table at 16 becomes seven zero bytes followed by 16.
        for (int shift = 56; shift >= 0; shift -= 8) {
            trailer += static_cast<char>((v >> shift) & 0xff);
        }
    }
    return body + trailer;
}

TEST_F(OutsideInputTest, PropertyListsWithUnreadableValuesAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: read
    };
    // An empty error marks input that must be read. Refusals are paired with values that must
    // still pass, such as the smallest 64-bit integer next to one beyond 64 bits, and a plain
    // binary text next to a key holding a NUL.
    const std::vector<Case> cases = {
        {"a plain version", xmlPlist("<key>v</key><string>1.2</string>"), ""},
        {"invalid UTF-8", xmlPlist("<key>v</key><string>1.2\xff</string>"),
         "a text is not valid UTF-8"},
        {"a NUL reference", xmlPlist("<key>v</key><string>a&#0;b</string>"),
         "a text holds a NUL character"},
        {"an integer beyond 64 bits",
         xmlPlist("<key>n</key><integer>99999999999999999999</integer>"),
         "an integer is out of the 64-bit range"},
        {"the smallest integer", xmlPlist("<key>n</key><integer>-9223372036854775808</integer>"),
         ""},
        {"a date in 2100", xmlPlist("<key>d</key><date>2100-01-01T00:00:00Z</date>"),
         "a date is outside 1933-2068"},
        {"a binary key holding a NUL", binaryPlist(std::string("\x53k\0x", 4), "\x51v"),
         "a text holds a NUL character"},
        {"a binary 128-bit integer",
         binaryPlist("\x51n", std::string("\x14\0\0\0\0\0\0\0\x01", 9) + std::string(8, '\0')),
         "an integer is out of the 64-bit range"},
        {"a binary text", binaryPlist("\x51k", "\x52ok"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so an accepted case must leave it empty: the parser may not
        // write an error on success.
        std::string error;
        auto value = parsePropertyList(c.bytes, &error);
        // On a mismatch, the message shows the error the parser gave.
        EXPECT_EQ(value.has_value(), c.error.empty()) << error;
        EXPECT_EQ(error, c.error);
    }
}

// Scenario::parse must fail on each text and say where. The error must contain the quoted path of
// the field, or "not JSON" for 1e400, which is beyond a double, or "ends before" when until comes
// before at.
TEST_F(OutsideInputTest, ScenariosOutOfRangeEndInAClearError) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"events":[{"at":".","appState":"background"}]})", "\"events[0].at\""},
        {R"({"events":[{"at":")" + std::string(400, '9') + R"(","appState":"background"}]})",
         "\"events[0].at\""},
        {R"({"events":[{"at":1e300,"appState":"background"}]})", "\"events[0].at\""},
        {R"({"seed":1e400})", "not JSON"},
        {R"({"prompts":{"location":99}})", "\"prompts.location\""},
        {R"({"events":[{"at":100,"until":50,"environment":"urban"}]})", "ends before"},
        {R"({"settings":{"cellTimeToFix":1e300}})", "\"settings.cellTimeToFix\""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        std::string error;
        EXPECT_FALSE(Scenario::parse(text, &error, ""));
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
    std::string error;
    // An at given as hours, minutes and seconds with a fraction is accepted, so a text value of at
    // is not refused as such.
    EXPECT_TRUE(
        Scenario::parse(R"({"events":[{"at":"1:00:00.5","appState":"background"}]})", &error, ""))
        << error;
}

TEST_F(OutsideInputTest, SavedDeviceStatesOutOfRangeAreRefusedAndChangeNothing) {
    // The shared simulator's state is the baseline; every case edits a copy of it, never the
    // simulator.
    auto& simulator = DeviceSimulator::shared();
    const nlohmann::json saved = simulator.deviceState();
    ASSERT_TRUE(saved.is_object());
    struct Case {
        const char* pointer;
        nlohmann::json value;
    };
    const Case cases[] = {
        {"/device/batteryLevel", 7.0},
        {"/device/batteryLevel", -0.5},
        {"/device/batteryLevel", 1e308},
        {"/authorization", 99},
        {"/authorization", 2.5},
        {"/motionAuthorization", -4},
        {"/device/batteryState", 17},
        {"/time", 9.2e18},
        {"/time", -9.2e18},
        {"/startTime", 1e300},
        {"/regionVersion", -3},
        {"/lastLocation", nlohmann::json{{"latitude", 95.0}}},
        {"/format", 1e24},
        {"/seed", 1e30},
        {"/seed", 2.5},
        {"/format", "1"},
    };
    // Each case sets one field, named by a JSON pointer, to a value out of range or of the wrong
    // type. Examples are a battery level of 7.0 or -0.5, an authorization of 2.5, or a format
    // given as the text "1".
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pointer) + " = " + c.value.dump());
        nlohmann::json state = saved;
        // Assigning through a json_pointer replaces the value at that path in the copy, adding the
        // path if it is missing.
        state[nlohmann::json::json_pointer(c.pointer)] = c.value;
        std::string error;
        EXPECT_FALSE(simulator.restoreDeviceState(state, &error));
        EXPECT_FALSE(error.empty());
        // Refusal is all or nothing: no part of the refused state may have been applied.
        EXPECT_TRUE(simulator.deviceState() == saved) << "a refused state changes nothing";
    }
    std::string error;
    // The unedited snapshot restores, so each refusal above comes from the edited value alone.
    EXPECT_TRUE(simulator.restoreDeviceState(saved, &error)) << error;
}

TEST_F(OutsideInputTest, TracksKeepOnlyValuesTheyCanHold) {
    // Every CSV has this header, one row under test and this second row, so only the first point
    // differs between cases.
    const std::string header = "time,lat,lon,accuracy,speed,course,altitude\n";
    const std::string second = "2026-03-02T09:01:00Z,45.47,9.20,5,1,90,120\n";
    std::string error;
    // Negative speed and course mean "unknown".
    auto track =
        parseTrackCsv(header + "2026-03-02T09:00:00Z,45.46,9.19,5,-1,-1,120\n" + second, &error);
    ASSERT_TRUE(track) << error;
    EXPECT_FALSE(track->points()[0].speed);
    EXPECT_FALSE(track->points()[0].course);
    // Each tail replaces accuracy, speed, course and altitude: a course of 720, an accuracy of -5,
    // or a speed or altitude of 1e308.
    for (const char* bad : {"5,1,720,120", "-5,1,90,120", "5,1e308,90,120", "5,1,90,1e308"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseTrackCsv(
            header + "2026-03-02T09:00:00Z,45.46,9.19," + bad + "\n" + second, &error));
        EXPECT_NE(error.find("out of range"), std::string::npos) << error;
    }
    const std::string point = R"(<trkpt lat="1" lon="1"><time>2026-03-02T09:00:00Z</time></trkpt>)";
    // A second root after the closing gpx element is refused, not ignored.
    EXPECT_FALSE(parseGpx("<gpx><trk><trkseg>" + point + "</trkseg></trk></gpx><gpx/>", &error));
    EXPECT_NE(error.find("after the end of the GPX root"), std::string::npos) << error;
    // A track point opened inside another one is refused with its own error.
    EXPECT_FALSE(parseGpx(
        R"(<gpx><trk><trkseg><trkpt lat="2" lon="2">)" + point + "</trkpt></trkseg></trk></gpx>",
        &error));
    EXPECT_NE(error.find("track point inside a track point"), std::string::npos) << error;
}

TEST_F(OutsideInputTest, JsonAndArchivedValuesBeyondTheLimitsAreRefused) {
    std::string error;
    // 1e400 is beyond a double, and the reader refuses it with an error saying it cannot keep the
    // value.
    EXPECT_FALSE(parseJsonText(R"({"expires_in":1e400})", true, &error));
    EXPECT_NE(error.find("cannot keep"), std::string::npos) << error;
    // 20000 nested arrays go far past the 512-level limit, and reading must end in an error
    // instead of ending the process.
    EXPECT_FALSE(parseJsonText(std::string(20000, '[') + std::string(20000, ']'), true, &error));
    EXPECT_NE(error.find("deeper than 512"), std::string::npos) << error;
    // The second argument decides whether a bare top-level number is accepted: with true, "7" is
    // read; with false, it is refused.
    EXPECT_TRUE(parseJsonText("7", true, &error));
    EXPECT_FALSE(parseJsonText("7", false, &error));

    // A nine-byte input that the reader must refuse, with an error that mentions what its header
    // announces.
    EXPECT_FALSE(readCbor({0x9b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, &error));
    EXPECT_NE(error.find("announces"), std::string::npos) << error;
    // 100000 copies of one byte followed by 0x01; the reader must report nesting deeper than 512.
    std::vector<std::uint8_t> deep(100000, 0x81);
    deep.push_back(0x01);
    EXPECT_FALSE(readCbor(deep, &error));
    EXPECT_NE(error.find("deeper than 512"), std::string::npos) << error;
    // A value written by nlohmann's own CBOR writer reads back equal, so the limits leave ordinary
    // input alone.
    EXPECT_EQ(readCbor(nlohmann::json::to_cbor(nlohmann::json{{"a", {1, 2}}}), &error),
              (nlohmann::json{{"a", {1, 2}}}));
}

}  // namespace
