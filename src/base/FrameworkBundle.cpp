#include "base/FrameworkBundle.h"

#include <mutex>

namespace quorvel {
namespace {
struct IdentifierSetting {
    std::mutex mutex;
    std::string value = FrameworkBundle::DEFAULT_IDENTIFIER;
};
IdentifierSetting& setting() {
    static IdentifierSetting* s = new IdentifierSetting;
    return *s;
}
}  // namespace

std::string FrameworkBundle::identifier() {
    std::lock_guard<std::mutex> lock(setting().mutex);
    return setting().value;
}

void FrameworkBundle::setIdentifier(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(setting().mutex);
    setting().value = identifier;
}

platform::Bundle* FrameworkBundle::bundle() {
    return platform::Bundle::withIdentifier(identifier());
}

}  // namespace quorvel
