/*
 * Seals text values with AES-256-GCM under a 32-byte key kept in a key file in the Documents
 * directory, and opens them again. seal() and open() share one memory per key file path, guarded
 * by a single mutex and wiped on every platform reset, holding every key met in the launch. Each
 * sealed value starts with an 8-byte id derived from its key, by which open() picks the key. When
 * no key file can be read or made, seal() falls back to a random key kept only in memory for the
 * launch. What happened to the key file reaches the caller through seal()'s note; notes that
 * open() meets wait in pendingNote for the next seal.
 */
#include "platform/credentials/ProtectedValues.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "platform/runtime/Base64.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {
namespace {

// isSealed() accepts any version of this family, while kSealPrefix is the only form written and
// read, so open() can tell another version apart from text that was never sealed.
constexpr const char* kSealFamily = "quorvel-sealed-v";
constexpr const char* kSealPrefix = "quorvel-sealed-v1:";
// The sealed bytes are laid out as id | nonce | ciphertext | tag. A 5-byte value takes 8 + 12 + 5
// + 16 = 41 bytes before Base64, and an empty one takes 36.
constexpr std::size_t kSealKeySize = 32;
constexpr std::size_t kSealIdSize = 8;
constexpr std::size_t kSealNonceSize = 12;
constexpr std::size_t kSealTagSize = 16;

using SealKey = std::array<unsigned char, kSealKeySize>;
using SealKeyId = std::array<unsigned char, kSealIdSize>;

// A key together with its id, so a lookup never has to hash again.
struct SealKnownKey {
    SealKey key{};
    SealKeyId id{};
};

// What this launch knows of one key file.
struct KeyFileMemory {
    // Every key met in this launch (the file's, one that replaced it, the launch's own).
    std::vector<SealKnownKey> known;
    // The key of this launch, when no key file could be had: never written.
    std::optional<SealKnownKey> launchKey;
    // What happened to the key file that the next seal tells its caller.
    std::string pendingNote;
};

// One entry per key file path; both seal() and open() hold the mutex while they read or change the
// map.
struct SealState {
    std::mutex mutex;
    std::map<std::string, KeyFileMemory> paths;
};

// Zeroes every key, the launch key included, before the entries are dropped, so the freed memory
// holds no key bytes.
void forgetKeys(SealState& sealState) {
    for (auto& [path, known] : sealState.paths) {
        for (auto& k : known.known) {
            OPENSSL_cleanse(k.key.data(), k.key.size());
        }
        if (known.launchKey) {
            OPENSSL_cleanse(known.launchKey->key.data(), known.launchKey->key.size());
        }
    }
    sealState.paths.clear();
}

// Made on first use and never freed. The reset callback ignores the depth, so every reset forgets
// the keys and the next seal or open reads the file again.
SealState& sealState() {
    static SealState* s = [] {
        auto* made = new SealState;
        // A new launch reads its key file again.
        atPlatformReset(PlatformService::ProtectedValues, [made](ResetDepth) {
            std::lock_guard<std::mutex> lock(made->mutex);
            forgetKeys(*made);
        });
        return made;
    }();
    return *s;
}

std::string sealSystemReason(int error) {
    return std::strerror(error);
}

// The id is the first 8 bytes of SHA-256 over the domain text, including its terminating NUL (15
// bytes), followed by the 32 key bytes. If the digest fails, the id stays zeros. The input buffer
// holds the key, so it is wiped.
SealKeyId sealKeyIdOf(const SealKey& key) {
    static const char domain[] = "quorvel key id";
    std::vector<unsigned char> input(domain, domain + sizeof domain);
    input.insert(input.end(), key.begin(), key.end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    SealKeyId id{};
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) == 1) {
        std::memcpy(id.data(), digest, id.size());
    }
    OPENSSL_cleanse(input.data(), input.size());
    return id;
}

// Keys are deduplicated by id, so reading the same file again and again does not grow the list.
void rememberKey(KeyFileMemory& known, const SealKey& key) {
    const SealKeyId id = sealKeyIdOf(key);
    for (const auto& k : known.known) {
        if (k.id == id) {
            return;
        }
    }
    known.known.push_back({key, id});
}

// --- The key file --------------------------------------------------------------------------------

enum class KeyFileState {
    Key,      // holds a key
    Missing,  // nothing at the path
    NoKey,    // something that holds no key: replaced when a value is sealed
    Blocked,  // a folder: nothing can replace it
};

// `key` is meaningful only when the state is Key; on a failed read it is wiped.
struct KeyFileRead {
    KeyFileState state = KeyFileState::Missing;
    SealKey key{};
    // What the file is when it holds no key ("holds 7 bytes, not a key").
    std::string why;
    // What was done to it ("was open to other users ...").
    std::string note;
};

