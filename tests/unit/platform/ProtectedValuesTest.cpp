// Values sealed at rest: what a sealed value shows, what opens it, and the installation's key file
// in every state a launch may find it in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "platform/coredata/CoreData.h"
#include "platform/credentials/ProtectedValues.h"
#include "platform/runtime/Base64.h"
#include "platform/runtime/ProcessState.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::ProtectedValues;
namespace fs = std::filesystem;

namespace {

// Helpers for the tests below; keyFile names the path where the installation's key is kept.
class ProtectedValuesTest : public test::PlatformTest {
protected:
    static std::string keyFile() { return ProtectedValues::keyFilePath(); }

    // Seals the value and marks the test failed if sealing gives nothing, returning "" so the test
    // carries on. note receives what the seal says of the key file.
    static std::string sealed(const std::string& plain, const std::string& context = "ctx",
                              std::string* note = nullptr) {
        auto made = ProtectedValues::seal(plain, context, note);
        EXPECT_TRUE(made);
        return made.value_or("");
    }

    /// Opens `value`; the error text when it does not open.
    static std::string whyNot(const std::string& value, const std::string& context = "ctx") {
        std::string error;
        // Marks the test failed if the value opens; callers compare the returned error text
        // exactly.
        auto opened = ProtectedValues::open(value, context, &error);
        EXPECT_FALSE(opened) << value;
        return error;
    }

    /// What a new launch knows: nothing of the keys this one read.
    static void newLaunch() { platform::resetProcessState(platform::ResetDepth::Objects); }

