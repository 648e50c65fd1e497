// Where the framework's resources are found by default: the project's resources folder for a
// build tree, the installed data folder for an installed library. Compiled once for each, and each
// library variant links the one that fits it; a host can still point the framework bundle
// elsewhere (platform::Bundle::framework().setPath).
#include <string>

#ifndef QUORVEL_RESOURCES_DIR
#error "QUORVEL_RESOURCES_DIR must name the resources folder"
#endif

namespace quorvel::platform {

std::string defaultFrameworkResourcesPath() {
    return QUORVEL_RESOURCES_DIR;
}

}  // namespace quorvel::platform
