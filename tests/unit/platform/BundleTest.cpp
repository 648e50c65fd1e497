/*
 * Checks the bundle layer against real files. Each test writes an Info.plist, .strings tables or
 * resource folders into a fresh folder that SetUp makes the main bundle's path. It then reads them
 * back through Bundle's accessors and the free parsers parsePropertyList, writePropertyListBinary,
 * writePropertyListXml and parseStringsFile. Property lists are checked in XML, byte-order-marked,
 * binary and rewritten form, so every value kind must survive each form, and damaged bytes must
 * give nullopt or an error rather than a crash. consoleLinesContaining counts log output to show
 * that each problem is logged once per path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::consoleLinesContaining;
using quorvel::test::consoleLinesEqualTo;
using quorvel::test::PlatformTest;

namespace {

// Gives every test an empty Host.app folder under documents() and points the object Bundle::main()
// returns at it, so a test only has to call write() to stage bundle files.
class BundleTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        folder_ = documents() + "/Host.app";
        ASSERT_TRUE(Files::createDirectories(folder_));
        Bundle::main().setPath(folder_);
    }
    // Writes contents to a path relative to the bundle folder, making intermediate folders first;
    // for "it.lproj/InfoPlist.strings" it creates folder_/it.lproj, then the file.
    void write(const std::string& relative, const std::string& contents) {
        std::string path = folder_ + "/" + relative;
        // rfind('/') always finds at least the slash added after folder_, so for a top-level name
        // such as "Info.plist" this just creates folder_ again; its result is not checked, so a
        // failure shows only at the writeWhole assertion.
        Files::createDirectories(path.substr(0, path.rfind('/')));
        ASSERT_TRUE(Files::writeWhole(path, contents));
    }
    std::string folder_;
};

// One key per value kind the reader must keep apart: true and false, integers including a negative
// one, a real with an integral value, a string that reads like a boolean, entity escapes, a date,
// base64 data, an array and a nested dictionary. Other tests cut this text into pieces, so its
// length matters to them.
const char* kInfoPlistXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>CFBundleIdentifier</key><string>com.example.host</string>
    <key>CFBundleShortVersionString</key><string>2.3.1</string>
    <key>CFBundleVersion</key><string>57</string>
    <key>Flag</key><true/>
    <key>Off</key><false/>
    <key>One</key><integer>1</integer>
    <key>Negative</key><integer>-42</integer>
    <key>RealOne</key><real>1.0</real>
    <key>Ratio</key><real>0.125</real>
    <key>YesText</key><string>YES</string>
    <key>Escaped</key><string>a &amp; b &lt;c&gt;</string>
    <key>When</key><date>2026-03-02T09:00:00Z</date>
    <key>Blob</key><data>AAEC/w==</data>
    <key>UIBackgroundModes</key><array><string>location</string><string>fetch</string></array>
    <key>Nested</key><dict><key>Inner</key><integer>7</integer></dict>
</dict>
</plist>
)";

// Encodes UTF-8 text as UTF-16 with a byte-order mark.
std::string toUtf16(const std::string& utf8, bool bigEndian) {
    // Decodes the UTF-8 into code points first, then writes each one as one or two 16-bit units
    // after the mark.
    std::u32string cps;
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the count of continuation bytes: below 0x80 none, below 0xE0 one,
        // below 0xF0 two, otherwise three; continuation bytes are neither checked nor bounded, so
        // the input must be well-formed UTF-8.
        int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        // Keeps the payload bits of a multi-byte lead: 0x3F >> 1 = 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. For "é" (C3 A9): 0xC3 & 0x1F = 0x03, then (0x03 << 6) | (0xA9 &
        // 0x3F) = 0xE9.
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        cps.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    // FE FF marks big-endian and FF FE little-endian; put() then writes every unit in the same
    // byte order.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    auto put = [&](unsigned u) {
        char hi = static_cast<char>(u >> 8);
        char lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    };
    for (char32_t cp : cps) {
        // Code points past the 16-bit range become a surrogate pair: for U+1F600, 0x1F600 -
        // 0x10000 = 0xF600, high = 0xD800 + (0xF600 >> 10) = 0xD83D, low = 0xDC00 + (0xF600 &
        // 0x3FF) = 0xDE00.
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

}  // namespace

// The XML is parsed once to build the binary and rewritten-XML forms. Each form is then written as
// Info.plist and read back through Bundle::main(), so every form must give the same kinds and
// values. This depends on infoDictionary() reading the file again on each call.
TEST_F(BundleTest, InfoPlistValuesKeepTheirKindsInXmlAndBinaryForm) {
    auto xml = parsePropertyList(kInfoPlistXml);
    ASSERT_TRUE(xml.has_value());
    struct Form {
        const char* name;
        std::string bytes;
    };
    const std::vector<Form> forms = {
        {"xml", kInfoPlistXml},
        {"xml with byte-order mark", std::string("\xEF\xBB\xBF") + kInfoPlistXml},
        {"binary", writePropertyListBinary(*xml)},
        {"xml written back", writePropertyListXml(*xml)},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        write("Info.plist", form.bytes);
        auto info = Bundle::main().infoDictionary();
        ASSERT_TRUE(info.has_value());
        const auto& d = *info;
        EXPECT_EQ(d.at("Flag").asBoolean(), true);
        EXPECT_EQ(d.at("Off").asBoolean(), false);
        // An <integer>1</integer> stays an integer: it is not a boolean, and asBoolean() gives
        // nullopt rather than coercing 1 to true.
        EXPECT_TRUE(d.at("One").isInteger());
        EXPECT_FALSE(d.at("One").isBoolean());
        EXPECT_EQ(d.at("One").asInteger(), 1);
        EXPECT_EQ(d.at("One").asBoolean(), std::nullopt);
        EXPECT_EQ(d.at("Negative").asInteger(), -42);
        // An integral real does not convert to an integer, while asNumber() accepts both integers
        // and reals as a double.
        EXPECT_TRUE(d.at("RealOne").isReal());
        EXPECT_EQ(d.at("RealOne").asInteger(), std::nullopt);
        EXPECT_EQ(d.at("RealOne").asNumber(), 1.0);
        EXPECT_EQ(d.at("One").asNumber(), 1.0);
        EXPECT_EQ(d.at("Ratio").asReal(), 0.125);
        EXPECT_TRUE(d.at("YesText").isString());
        // The string "YES" is not read as a boolean; only <true/> and <false/> are.
        EXPECT_EQ(d.at("YesText").asBoolean(), std::nullopt);
        EXPECT_EQ(d.at("YesText").asString(), "YES");
        EXPECT_EQ(d.at("Escaped").asString(), "a & b <c>");
        EXPECT_EQ(d.at("When").asDate(), Clock::fromUtc(2026, 3, 2, 9, 0, 0));
        ASSERT_NE(d.at("Blob").asData(), nullptr);
        EXPECT_EQ(*d.at("Blob").asData(), (PlistValue::Data{0x00, 0x01, 0x02, 0xFF}));
        ASSERT_NE(d.at("UIBackgroundModes").asArray(), nullptr);
        EXPECT_EQ(*d.at("UIBackgroundModes").asArray(),
                  (PlistValue::Array{PlistValue("location"), PlistValue("fetch")}));
        ASSERT_NE(d.at("Nested").asDictionary(), nullptr);
        EXPECT_EQ(d.at("Nested").asDictionary()->at("Inner").asInteger(), 7);
        EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.host");
        EXPECT_EQ(Bundle::main().shortVersion(), "2.3.1");
        EXPECT_EQ(Bundle::main().buildVersion(), "57");
        EXPECT_EQ(Bundle::main().executableName(), std::nullopt);
        // A key the list does not hold reads as nullopt rather than failing.
        EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("Missing"), std::nullopt);
    }
}

// Before any Info.plist exists, the bundle reports nothing and the missing path is logged once,
// even though two accessors each read it. Five kinds of broken bytes are then written in turn, one
// of them a top-level array. Each reads as absent, and the "does not parse" line appears only once
// for the path across all five.
TEST_F(BundleTest, MissingOrGarbledInfoPlistMeansEveryKeyMissingAndIsLoggedOncePerPath) {
    EXPECT_EQ(Bundle::main().infoDictionary(), std::nullopt);
    EXPECT_EQ(Bundle::main().bundleIdentifier(), std::nullopt);
    EXPECT_EQ(consoleLinesContaining("no Info.plist at " + folder_ + "/Info.plist"), 1u);

    // A one-key binary list, halved below to give truncated binary input.
    std::string binary = writePropertyListBinary(PlistValue(PlistValue::Dictionary{{"A", 1}}));
    const std::vector<std::pair<const char*, std::string>> garbled = {
        {"text", "this is not a property list"},
        {"truncated xml", std::string(kInfoPlistXml).substr(0, 300)},
        {"truncated binary", binary.substr(0, binary.size() / 2)},
        {"top-level array", "<plist version=\"1.0\"><array><string>a</string></array></plist>"},
        {"empty", ""},
    };
    for (const auto& [name, bytes] : garbled) {
        SCOPED_TRACE(name);
        write("Info.plist", bytes);
        EXPECT_EQ(Bundle::main().infoDictionary(), std::nullopt);
        EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("A"), std::nullopt);
    }
    EXPECT_EQ(consoleLinesContaining("Info.plist at " + folder_ + "/Info.plist does not parse"),
              1u);

    // Read afresh on every call: a repaired file is seen at once.
    write("Info.plist", kInfoPlistXml);
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.host");
}

// infoProblem() tells a file that exists but cannot be read apart from one that is absent. A
// folder placed at the Info.plist path reads as no dictionary, and the problem text carries
// strerror(EISDIR). Two rounds of calls show the problem is reported on each call but logged once.
// The single "no Info.plist" line comes from the first call, made while nothing was at the path.
TEST_F(BundleTest, AnInfoPlistThatCannotBeReadIsNamedSoNotMissing) {
    const std::string file = folder_ + "/Info.plist";
    EXPECT_EQ(Bundle::main().infoProblem(), std::nullopt) << "a missing file is no problem of it";
    // A folder in its place: it is there, but no read gets its bytes.
    ASSERT_TRUE(Files::createDirectories(file));
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(Bundle::main().infoDictionary(), std::nullopt);
        EXPECT_EQ(Bundle::main().objectForInfoDictionaryKey("A"), std::nullopt);
        EXPECT_EQ(Bundle::main().infoProblem(),
                  "cannot be read: " + std::string(std::strerror(EISDIR)));
    }
    EXPECT_EQ(consoleLinesEqualTo("Bundle: Info.plist at " + file +
                                  " cannot be read: " + std::strerror(EISDIR)),
              1u);
    EXPECT_EQ(consoleLinesContaining("no Info.plist at " + file), 1u) << "only while missing";

    // A file that does not parse names what is wrong; one that reads has no problem.
    std::filesystem::remove(file);
    write("Info.plist", "not a property list");
    const auto problem = Bundle::main().infoProblem();
    ASSERT_TRUE(problem.has_value());
    // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with "does
    // not parse: ".
    EXPECT_EQ(problem->rfind("does not parse: ", 0), 0u) << *problem;
    write("Info.plist", kInfoPlistXml);
    EXPECT_EQ(Bundle::main().infoProblem(), std::nullopt);
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.host");
}

// Truncates both the XML and the binary form at every seventh byte offset, and flips one byte (xor
// 0x5A) at that offset, parsing each result. The test passes as long as no parse crashes and every
// failed parse fills in the error text. Cut 0 gives empty input, so that case is covered too.
TEST_F(BundleTest, DamagedPropertyListBytesNeverCrashTheReader) {
    auto xml = parsePropertyList(kInfoPlistXml);
    ASSERT_TRUE(xml.has_value());
    for (const std::string& whole : {std::string(kInfoPlistXml), writePropertyListBinary(*xml)}) {
        for (std::size_t cut = 0; cut < whole.size(); cut += 7) {
            std::string damaged = whole.substr(0, cut);
            std::string error;
            auto parsed = parsePropertyList(damaged, &error);
            if (!parsed) {
                EXPECT_FALSE(error.empty());
            }
            std::string flipped = whole;
            // cut is always below whole.size(), so the flipped byte is in range; that parse may
            // succeed or fail, it only has to return.
            flipped[cut] = static_cast<char>(flipped[cut] ^ 0x5A);
            (void)parsePropertyList(flipped, &error);
        }
    }
}

// One text covers block and line comments, every escape form, raw UTF-8, bare keys and values, a
// key-only entry, an entry spread over lines, a repeated key, and comment markers inside quotes.
// It is parsed in four encodings, which must all give the same map.
TEST_F(BundleTest, StringsFileWithCommentsEscapesAndBareWordsParses) {
    const std::string text =
        "/* A block comment\n   over two lines */\n"
        "// a line comment\n"
        "\"plain\" = \"Plain text\";\n"
        "\"escapes\" = \"quote \\\" backslash \\\\ newline \\n tab \\t return \\r\";\n"
        "\"unicode\" = \"caf\\U00e9 \\u00E8 \\UD83D\\UDE00\";\n"
        "\"utf8\" = \"città 🙂\"; // trailing comment\n"
        "bare_key = \"from a bare key\";\n"
        "\"bareValue\" = value.1;\n"
        "\"alone\";\n"
        "\"multi\"\n  =\n  \"spans\nlines\" ;\n"
        "\"plain\" = \"Later entries win\";\n"
        "\"with /* not a comment */ inside\" = \"// nor this\";\n";
    // "plain" keeps its later value, "alone" maps to its own key, and the \U escapes, including
    // the D83D/DE00 pair, come out as UTF-8 bytes.
    const std::map<std::string, std::string> expected = {
        {"plain", "Later entries win"},
        {"escapes", "quote \" backslash \\ newline \n tab \t return \r"},
        {"unicode", "caf\xC3\xA9 \xC3\xA8 \xF0\x9F\x98\x80"},
        {"utf8", "città 🙂"},
        {"bare_key", "from a bare key"},
        {"bareValue", "value.1"},
        {"alone", "alone"},
        {"multi", "spans\nlines"},
        {"with /* not a comment */ inside", "// nor this"},
    };
    const std::vector<std::pair<const char*, std::string>> encodings = {
        {"utf-8", text},
        {"utf-8 with byte-order mark", "\xEF\xBB\xBF" + text},
        {"utf-16 little-endian", toUtf16(text, false)},
        {"utf-16 big-endian", toUtf16(text, true)},
    };
    for (const auto& [name, bytes] : encodings) {
        SCOPED_TRACE(name);
        StringsTable table = parseStringsFile(bytes);
        EXPECT_EQ(table.error, std::nullopt);
        EXPECT_EQ(table.entries, expected);
    }
    // Empty input and input holding only a comment both parse with no entries and no error.
    EXPECT_TRUE(parseStringsFile("").entries.empty());
    EXPECT_EQ(parseStringsFile("  /* only a comment */ \n").error, std::nullopt);
}

