/*
 * Checks Encryption, which XORs a text's UTF-8 bytes with its cipher, repeated from the start once
 * the text outruns it. A result that is not UTF-8 reads back as absent. Secrets are stored as
 * scrambled bytes under one key. Reading falls back to an older string form under a plain key, and
 * each fallback logs a line ending "returning from plain text". The key comes from a static
 * setting read when an Encryption is made, and the UTF-8 validator is checked on its own.
 */
#include <gtest/gtest.h>

#include "base/Costants.h"
#include "platform/runtime/Console.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"

using namespace quorvel;
using Bytes = Encryption::Bytes;

namespace {

class EncryptionTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
    // Counts the console lines the plain-key fallback writes, one per fallback read.
    static std::size_t plainTextLines() {
        return test::consoleLinesEndingWith("] returning from plain text");
    }
};

}  // namespace

TEST_F(EncryptionTest, RepeatingKeyXorOverUtf8Bytes) {
    Encryption scrambler;
    ASSERT_EQ(scrambler.ENCRYPTION_KEY, Encryption::DEFAULT_ENCRYPTION_KEY);
    // The default cipher is 15 bytes long, and the wrap checks below rely on that length.
    ASSERT_EQ(scrambler.cipher().size(), 15u);
    const Bytes& key = scrambler.cipher();

    // Empty text maps to empty bytes and back, while absent input stays absent in both the byte
    // and the string form.
    EXPECT_TRUE(scrambler.encryptToData("").empty());
    EXPECT_EQ(scrambler.decryptFromData(Bytes{}), std::string());
    EXPECT_EQ(scrambler.decryptFromData(std::nullopt), std::nullopt);
    EXPECT_EQ(scrambler.decryptFromString(std::nullopt), std::nullopt);

    // The 16th byte is XORed with the key's first byte again.
    std::string sixteen(16, 'a');
    Bytes out = scrambler.encryptToData(sixteen);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out[15], 'a' ^ key[0]);
    EXPECT_EQ(out[14], 'a' ^ key[14]);
    // The key itself scrambles to zero bytes, and reads back.
    Bytes zeros = scrambler.encryptToData(scrambler.ENCRYPTION_KEY);
    EXPECT_EQ(zeros, Bytes(15, 0));

    // The 1000-byte text is far longer than the cipher, so the key repeats many times within one
    // round trip.
    for (const std::string& text :
         {std::string("client-secret-0123456789"), scrambler.ENCRYPTION_KEY,
          std::string("{\"label\":\"caf\xc3\xa9\"}"),
          std::string("\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x9a\x97 \xd8\xb9"),
          std::string(1000, '\x7f')}) {
        EXPECT_EQ(scrambler.decryptFromData(scrambler.encryptToData(text)), text);
    }
    // Bytes that do not unscramble to UTF-8 give absent.
    Bytes bad = scrambler.encryptToData("x");
    // This makes the first byte unscramble to 0xff, a byte that never appears in valid UTF-8.
    bad[0] = static_cast<std::uint8_t>(0xff ^ key[0]);
    EXPECT_EQ(scrambler.decryptFromData(bad), std::nullopt);

    // The older form: a text whose bytes are the scrambled bytes.
    Bytes ascii = scrambler.encryptToData("client-id");
    // The older form keeps the scrambled bytes as the characters of a string.
    EXPECT_EQ(scrambler.decryptFromString(std::string(ascii.begin(), ascii.end())),
              std::string("client-id"));
}

TEST_F(EncryptionTest, StoredValuesPreferTheScrambledKeyAndFallBackToThePlainOne) {
    auto& store = PersistentManager::shared();
    Encryption scrambler;
    const auto& plain = Costants::MODULE_CLIENT_SECRET;
    const auto& scrambled = Costants::MODULE_CLIENT_SECRET_ENCRIPTION;

    // Nothing stored: one "returning from plain text" line and absent.
    EXPECT_EQ(scrambler.getDecriptedValue(plain, scrambled), std::nullopt);
    // With nothing under either key, the fallback still runs and logs once before giving absent.
    EXPECT_EQ(plainTextLines(), 1u);

    // The older text form under the plain key.
    Bytes older = scrambler.encryptToData("older secret");
    store.storeString(plain, std::string(older.begin(), older.end()));
    EXPECT_EQ(scrambler.getDecriptedValue(plain, scrambled), std::string("older secret"));
    EXPECT_EQ(plainTextLines(), 2u);

    // The scrambled bytes win; the plain key is neither read nor written.
    platform::Console::clearCaptured();
    scrambler.setEncriptedValue(
        "s\xc3\xa9"
        "cret",
        plain, scrambled);
    EXPECT_EQ(scrambler.getDecriptedValue(plain, scrambled), std::string("s\xc3\xa9"
                                                                         "cret"));
    EXPECT_EQ(plainTextLines(), 0u);
    EXPECT_EQ(store.readData(scrambled), scrambler.encryptToData("s\xc3\xa9"
                                                                 "cret"));
    // Setting a value writes only the scrambled key, so the older text stays under the plain key.
    EXPECT_EQ(store.readString(plain), std::string(older.begin(), older.end()));
    // The stored form holds no plain text.
    auto raw = store.readData(scrambled);
    EXPECT_EQ(std::string(raw->begin(), raw->end()).find("cret"), std::string::npos);
}

// Instances made after the setting changes take the new key, and an empty setting brings back the
// default. The two keys scramble the same text differently.
TEST_F(EncryptionTest, TheKeyIsASetting) {
    Encryption::setEncryptionKeySetting("another-key-123");
    Encryption other;
    EXPECT_EQ(other.ENCRYPTION_KEY, "another-key-123");
    Encryption::setEncryptionKeySetting("");
    Encryption standard;
    EXPECT_EQ(standard.ENCRYPTION_KEY, Encryption::DEFAULT_ENCRYPTION_KEY);
    Bytes data = other.encryptToData("abc");
    EXPECT_EQ(other.decryptFromData(data), std::string("abc"));
    EXPECT_NE(standard.encryptToData("abc"), data);
}

// The accepted texts include the empty one. Each refused text breaks UTF-8 with a stray, cut-off
// or forbidden byte sequence.
TEST(Utf8Test, ValidatorRefusesMalformedSequences) {
    for (const char* good :
         {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x9a\x97", "\xf4\x8f\xbf\xbf"}) {
        EXPECT_TRUE(isValidUtf8(good)) << good;
    }
    for (const char* bad : {"\x80", "\xc0\xaf", "\xc3", "\xe0\x80\xaf", "\xed\xa0\x80",
                            "\xf4\x90\x80\x80", "\xff", "a\xe2\x82"}) {
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
    }
}