// The file system's keyFileRefusal of an open of `path` (the store's fault injection covers every
// file of the Documents directory), or 0.
int keyFileRefusal(const std::string& path, int flags) {
    return CoreDataFaults::fileOpenRefusal(path.c_str(), flags);
}

// O_NOFOLLOW makes a link at the path fail with ELOOP, reported as a symbolic link. O_NONBLOCK
// keeps a FIFO there from holding up the open. ENOENT means Missing; any other open failure is
// NoKey, which a seal replaces.
KeyFileRead readKeyFile(const std::string& path) {
    KeyFileRead read;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = -1;
    if (const int refused = keyFileRefusal(path, flags)) {
        errno = refused;
    } else {
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            read.state = KeyFileState::Missing;
        } else {
            read.state = KeyFileState::NoKey;
            read.why = error == ELOOP ? "is a symbolic link"
                                      : "cannot be read (" + sealSystemReason(error) + ")";
        }
        return read;
    }
    struct stat info {};
    // The state stays NoKey unless all 32 bytes are read. A folder is Blocked because rename
    // cannot put a file in its place.
    read.state = KeyFileState::NoKey;
    if (::fstat(fd, &info) != 0) {
        read.why = "cannot be read (" + sealSystemReason(errno) + ")";
    } else if (S_ISDIR(info.st_mode)) {
        read.state = KeyFileState::Blocked;
        read.why = "is a folder";
    } else if (!S_ISREG(info.st_mode)) {
        read.why = "is not a regular file";
    } else if (static_cast<std::uint64_t>(info.st_size) != kSealKeySize) {
        read.why = "holds " + std::to_string(info.st_size) + " bytes, not a key";
    } else {
        std::size_t got = 0;
        // Retries on EINTR and stops at end of file or on an error. A partial read is then
        // reported as EIO, and a read that got nothing reports the failing call's errno.
        while (got < kSealKeySize) {
            const ssize_t n =
                ::pread(fd, read.key.data() + got, kSealKeySize - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got != kSealKeySize) {
            read.why = "cannot be read (" + sealSystemReason(got == 0 ? errno : EIO) + ")";
            OPENSSL_cleanse(read.key.data(), read.key.size());
        } else {
            read.state = KeyFileState::Key;
            // A readable key is still used when group or other bits are set, but it is narrowed to
            // 0600 and a note is made. Mode 0644 gives "was open to other users (mode 0644): it is
            // made readable by its owner only".
            if ((info.st_mode & 077) != 0) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
                read.note = std::string("was open to other users (mode ") + mode + ")";
                read.note += ::fchmod(fd, 0600) == 0 ? ": it is made readable by its owner only"
                                                     : " and cannot be made owner-only (" +
                                                           sealSystemReason(errno) + ")";
            }
        }
    }
    ::close(fd);
    return read;
}

// "key" gives ".", "/key" gives "/", and "/a/b/key" gives "/a/b".
std::string keyFolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Puts a new key at `path`: written whole to a temporary file of the owner's, which is then linked
// to the path (`replace` false: a file made there meanwhile by another process stays, and wins)
// or renamed over what is there (`replace` true). Nothing, or why not.
std::optional<std::string> makeKeyFile(const std::string& path, bool replace) {
    // The temporary file is a hidden name in the same folder, so the link or rename below stays
    // within one file system.
    const std::string folder = keyFolderOf(path);
    std::string name = folder + "/." + ProtectedValues::keyFileName + "-XXXXXX";
    if (const int refused = keyFileRefusal(name, O_WRONLY | O_CREAT | O_EXCL)) {
        return "cannot be made (" + sealSystemReason(refused) + ")";
    }
    // mkostemp fills in the XXXXXX and creates the file exclusively, so two processes never share
    // a temporary file.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return "cannot be made (" + sealSystemReason(errno) + ")";
    }
    SealKey key{};
    std::optional<std::string> failure;
    // The key is written and synced before it is placed, so the path shows either what was there
    // or a whole key. The key is not kept here: sealingKey() reads the path again and uses
    // whatever won.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        failure = "cannot be made (no random bytes)";
    } else if (::fchmod(fd, 0600) != 0 || !Files::writeFully(fd, key.data(), key.size()) ||
               ::fsync(fd) != 0) {
        failure = "cannot be made (" + sealSystemReason(errno) + ")";
    }
    OPENSSL_cleanse(key.data(), key.size());
    ::close(fd);
    if (!failure) {
        // Replacing renames over a file that holds no key. Otherwise link() is used, which fails
        // with EEXIST when a file appeared meanwhile; that case counts as success.
        const int placed =
            replace ? ::rename(name.c_str(), path.c_str()) : ::link(name.c_str(), path.c_str());
        // Linking fails when another process put its key there first: that one is read.
        if (placed != 0 && !(errno == EEXIST && !replace)) {
            failure = "cannot be made (" + sealSystemReason(errno) + ")";
        }
    }
    ::unlink(name.c_str());
    if (!failure) {
        // Syncs the folder so the new name survives a crash. A folder that cannot be opened is
        // left unsynced without failing.
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return failure;
}