// Each case is broken on a known line and must give an empty table, not the entries parsed before
// the break, plus an error that begins with that line number.
TEST_F(BundleTest, BrokenStringsFileYieldsAnEmptyTableAndAnErrorNamingTheLine) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string errorStart;
    };
    const std::vector<Case> cases = {
        {"missing semicolon", "\"a\" = \"1\";\n\"b\" = \"2\"\n\"c\" = \"3\";\n", "line 3:"},
        {"unterminated string", "\"a\" = \"1\";\n\"b\" = \"never closed;\n\n", "line 2:"},
        {"unterminated comment", "\"a\" = \"1\";\n\n/* open\n\"b\" = \"2\";\n", "line 3:"},
        {"missing value", "\"a\" = \"1\";\n\"b\" = ;\n", "line 2:"},
        {"stray character", "\"a\" = \"1\";\n# not a comment\n", "line 2:"},
        {"invalid UTF-8", "\"a\" = \"1\";\n\"b\" = \"\xC3\x28\";\n", "line 2:"},
        {"escape without digits", "\"a\" = \"1\";\n\"b\" = \"\\Uzz\";\n", "line 2:"},
        {"unpaired surrogate escape", "\"a\" = \"\\UD83D\";\n", "line 1:"},
        {"unpaired UTF-16 surrogate",
         toUtf16("\"a\" = \"1\";\n", false) + std::string("\x3D\xD8", 2), "line 2:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringsTable table = parseStringsFile(c.bytes);
        EXPECT_TRUE(table.entries.empty());
        ASSERT_TRUE(table.error.has_value());
        EXPECT_EQ(table.error->rfind(c.errorStart, 0), 0u) << *table.error;
    }
    // A little-endian mark followed by a single byte leaves half a 16-bit unit, which must be an
    // error.
    StringsTable odd = parseStringsFile(std::string("\xFF\xFE\x41", 3));
    EXPECT_TRUE(odd.entries.empty());
    EXPECT_TRUE(odd.error.has_value());
}

