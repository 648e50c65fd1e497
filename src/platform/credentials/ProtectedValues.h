#pragma once
// Values kept protected at rest: sealed with AES-256-GCM under a random key made once per
// installation and kept in an owner-only file of the Documents directory, beside the store.
//
// The sealed form is text: "quorvel-sealed-v1:" and the Base64 of the key's identifier (8 bytes
// of its SHA-256), a random nonce (12 bytes), the ciphertext and the tag (16 bytes). The prefix
// tells a sealed value from one kept in the clear; the `context` a value is sealed with (the key
// it is stored under) is authenticated with it, so a sealed value moved to another context does
// not open.
//
// The key file holds the 32 bytes of the key and nothing else. It is made when the first value is
// sealed: written to a temporary file (0600) that is then linked to its name, which never replaces
// a file there; two processes that make it at once end with one key, the one linked first. A key
// file that holds a key is never replaced; one that holds none (another size, not a regular file,
// a symbolic link, a file that cannot be read) is replaced by a new key when a value is sealed,
// and what was sealed before no longer opens. A key file others may read or write is made
// owner-only again and kept. When no key file can be made or replaced (a folder at its path, a
// folder that takes no new file), values are sealed under a key of this launch that is never
// written: they open in this launch only.
//
// Keys read are kept in memory for the launch. Called on the main thread; safe from any.
#include <optional>
#include <string>

namespace quorvel::platform {

class ProtectedValues {
public:
    ProtectedValues() = delete;

    /// The key file's name in the Documents directory.
    static constexpr const char* keyFileName = "QuorvelProtectedValues.key";
    /// The key file's path in the current Documents directory.
    static std::string keyFilePath();

    /// Whether `text` is in a sealed form (of this version or another).
    static bool isSealed(const std::string& text);

    /// `plain` (any bytes) sealed under this installation's key, bound to `context`; nothing only
    /// when the cipher itself fails. `note` is set when something happened to the key file that
    /// the caller should say (it was replaced, made owner-only, or cannot be had, so that the value
    /// opens in this launch only), each said once in a launch; it names the file and never a key.
    static std::optional<std::string> seal(const std::string& plain, const std::string& context,
                                           std::string* note = nullptr);

    /// The bytes sealed in `sealed` with the same `context`; nothing, with `error` saying why
    /// (never a key or a value), when it cannot be opened: not in a sealed form this version reads,
    /// damaged bytes, or sealed under a key this installation no longer has (the key file is
    /// missing, was replaced or cannot be read).
    static std::optional<std::string> open(const std::string& sealed, const std::string& context,
                                           std::string* error = nullptr);
};

}  // namespace quorvel::platform