// The key values are sealed under now, and what the caller should hear of the key file.
std::optional<SealKnownKey> sealingKey(const std::string& path, KeyFileMemory& known,
                                       std::string& note) {
    // Once a launch key exists, it is returned for the rest of the launch without touching the
    // file. Until then every seal reads the file, making one when it is missing or holds no key; a
    // folder is never replaced.
    const std::string named = "The key file " + path + " ";
    auto say = [&](const std::string& text) { note += (note.empty() ? "" : "; ") + text; };
    if (!known.launchKey) {
        KeyFileRead read = readKeyFile(path);
        if (read.state == KeyFileState::Missing || read.state == KeyFileState::NoKey) {
            const bool replace = read.state == KeyFileState::NoKey;
            if (auto failure = makeKeyFile(path, replace)) {
                // The reasons are joined, e.g. "holds 7 bytes, not a key and cannot be made
                // (...)".
                read.why = replace ? read.why + " and " + *failure : *failure;
            } else {
                if (replace) {
                    say(named + read.why + ": a new key replaces it");
                }
                read = readKeyFile(path);
            }
        }
        if (!read.note.empty()) {
            say(named + read.note);
        }
        if (read.state == KeyFileState::Key) {
            // The key is returned as the copy stored in the known list, found by its id, so the
            // read buffer can be wiped right away.
            rememberKey(known, read.key);
            const SealKeyId id = sealKeyIdOf(read.key);
            OPENSSL_cleanse(read.key.data(), read.key.size());
            for (const auto& k : known.known) {
                if (k.id == id) {
                    return k;
                }
            }
            return std::nullopt;
        }
        // Fallback: a random key held only in memory. It is pushed to the known list so open() can
        // read what this launch sealed. If no random bytes can be had, the seal fails.
        SealKnownKey made;
        if (RAND_bytes(made.key.data(), static_cast<int>(made.key.size())) != 1) {
            return std::nullopt;
        }
        made.id = sealKeyIdOf(made.key);
        known.launchKey = made;
        known.known.push_back(made);
        say(named + (read.why.empty() ? "cannot be used" : read.why) +
            ": what is sealed in this launch cannot be opened by the next one");
    }
    return known.launchKey;
}

// --- The cipher
// -----------------------------------------------------------------------------------

struct SealCipher {
    // Frees the cipher context on every return. The context may be null, and callers check for
    // that first.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~SealCipher() { EVP_CIPHER_CTX_free(ctx); }
};

// Binding the prefix and the caller's context as associated data makes a value sealed for one
// context fail to open under another.
std::string sealAssociatedData(const std::string& context) {
    return kSealPrefix + context;
}

}  // namespace

std::string ProtectedValues::keyFilePath() {
    return Files::documentsPath(keyFileName);
}

bool ProtectedValues::isSealed(const std::string& text) {
    return text.rfind(kSealFamily, 0) == 0;
}

std::optional<std::string> ProtectedValues::seal(const std::string& plain,
                                                 const std::string& context, std::string* note) {
    // The limits keep the int casts in the OpenSSL calls from overflowing. The slack of 64 covers
    // the 18-character prefix that is added to the context.
    if (plain.size() > static_cast<std::size_t>(INT_MAX) - 64 ||
        context.size() > static_cast<std::size_t>(INT_MAX) - 64) {
        return std::nullopt;
    }
    const std::string path = keyFilePath();
    std::optional<SealKnownKey> key;
    std::string said;
    {
        auto& s = sealState();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Notes left by open() come first, then this seal's own. The moved-from note is cleared,
        // since a moved-from string's contents are unspecified.
        KeyFileMemory& known = s.paths[path];
        said = std::move(known.pendingNote);
        known.pendingNote.clear();
        std::string now;
        key = sealingKey(path, known, now);
        said += (said.empty() || now.empty() ? "" : "; ") + now;
    }
    // The note is given even when the seal fails, so the caller hears about the key file either
    // way.
    if (note != nullptr) {
        *note = said;
    }
    if (!key) {
        return std::nullopt;
    }
    std::vector<unsigned char> out(kSealIdSize + kSealNonceSize + plain.size() + kSealTagSize);
    std::memcpy(out.data(), key->id.data(), kSealIdSize);
    unsigned char* nonce = out.data() + kSealIdSize;
    unsigned char* cipher = nonce + kSealNonceSize;
    const std::string aad = sealAssociatedData(context);
    SealCipher c;
    int length = 0;
    int last = 0;
    // The chain stops at the first failing step. A fresh random nonce is drawn for each seal, and
    // an update with no output buffer feeds the associated data. The length check confirms GCM
    // wrote exactly as many ciphertext bytes as the value has.
    const bool sealed =
        c.ctx != nullptr && RAND_bytes(nonce, static_cast<int>(kSealNonceSize)) == 1 &&
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceSize),
                            nullptr) == 1 &&
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key->key.data(), nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(c.ctx, cipher, &length,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, cipher + length, &last) == 1 &&
        static_cast<std::size_t>(length + last) == plain.size() &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize),
                            cipher + plain.size()) == 1;
    // Wipes this function's copy of the key, whether or not the seal succeeded.
    OPENSSL_cleanse(key->key.data(), key->key.size());
    if (!sealed) {
        return std::nullopt;
    }
    return kSealPrefix + base64Encoded(out.data(), out.size());
}