// Lookup order, traced: "greeting" comes from it.lproj because "it-IT" is preferred first,
// "farewell" falls through to en.lproj, "base" reaches Base.lproj, and "root" reaches the table at
// the bundle root. fr.lproj is skipped because fr is not preferred.
TEST_F(BundleTest, LocalizedStringsFollowPreferredLanguagesThenBaseThenTheBundleFolder) {
    Bundle::setPreferredLanguages({"it-IT", "en"});
    write("it.lproj/InfoPlist.strings", "\"greeting\" = \"Ciao\";\n");
    write("en.lproj/InfoPlist.strings", "\"greeting\" = \"Hello\";\n\"farewell\" = \"Bye\";\n");
    write("Base.lproj/InfoPlist.strings", "\"base\" = \"From Base\";\n");
    write("InfoPlist.strings", "\"root\" = \"From the folder\";\n\"greeting\" = \"Root hello\";\n");
    write("fr.lproj/InfoPlist.strings", "\"greeting\" = \"Bonjour\";\n");
    const auto& bundle = Bundle::main();
    EXPECT_EQ(bundle.localizedString("greeting", "Default", "InfoPlist"), "Ciao");
    EXPECT_EQ(bundle.localizedString("farewell", "Default", "InfoPlist"), "Bye");
    EXPECT_EQ(bundle.localizedString("base", "Default", "InfoPlist"), "From Base");
    EXPECT_EQ(bundle.localizedString("root", "Default", "InfoPlist"), "From the folder");
    // A missing key gives the default, or the key itself when the default is empty;
    // findLocalizedString reports the same miss as nullopt, and an unknown table name behaves like
    // a miss.
    EXPECT_EQ(bundle.localizedString("absent", "Default", "InfoPlist"), "Default");
    EXPECT_EQ(bundle.localizedString("absent", "", "InfoPlist"), "absent");
    EXPECT_EQ(bundle.findLocalizedString("absent", "InfoPlist"), std::nullopt);
    EXPECT_EQ(bundle.localizedString("greeting", "", "Other"), "greeting");

    // A table that does not parse counts as empty, is logged once, and the search goes on.
    write("it.lproj/InfoPlist.strings", "\"greeting\" = \"Ciao\"\n");
    // With it.lproj unparseable, the search moves on to en.lproj; the repeated call shows that the
    // parse failure is logged only once.
    EXPECT_EQ(bundle.localizedString("greeting", "Default", "InfoPlist"), "Hello");
    EXPECT_EQ(bundle.localizedString("greeting", "Default", "InfoPlist"), "Hello");
    EXPECT_EQ(consoleLinesContaining("it.lproj/InfoPlist.strings does not parse: line 2:"), 1u);

    // Preferred languages are set globally. With only fr preferred, fr.lproj wins, and "farewell",
    // held only in en.lproj, falls back to its key.
    Bundle::setPreferredLanguages({"fr"});
    EXPECT_EQ(bundle.localizedString("greeting", "", "InfoPlist"), "Bonjour");
    EXPECT_EQ(bundle.localizedString("farewell", "", "InfoPlist"), "farewell");
}

