/*
 * Keeps one process-wide key setting behind a mutex, which a full process reset puts back to the
 * default. Each Encryption copies the key once when it is built and uses it for its whole life.
 * Because XOR with the same key undoes itself, one scramble routine both writes and reads values.
 * New values go to the store's Data family, and reads fall back to the older String form only when
 * no Data entry exists.
 */
#include "storage/Encryption.h"

#include <mutex>

#include "diagnostics/Log.h"
#include "platform/runtime/ProcessState.h"
#include "storage/PersistentManager.h"

namespace quorvel {
namespace {

struct KeySetting {
    std::mutex mutex;
    std::string key = Encryption::DEFAULT_ENCRYPTION_KEY;
};
KeySetting& keySetting() {
    // Made once on first use. The reset hook registered here restores the default only at
    // ResetDepth::Everything; shallower resets keep a custom key.
    static KeySetting* s = [] {
        auto* made = new KeySetting;
        platform::atEveryProcessReset([made](platform::ResetDepth depth) {
            if (depth == platform::ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->key = Encryption::DEFAULT_ENCRYPTION_KEY;
            }
        });
        return made;
    }();
    return *s;
}

std::optional<std::string> textOf(const Encryption::Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

void Encryption::setEncryptionKeySetting(const std::string& key) {
    std::lock_guard<std::mutex> lock(keySetting().mutex);
    // An empty key is never stored, so cipher_ is never empty and the modulus in scramble never
    // divides by zero.
    keySetting().key = key.empty() ? DEFAULT_ENCRYPTION_KEY : key;
}

std::string Encryption::encryptionKeySetting() {
    std::lock_guard<std::mutex> lock(keySetting().mutex);
    return keySetting().key;
}

// ENCRYPTION_KEY is declared before cipher_, so it is already set when cipher_ copies its bytes;
// later setting changes do not reach this instance.
Encryption::Encryption()
    : ENCRYPTION_KEY(encryptionKeySetting()),
      cipher_(ENCRYPTION_KEY.begin(), ENCRYPTION_KEY.end()) {}

Encryption::Bytes Encryption::scramble(const std::uint8_t* bytes, std::size_t size) const {
    Bytes out(size);
    // The key repeats: with the 15-byte default, byte 15 uses cipher_[0] again.
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(bytes[i] ^ cipher_[i % cipher_.size()]);
    }
    return out;
}

Encryption::Bytes Encryption::encryptToData(const std::string& text) const {
    return scramble(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<std::string> Encryption::decryptFromString(
    const std::optional<std::string>& text) const {
    if (!text) {
        return std::nullopt;
    }
    return textOf(scramble(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

std::optional<std::string> Encryption::decryptFromData(const std::optional<Bytes>& data) const {
    if (!data) {
        return std::nullopt;
    }
    // The stored bytes themselves are unscrambled; only the result has to be UTF-8 (the scrambled
    // bytes of a non-ASCII text usually are not).
    return textOf(scramble(data->data(), data->size()));
}

void Encryption::setEncriptedValue(const std::string& value, const std::string& /*defaultKeySpace*/,
                                   const std::string& encryptedKeySpace) {
    PersistentManager::shared().storeData(encryptedKeySpace, encryptToData(value));
}

std::optional<std::string> Encryption::getDecriptedValue(const std::string& defaultKeySpace,
                                                         const std::string& encryptedKeySpace) {
    auto& store = PersistentManager::shared();
    // A Data entry wins even when an older String entry also exists under defaultKeySpace.
    if (store.containsData(encryptedKeySpace)) {
        return decryptFromData(store.readData(encryptedKeySpace));
    }
    Log::logBehaviour("returning from plain text");
    return decryptFromString(store.readString(defaultKeySpace));
}

}  // namespace quorvel