std::optional<std::string> ProtectedValues::open(const std::string& sealed,
                                                 const std::string& context, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    };
    const std::string prefix = kSealPrefix;
    if (sealed.rfind(prefix, 0) != 0) {
        return fail(isSealed(sealed) ? "it is sealed in a form this version does not read"
                                     : "it is not in a sealed form");
    }
    auto bytes = base64Decoded(std::string_view(sealed).substr(prefix.size()));
    if (!bytes) {
        return fail("its bytes are damaged (not Base64)");
    }
    // 36 bytes is the least a sealed value can hold: id, nonce and tag around an empty ciphertext.
    if (bytes->size() < kSealIdSize + kSealNonceSize + kSealTagSize ||
        context.size() > static_cast<std::size_t>(INT_MAX) - 64) {
        return fail("its bytes are damaged (too short)");
    }
    SealKeyId id{};
    std::memcpy(id.data(), bytes->data(), kSealIdSize);
    const std::string path = keyFilePath();
    std::optional<SealKnownKey> key;
    {
        auto& s = sealState();
        std::lock_guard<std::mutex> lock(s.mutex);
        KeyFileMemory& known = s.paths[path];
        // Looks the id up among the keys this launch already knows.
        auto find = [&]() {
            for (const auto& k : known.known) {
                if (k.id == id) {
                    key = k;
                }
            }
        };
        find();
        // The file is read again only when no known key matches, e.g. when another process
        // replaced it after this launch read it. open() has no note to hand back, so the file's
        // note waits for the next seal.
        if (!key) {
            KeyFileRead read = readKeyFile(path);
            if (!read.note.empty()) {
                known.pendingNote += (known.pendingNote.empty() ? "" : "; ") +
                                     ("The key file " + path + " " + read.note);
            }
            if (read.state == KeyFileState::Key) {
                rememberKey(known, read.key);
                OPENSSL_cleanse(read.key.data(), read.key.size());
                find();
            }
            if (!key) {
                const std::string lost =
                    "it was sealed under a key this installation no longer "
                    "has: the key file " +
                    path + " ";
                // Says why the key file could not supply the key: missing, holding another key, or
                // the read's own reason.
                switch (read.state) {
                    case KeyFileState::Missing:
                        return fail(lost + "is missing");
                    case KeyFileState::Key:
                        return fail(lost + "holds another key");
                    case KeyFileState::NoKey:
                    case KeyFileState::Blocked:
                        return fail(lost + read.why);
                }
            }
        }
    }
    const unsigned char* nonce = bytes->data() + kSealIdSize;
    const unsigned char* cipher = nonce + kSealNonceSize;
    // The ciphertext is whatever lies between the nonce and the final 16 tag bytes.
    const std::size_t size = bytes->size() - kSealIdSize - kSealNonceSize - kSealTagSize;
    // The tag is copied out and set before the final step. EVP_DecryptFinal_ex checks it and fails
    // when the bytes, the key or the context differ.
    std::vector<unsigned char> tag(cipher + size, cipher + size + kSealTagSize);
    std::string plain(size, '\0');
    const std::string aad = sealAssociatedData(context);
    SealCipher c;
    int length = 0;
    int last = 0;
    const bool opened =
        c.ctx != nullptr &&
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceSize),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key->key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, cipher,
                          static_cast<int>(size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length,
                            &last) == 1;
    // Wipes the key copy. On failure the unverified output is wiped too, since GCM decryption
    // writes plaintext before the tag is checked.
    OPENSSL_cleanse(key->key.data(), key->key.size());
    if (!opened) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail("its bytes are damaged (they do not open under the key they name)");
    }
    return plain;
}

}  // namespace quorvel::platform