// With no path set, the framework bundle serves resources built into the library. Every regular
// file under QUORVEL_RESOURCES_DIR must come back byte for byte through contentsOfResource, also
// by localization when it sits in an .lproj folder, while pathForResource gives nullopt because no
// file backs it. Pointing the bundle at a copy with two files removed turns built-in lookup off
// and lists exactly those two, and useBuiltInResources brings them back.
TEST_F(BundleTest, TheFrameworkBundleReadsTheResourcesBuiltIntoTheLibrary) {
    Bundle& framework = Bundle::framework();
    EXPECT_TRUE(framework.usesBuiltInResources());
    EXPECT_EQ(framework.path(), "");
    EXPECT_TRUE(framework.missingBuiltInResources().empty());

    // Every file of the project's resources folder, byte for byte, found as a resource is found.
    const std::filesystem::path resources = QUORVEL_RESOURCES_DIR;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(resources)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const auto relative = entry.path().lexically_relative(resources);
        files.push_back(relative.string());
        SCOPED_TRACE(relative.string());
        const std::string name = relative.stem().string();
        // substr(1) drops the leading dot of the extension.
        const std::string ext = relative.extension().string().substr(1);
        const auto onDisk = Files::readWhole(entry.path().string());
        ASSERT_TRUE(onDisk);
        EXPECT_EQ(framework.contentsOfResource(name, ext), onDisk);
        const std::string folder = relative.parent_path().string();
        // size() > 6 excludes a folder named only ".lproj"; "en.lproj" gives the localization
        // "en".
        if (folder.size() > 6 && folder.ends_with(".lproj")) {
            EXPECT_EQ(framework.contentsOfResource(name, ext, folder.substr(0, folder.size() - 6)),
                      onDisk);
        }
        // A built-in resource has no path.
        EXPECT_EQ(framework.pathForResource(name, ext), std::nullopt);
    }
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(framework.contentsOfResource("Nothing", "here"), std::nullopt);
    EXPECT_EQ(framework.locationOf("Info.plist"), "the built-in Info.plist");

    // A folder that lacks some of them is told apart by name; the built-in ones come back.
    const std::string copy = documents() + "/Framework";
    std::filesystem::copy(resources, copy, std::filesystem::copy_options::recursive);
    Files::removeFile(copy + "/QvDataModel.momd");
    Files::removeFile(copy + "/en.lproj/Localizable.strings");
    framework.setPath(copy);
    EXPECT_FALSE(framework.usesBuiltInResources());
    EXPECT_EQ(framework.missingBuiltInResources(),
              (std::vector<std::string>{"QvDataModel.momd", "en.lproj/Localizable.strings"}));
    EXPECT_EQ(framework.contentsOfResource("QvDataModel", "momd"), std::nullopt);
    // Once setPath points at the copy, a resource present there resolves to its real file path.
    EXPECT_EQ(framework.pathForResource("Info", "plist"), copy + "/Info.plist");
    EXPECT_EQ(framework.locationOf("Info.plist"), copy + "/Info.plist");
    framework.useBuiltInResources();
    EXPECT_TRUE(framework.missingBuiltInResources().empty());
    EXPECT_TRUE(framework.contentsOfResource("QvDataModel", "momd").has_value());
}

