#pragma once
// The framework's resources built into the library at build time (the project's resources
// folder, byte for byte): the framework bundle reads them unless a folder is set for it.
#include <cstddef>
#include <span>

namespace quorvel::platform {

struct BuiltInResource {
    /// The path inside the bundle ("en.lproj/Localizable.strings").
    const char* path;
    const unsigned char* bytes;
    std::size_t size;
};

/// Every built-in resource, ordered by path.
std::span<const BuiltInResource> builtInResources();

}  // namespace quorvel::platform
