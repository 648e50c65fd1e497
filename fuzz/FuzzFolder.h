#pragma once
// The folder of a fuzz target's files, in the system's temporary folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "platform/files/Files.h"
#include "platform/runtime/Utf8.h"

namespace quorvel::fuzz {

namespace detail {
inline std::filesystem::path& folderToRemove() {
    static std::filesystem::path folder;
    return folder;
}
}  // namespace detail

/// A folder of the target fuzz_`name`'s own ("quorvel-fuzz-" and `name` with dashes for
/// underscores, then a dash and six random characters) in the system's temporary folder, with the
/// folders `inside` made in it; it goes when the process exits. A temporary folder where none can
/// be made (one that names no folder, a read-only one) ends the process as the other programs
/// end: one line naming the variable and the cause, status 1.
inline std::filesystem::path madeFolder(const std::string& name,
                                        std::initializer_list<const char*> inside = {}) {
    const std::string program = "fuzz_" + name;
    auto refuse = [&program](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
        std::exit(1);
    };
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    std::string error;
    const auto made = platform::Files::makeTemporaryDirectory("quorvel-fuzz-" + dashed,
                                                              "the fuzz target", &error);
    if (!made) {
        refuse(error);
    }
    detail::folderToRemove() = *made;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(detail::folderToRemove(), ignored);
    });
    for (const char* folder : inside) {
        const std::string path = *made + "/" + folder;
        if (!platform::Files::createDirectories(path)) {
            refuse("cannot make the folder " + platform::shownText(path));
        }
    }
    return *made;
}

}  // namespace quorvel::fuzz
