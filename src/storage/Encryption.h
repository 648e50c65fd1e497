#pragma once
// The credential scrambler: a repeating-key XOR over the UTF-8 bytes of a text. The scrambled
// bytes are as many as the text's bytes, with no header; they live in the store's Data family.
// An older form kept the scrambled bytes as a text in the String family; it is still read.
//
// This keeps stored values from lying in the store as plain text; it is not encryption. The key
// is a setting whose default is DEFAULT_ENCRYPTION_KEY; data scrambled under one key reads back
// only under the same key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Utf8.h"

namespace quorvel {

class Encryption {
public:
    using Bytes = std::vector<std::uint8_t>;

    /// The default key: 15 ASCII characters.
    static inline const std::string DEFAULT_ENCRYPTION_KEY = "QuorvelScramble";
    /// Sets the key used by scramblers created from now on (the empty text restores the default).
    static void setEncryptionKeySetting(const std::string& key);
    static std::string encryptionKeySetting();

    Encryption();
    virtual ~Encryption() = default;

    /// The key bytes: the UTF-8 bytes of ENCRYPTION_KEY.
    const Bytes& cipher() const { return cipher_; }
    /// The key, fixed at construction.
    const std::string ENCRYPTION_KEY;

    /// The text's UTF-8 bytes XORed with the key (the empty text gives no bytes).
    virtual Bytes encryptToData(const std::string& text) const;
    /// The older stored form: a text whose bytes are the scrambled bytes. Absent when the result
    /// is not UTF-8.
    virtual std::optional<std::string> decryptFromString(
        const std::optional<std::string>& text) const;
    /// Scrambled bytes back to the text; absent when the result is not UTF-8.
    virtual std::optional<std::string> decryptFromData(const std::optional<Bytes>& data) const;
    /// Stores the scrambled value under `encryptedKeySpace` (Data family). The plain key is not
    /// used: its older text form is neither written nor removed.
    virtual void setEncriptedValue(const std::string& value, const std::string& defaultKeySpace,
                                   const std::string& encryptedKeySpace);
    /// The scrambled value under `encryptedKeySpace`, or else the older text form under
    /// `defaultKeySpace` ("returning from plain text" is logged on the behaviour channel).
    virtual std::optional<std::string> getDecriptedValue(const std::string& defaultKeySpace,
                                                         const std::string& encryptedKeySpace);

private:
    Bytes scramble(const std::uint8_t* bytes, std::size_t size) const;
    Bytes cipher_;
};

using platform::isValidUtf8;

}  // namespace quorvel