    static void writeBytes(const std::string& path, const std::string& bytes) {
        // Truncates first, so a shorter text fully replaces the previous contents.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    static std::string readBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static unsigned modeOf(const std::string& path) {
        // lstat reports a symbolic link's own mode, not its target's, so S_ISREG can tell a link
        // from a regular key file.
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode;
    }
};

TEST_F(ProtectedValuesTest, SealedValuesShowNothingOfWhatTheyHoldAndOpenOnlyInTheirContext) {
    // Ten bytes holding NULs and high bytes, built with an explicit length so the NULs are kept.
    const std::string binary("\0\x01\xff\x80 token\0", 10);
    // Covers an empty value, one byte, binary bytes, a token dictionary, multi-byte UTF-8 and
    // 20000 bytes.
    const std::string plains[] = {"",
                                  "a",
                                  binary,
                                  "{\"access_token\":\"at-Vb6Nc1Xm0Pq\",\"token_type\":\"Bearer\"}",
                                  "caf\xc3\xa9 \xe2\x82\xac",
                                  std::string(20000, 'q')};
    for (const auto& plain : plains) {
        SCOPED_TRACE(plain.substr(0, 40));
        const std::string one = sealed(plain, "QVTokenClient");
        const std::string two = sealed(plain, "QVTokenClient");
        EXPECT_TRUE(ProtectedValues::isSealed(one));
        // rfind from 0 checks that the prefix stands at the very start.
        EXPECT_EQ(one.rfind("quorvel-sealed-v1:", 0), 0u);
        EXPECT_NE(one, two) << "a fresh nonce each time";
        // No piece of 16 characters of what it holds shows, nor of that in Base64 (at each of the
        // three alignments of its bytes): a shorter piece may turn up in random Base64 by chance.
        std::set<std::string> pieces;
        std::vector<std::string> shown = {plain};
        // Base64 works in groups of three bytes, so starting at byte 0, 1 or 2 gives the three
        // ways the plain text's Base64 can look inside another encoding. The size check keeps
        // short values within bounds: "a" yields only one encoding.
        for (std::size_t skip = 0; skip < 3 && skip < plain.size(); ++skip) {
            shown.push_back(platform::base64Encoded(std::string_view(plain).substr(skip)));
        }
        for (const auto& text : shown) {
            // Takes pieces at steps of 16. A text shorter than 16 characters gives none, so the
            // empty and one-byte values only check that they open.
            for (std::size_t at = 0; at + 16 <= text.size(); at += 16) {
                pieces.insert(text.substr(at, 16));
            }
        }
        for (const auto& piece : pieces) {
            EXPECT_EQ(one.find(piece), std::string::npos) << piece;
        }
        // Both sealings open to the same plain text in their own context.
        EXPECT_EQ(ProtectedValues::open(one, "QVTokenClient"), plain);
        EXPECT_EQ(ProtectedValues::open(two, "QVTokenClient"), plain);
        // Moved under another key of the store, it does not open.
        EXPECT_EQ(whyNot(one, "QVTokenMobileKey"),
                  "its bytes are damaged (they do not open under the key they name)");
    }
    // One key for the installation, in a file of 32 bytes of its owner's only.
    EXPECT_EQ(fs::file_size(keyFile()), 32u);
    // 07777 keeps the permission and special bits and drops the file-type bits, so the mode must
    // be exactly owner read and write.
    EXPECT_EQ(modeOf(keyFile()) & 07777, 0600u);
    EXPECT_EQ(fs::path(keyFile()).parent_path(), fs::path(documents()));
    std::size_t entries = 0;
    // documents() must hold the key file alone.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(documents())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

TEST_F(ProtectedValuesTest, DamagedOrForeignTextsDoNotOpenAndSayWhy) {
    const std::string good = sealed("{\"access_token\":\"secret-value\"}");
    const std::string prefix = "quorvel-sealed-v1:";
    // The prefix is dropped so cases can edit the Base64 payload only.
    const std::string payload = good.substr(prefix.size());
    // Base64 of the key's id (8 bytes), the nonce (12), the ciphertext and the tag (16).
    auto changedAt = [&](std::size_t index) {
        std::string text = payload;
        // 'A' becomes 'B' and any other character becomes 'A', so the text always changes and
        // stays Base64.
        text[index] = text[index] == 'A' ? 'B' : 'A';
        return prefix + text;
    };
    const std::string damaged = "its bytes are damaged (they do not open under the key they name)";
    // Base64 turns 3 bytes into 4 characters. The 8-byte id therefore fills characters 0 to 10,
    // the 12-byte nonce about 11 to 26, and the 16-byte tag about the last 22. So index 2 lands in
    // the id, 16 in the nonce, 30 just past it in the ciphertext, and size - 6 in the tag, clear
    // of padding. Cutting 4 characters drops one whole group, so the rest still decodes; 12
    // characters decode to only 9 bytes.
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"the key's id changed", changedAt(2),
         "it was sealed under a key this installation no longer has: the key file " + keyFile() +
             " holds another key"},
        {"the nonce changed", changedAt(16), damaged},
        {"the ciphertext changed", changedAt(30), damaged},
        {"the tag changed", changedAt(payload.size() - 6), damaged},
        {"cut short by a block", prefix + payload.substr(0, payload.size() - 4), damaged},
        {"cut to the key's id", prefix + payload.substr(0, 12),
         "its bytes are damaged (too short)"},
        {"nothing after the prefix", prefix, "its bytes are damaged (not Base64)"},
        {"a character outside Base64", prefix + "*" + payload.substr(1),
         "its bytes are damaged (not Base64)"},
        {"a line break inside", prefix + payload.substr(0, 8) + "\n" + payload.substr(9),
         "its bytes are damaged (not Base64)"},
        {"a form of another version", "quorvel-sealed-v2:" + payload,
         "it is sealed in a form this version does not read"},
        {"a dictionary in the clear", "{\"access_token\":\"secret-value\"}",
         "it is not in a sealed form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(whyNot(c.text), c.error);
        // No error text repeats the sealed secret.
        EXPECT_EQ(c.error.find("secret-value"), std::string::npos);
    }
    // The unedited value still opens, so every refusal above comes from its one change.
    EXPECT_EQ(ProtectedValues::open(good, "ctx"), "{\"access_token\":\"secret-value\"}");
}

TEST_F(ProtectedValuesTest, EachStateOfTheKeyFileALaunchMayFind) {
    const std::string other = documents() + "/elsewhere";
    // Added to the note in the two cases where keptForTheNextLaunch is false.
    const std::string thisLaunchOnly =
        ": what is sealed in this launch cannot be opened by the next one";
    struct Case {
        const char* what;
        // Done to the key file between the launch that sealed a value and the next one.
        std::function<void()> change;
        // Why that value no longer opens; empty when it still opens.
        std::string whyNot;
        // What the next seal says of the key file.
        std::string note;
        // Whether the next launch's seal leaves a key file that a launch after it reads.
        bool keptForTheNextLaunch;
    } cases[] = {
        {"kept as it was", [] {}, "", "", true},
        {"lost", [] { fs::remove(keyFile()); },
         "it was sealed under a key this installation no longer has: the key file " + keyFile() +
             " is missing",
         "", true},
        {"another installation's key", [] { writeBytes(keyFile(), std::string(32, 'k')); },
         "it was sealed under a key this installation no longer has: the key file " + keyFile() +
             " holds another key",
         "", true},
        {"cut short", [] { writeBytes(keyFile(), "7 bytes"); },
         "it was sealed under a key this installation no longer has: the key file " + keyFile() +
             " holds 7 bytes, not a key",
         "The key file " + keyFile() + " holds 7 bytes, not a key: a new key replaces it", true},
        {"open to other users", [] { fs::permissions(keyFile(), fs::perms(0644)); }, "",
         "The key file " + keyFile() +
             " was open to other users (mode 0644): it is made readable by its owner only",
         true},
        {"a link to another file",
         [&] {
             // other holds known bytes, so the end of the case can show that the link's target was
             // never written.
             writeBytes(other, "untouched");
             fs::remove(keyFile());
             fs::create_symlink(other, keyFile());
         },
         "it was sealed under a key this installation no longer has: the key file " + keyFile() +
             " is a symbolic link",
         "The key file " + keyFile() + " is a symbolic link: a new key replaces it", true},
        {"a folder in its place",
         [] {
             fs::remove(keyFile());
             // With a folder at the key's path, the next seal's key serves only this launch, as
             // the case's note and false flag expect.
             fs::create_directory(keyFile());
         },
         "it was sealed under a key this installation no longer has: the key file " + keyFile() +
             " is a folder",
         "The key file " + keyFile() + " is a folder" + thisLaunchOnly, false},
        {"lost, in a folder that takes no new file",
         [&] {
             fs::remove(keyFile());
             // With the key gone and the folder refusing new files, no key file can be written;
             // the refusal is lifted near the end of each case.
             platform::CoreDataFaults::refuseFiles(documents(),
                                                   platform::FileRefusal::ReadOnlyFolder);
         },
         "it was sealed under a key this installation no longer has: the key file " + keyFile() +
             " is missing",
         "The key file " + keyFile() + " cannot be made (Permission denied)" + thisLaunchOnly,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all because an earlier case may have left a folder or a link at the key's path.
        fs::remove_all(keyFile());
        fs::remove_all(other);
        // Sealed under a fresh key in the case's first launch.
        const std::string before = sealed("before");
        // Forgetting the keys read so far makes the next open read the key file again, after the
        // change.
        newLaunch();
        c.change();
        if (c.whyNot.empty()) {
            EXPECT_EQ(ProtectedValues::open(before, "ctx"), "before");
        } else {
            EXPECT_EQ(whyNot(before), c.whyNot);
        }
        std::string note;
        const std::string after = sealed("after", "ctx", &note);
        // The note is compared exactly; an empty note means the seal had nothing to say of the key
        // file.
        EXPECT_EQ(note, c.note);
        EXPECT_EQ(ProtectedValues::open(after, "ctx"), "after") << "opens in its own launch";
        std::string again;
        sealed("again", "ctx", &again);
        EXPECT_EQ(again, "") << "each note is said once in a launch";
        // The path must be a regular file with mode 0600, even after a link or a wider mode was
        // found there.
        if (c.keptForTheNextLaunch) {
            EXPECT_EQ(modeOf(keyFile()) & 07777, 0600u);
            EXPECT_TRUE(S_ISREG(modeOf(keyFile())));
        }
        // Lifts the folder refusal before the next launch, so it cannot spill into the next launch
        // or later cases.
        platform::CoreDataFaults::refuseFiles(documents(), platform::FileRefusal::None);
        newLaunch();
        if (c.keptForTheNextLaunch) {
            EXPECT_EQ(ProtectedValues::open(after, "ctx"), "after");
        } else {
            // Only the refusal is checked here; its text is not compared.
            whyNot(after);
        }
        // other exists only when the link case made it.
        if (fs::exists(other)) {
            EXPECT_EQ(readBytes(other), "untouched") << "a link's target is never written";
        }
    }
}

TEST_F(ProtectedValuesTest, ProcessesThatMakeTheKeyAtOnceEndWithOneKey) {
    // Each process seals a value as soon as all of them have started; every value opens with the
    // one key file that is left, whichever process linked its key first.
    constexpr int kProcesses = 6;
    // The pipe holds every child until the parent writes, so all six start sealing together and
    // race to make the key.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char byte = 0;
            // Each child blocks until it reads its one byte. If the pipe closes with nothing to
            // read, read gives 0 and the child exits with 1.
            const bool started = ::read(go[0], &byte, 1) == 1;
            auto value = ProtectedValues::seal("value " + std::to_string(i), "ctx");
            const std::string out = documents() + "/sealed-" + std::to_string(i);
            // Each child writes its value to a file of its own, for the parent to open afterwards.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Success needs all three steps. _exit then ends the child without running the exit
            // handlers it copied from the test process.
            const bool written =
                started && value && fd >= 0 &&
                ::write(fd, value->data(), value->size()) == static_cast<ssize_t>(value->size());
            ::_exit(written ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    // Writes six bytes, one per child; closing the write end afterwards means no read can wait
    // forever.
    ASSERT_EQ(::write(go[1], std::string(kProcesses, 'g').data(), kProcesses), kProcesses);
    ::close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A non-zero exit means the child failed to start, seal or write.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kProcesses; ++i) {
        const std::string value = readBytes(documents() + "/sealed-" + std::to_string(i));
        // The parent opens each value with the key file left behind, so every value opening shows
        // that all the children ended up with that same key.
        EXPECT_EQ(ProtectedValues::open(value, "ctx"), "value " + std::to_string(i));
        fs::remove(documents() + "/sealed-" + std::to_string(i));
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(documents())) {
        ++entries;
    }
    // With the six value files removed, only the key file should remain.
    EXPECT_EQ(entries, 1u) << "the key file, and no temporary file";
}

}  // namespace
