#pragma once
// The folder of a fuzz target's files, in the system's temporary folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files/Files.h"

namespace quorvel::fuzz {

/// The folder of the target fuzz_`name` ("quorvel-fuzz-" and `name` with dashes for underscores)
/// in the system's temporary folder, emptied. A temporary folder that names no folder ends the
/// process with a line naming the variable, status 1.
inline std::filesystem::path emptiedFolder(const std::string& name) {
    std::string error;
    const auto temporary = platform::Files::systemTemporaryDirectory("the fuzz target", &error);
    if (!temporary) {
        std::fprintf(stderr, "fuzz_%s: %s\n", name.c_str(), error.c_str());
        std::exit(1);
    }
    std::string dashed = name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    const auto folder = std::filesystem::path(*temporary) / ("quorvel-fuzz-" + dashed);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace quorvel::fuzz