TEST_F(BundleTest, ResourcesAndBundlesByIdentifier) {
    write("Model.momd/contents", "x");
    write("en.lproj/Localizable.strings", "\"k\" = \"v\";\n");
    EXPECT_EQ(Bundle::main().pathForResource("Model", "momd"), folder_ + "/Model.momd");
    EXPECT_EQ(Bundle::main().pathForResource("Localizable", "strings"),
              folder_ + "/en.lproj/Localizable.strings");
    EXPECT_EQ(Bundle::main().pathForResource("Localizable", "strings", "en"),
              folder_ + "/en.lproj/Localizable.strings");
    EXPECT_EQ(Bundle::main().pathForResource("Localizable", "strings", "it"), std::nullopt);
    EXPECT_EQ(Bundle::main().pathForResource("Nothing", "here"), std::nullopt);

    std::string frameworkFolder = documents() + "/Framework";
    Files::createDirectories(frameworkFolder);
    Files::writeWhole(frameworkFolder + "/Info.plist",
                      writePropertyListXml(
                          PlistValue::Dictionary{{"CFBundleIdentifier", "org.example.framework"}}));
    Bundle::framework().setPath(frameworkFolder);
    write("Info.plist", kInfoPlistXml);
    EXPECT_EQ(Bundle::withIdentifier("org.example.framework"), &Bundle::framework());
    EXPECT_EQ(Bundle::withIdentifier("com.example.host"), &Bundle::main());
    EXPECT_EQ(Bundle::withIdentifier("com.example.unknown"), nullptr);
    EXPECT_EQ(Bundle::withIdentifier(""), nullptr);
}

// The framework bundle's Info.plist must carry an identifier and both version keys, and that
// identifier must lead back to the framework bundle.
TEST_F(BundleTest, FrameworkBundleCarriesItsIdentifierAndVersionKeys) {
    const auto& framework = Bundle::framework();
    ASSERT_TRUE(framework.bundleIdentifier().has_value());
    EXPECT_EQ(Bundle::withIdentifier(*framework.bundleIdentifier()), &Bundle::framework());
    EXPECT_TRUE(framework.shortVersion().has_value());
    EXPECT_TRUE(framework.buildVersion().has_value());
}
