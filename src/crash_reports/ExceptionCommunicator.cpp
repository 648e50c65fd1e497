#include "crash_reports/ExceptionCommunicator.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "base/FrameworkBundle.h"
#include "base/VersionAndBuildUtility.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/app/Application.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/runtime/Uuid.h"
#include "registration_model/DeviceModel.h"
#include "registration_model/HostAppModel.h"
#include "registration_model/ModuleKeys.h"
#include "registration_model/SdkModel.h"
#include "storage/PersistentManager.h"

namespace quorvel {
namespace {

const std::string kStartMarker = "---------------START-EXCEPTION----------------\n";
const std::string kEndMarker = "\n----------------END-EXCEPTION-----------------\n\n";

std::vector<std::string> storedTexts() {
    return PersistentManager::shared()
        .readListString(Costants::QV_EXCEPTIONS)
        .value_or(std::vector<std::string>{});
}

}  // namespace

ExceptionCommunicator::ExceptionCommunicator()
    : appIdCrash(CostantsApi::backendSettings().crashAppId),
      server(std::make_shared<BackendConnectionManager>()) {}

std::string ExceptionCommunicator::exceptionText(const platform::ExceptionInfo& info,
                                                 platform::TimePoint at) {
    std::string text = "\nOccurred at " + QVDateFormatter::dateDescription(at) + ":\n";
    text += "Terminating app due to uncaught exception 'NSExceptionName(_rawValue: " + info.name +
            ")'\n";
    text += "Reason '" + toString(info.reason) + "'\n\n";
    for (const auto& symbol : info.callStackSymbols) {
        text += symbol + "\n";
    }
    text += "\ncallStackReturnAddresses: [";
    for (std::size_t i = 0; i < info.callStackReturnAddresses.size(); ++i) {
        text += (i > 0 ? ", " : "") + std::to_string(info.callStackReturnAddresses[i]);
    }
    return text + "]";
}

void ExceptionCommunicator::storeException(const platform::ExceptionInfo& info) {
    Log::logErrors("SYMBOLS:");
    std::string symbols = "[";
    for (std::size_t i = 0; i < info.callStackSymbols.size(); ++i) {
        symbols += (i > 0 ? ", \"" : "\"") + info.callStackSymbols[i] + "\"";
    }
    Log::logErrors(symbols + "]");
    auto list = storedTexts();
    Log::logErrors("debugDescription: " + info.debugDescription);
    list.push_back(exceptionText(info, platform::Clock::now()));
    if (list.size() > MAX_STORED_EXCEPTIONS) {
        // Texts that are never sent (the host's own) would otherwise pile up for good.
        list.erase(list.begin(), list.end() - static_cast<long>(MAX_STORED_EXCEPTIONS));
    }
    PersistentManager::shared().storeListString(Costants::QV_EXCEPTIONS, list);
}

namespace {

enum class FrameOwner { Framework, Host, Runtime };

// Reads a <source-name> (length-prefixed identifier) of a mangled name at `pos`.
std::optional<std::string> sourceName(const std::string& m, std::size_t& pos) {
    std::size_t length = 0;
    std::size_t start = pos;
    while (pos < m.size() && std::isdigit(static_cast<unsigned char>(m[pos])) != 0 &&
           pos - start < 6) {
        length = length * 10 + static_cast<std::size_t>(m[pos] - '0');
        ++pos;
    }
    if (pos == start || length == 0 || pos + length > m.size()) {
        return std::nullopt;
    }
    std::string name = m.substr(pos, length);
    pos += length;
    return name;
}

// Who owns the code of the function whose mangled name starts at `pos` (after "_Z"), from its
// outermost namespace: the framework's own namespace (but not its platform layer, the test support
// or the tools), the C++ runtime and libraries, or anything else (the host).
FrameOwner ownerOfEncoding(const std::string& m, std::size_t pos) {
    while (pos < m.size() && (m[pos] == 'L' || m[pos] == 'Z')) {
        ++pos;  // internal linkage; an entity local to the function that follows
    }
    if (pos < m.size() && m[pos] == 'N') {
        ++pos;
        while (pos < m.size() && std::string("rVKRO").find(m[pos]) != std::string::npos) {
            ++pos;
        }
    }
    if (pos < m.size() && m[pos] == 'S') {
        return FrameOwner::Runtime;  // std:: and its abbreviations
    }
    auto outer = sourceName(m, pos);
    if (!outer) {
        return FrameOwner::Host;
    }
    if (*outer == "quorvel") {
        auto inner = sourceName(m, pos).value_or("");
        if (inner == "platform") {
            return FrameOwner::Runtime;
        }
        if (inner == "test" || inner == "emulator" || inner == "replay") {
            return FrameOwner::Host;
        }
        return FrameOwner::Framework;
    }
    static const std::vector<std::string> libraries = {"nlohmann", "__gnu_cxx", "__cxxabiv1",
                                                       "__gnu_debug"};
    if (std::find(libraries.begin(), libraries.end(), *outer) != libraries.end()) {
        return FrameOwner::Runtime;
    }
    return FrameOwner::Host;
}

// Who owns a qualified name in its readable form ("quorvel::Core::start()",
// "(anonymous namespace)::Host::run()", "main()"), from its outermost namespace, by the rule of
// ownerOfEncoding.
FrameOwner ownerOfQualifiedName(const std::string& name) {
    std::vector<std::string> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size() && parts.size() < 2; ++i) {
        const char c = name[i];
        if (c == '(' || c == '<') {
            ++depth;
        } else if (c == ')' || c == '>') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            parts.push_back(name.substr(start, i - start));
            start = i + 2;
            ++i;
        }
    }
    if (parts.empty()) {
        return FrameOwner::Host;  // a function of the global namespace, such as main()
    }
    if (parts[0] == "quorvel") {
        const std::string inner = parts.size() > 1 ? parts[1] : "";
        if (inner == "platform") {
            return FrameOwner::Runtime;
        }
        if (inner == "test" || inner == "emulator" || inner == "replay") {
            return FrameOwner::Host;
        }
        return FrameOwner::Framework;
    }
    static const std::vector<std::string> libraries = {"std", "nlohmann", "__gnu_cxx", "__cxxabiv1",
                                                       "__gnu_debug"};
    if (std::find(libraries.begin(), libraries.end(), parts[0]) != libraries.end()) {
        return FrameOwner::Runtime;
    }
    return FrameOwner::Host;
}

// The closures (lambdas, unnamed local types) that a readable symbol names, each by the function
// it was written in: in "std::_Function_handler<void (bool), (anonymous namespace)::Host::run()::
// {lambda(bool)#1}>::_M_invoke(...)", the closure's function is "(anonymous
// namespace)::Host::run()".
std::vector<std::string> closureScopes(const std::string& readable) {
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const char* mark : {"::{lambda(", "::{unnamed type#"}) {
        for (std::size_t at = readable.find(mark); at != std::string::npos;
             at = readable.find(mark, at + 1)) {
            std::size_t end = at;
            // A member function's qualifiers stand between its parameters and the closure.
            for (const char* qualifier : {" const", " volatile", " &&", " &"}) {
                const std::size_t length = std::char_traits<char>::length(qualifier);
                if (end >= length && readable.compare(end - length, length, qualifier) == 0) {
                    end -= length;
                }
            }
            // Back to the start of the function's qualified name: a blank, a comma or an opening
            // bracket outside any bracket pair ends it.
            std::size_t begin = end;
            int depth = 0;
            while (begin > 0) {
                const char c = readable[begin - 1];
                if (c == ')' || c == '>' || c == '}') {
                    ++depth;
                } else if (c == '(' || c == '<' || c == '{') {
                    if (depth == 0) {
                        break;
                    }
                    --depth;
                } else if (depth == 0 && (c == ' ' || c == ',')) {
                    break;
                }
                --begin;
            }
            found.emplace_back(at, readable.substr(begin, end - begin));
        }
    }
    std::sort(found.begin(), found.end());  // in the order the symbol names them
    std::vector<std::string> scopes;
    for (auto& [at, scope] : found) {
        scopes.push_back(std::move(scope));
    }
    return scopes;
}

FrameOwner ownerOfSymbol(const std::string& mangled) {
    // Where the framework passed control into the host's code: what runs inside it, up to here,
    // is the host's (a functor's body inlined into a library frame names no owner of its own).
    const std::string boundary = platform::kHostCodeFrameSymbol;
    if (mangled.compare(0, boundary.size(), boundary) == 0 &&
        (mangled.size() == boundary.size() || mangled[boundary.size()] == '.')) {
        return FrameOwner::Host;
    }
    // The step just inside it, which does nothing but call the host's code (its template
    // arguments name the framework's closure that it runs).
    const std::string thunk = platform::kHostCodeThunkSymbolStart;
    if (mangled.compare(0, thunk.size(), thunk) == 0) {
        return FrameOwner::Runtime;
    }
    FrameOwner owner = ownerOfEncoding(mangled, 2);
    if (owner != FrameOwner::Runtime) {
        return owner;
    }
    // A library template that runs a closure (std::function's invoker, with the closure's body
    // inlined into it by an optimising build) is the frame of the closure's owner, which its
    // template arguments name: the function the closure was written in.
    std::string base = mangled;
    if (const std::size_t clone = base.find('.'); clone != std::string::npos) {
        base.resize(clone);  // ".cold", ".part.0", ".isra.0": parts and copies of the function
    }
    if (auto readable = platform::demangledSymbol(base)) {
        for (const auto& scope : closureScopes(*readable)) {
            if (const FrameOwner closure = ownerOfQualifiedName(scope);
                closure != FrameOwner::Runtime) {
                return closure;
            }
        }
    }
    // A local class of the framework's own code, which the readable form does not mark.
    for (const char* local : {"ZN7quorvel", "ZNK7quorvel"}) {
        for (std::size_t at = mangled.find(local, 2); at != std::string::npos;
             at = mangled.find(local, at + 1)) {
            if (ownerOfEncoding(mangled, at + 1) == FrameOwner::Framework) {
                return FrameOwner::Framework;
            }
        }
    }
    return FrameOwner::Runtime;
}

// One line of a call stack, "module(symbol+offset) [address]" or "index module address symbol +
// offset".
FrameOwner ownerOfFrame(const std::string& line) {
    std::string token;
    std::vector<std::string> tokens;
    for (char c : line + " ") {
        if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == '(' || c == ')' || c == '+' ||
            c == '[' || c == ']') {
            if (!token.empty()) {
                tokens.push_back(token);
            }
            token.clear();
        } else {
            token += c;
        }
    }
    for (const auto& t : tokens) {
        if (t.rfind("_Z", 0) == 0) {
            return ownerOfSymbol(t);
        }
    }
    static const std::vector<std::string> runtimeNames = {
        "__cxa_",  "_Unwind_",  "__gxx_", "__interceptor_", "__asan",  "__ubsan", "__sanitizer",
        "__libc_", "backtrace", "abort",  "raise",          "gsignal", "_start"};
    for (const auto& t : tokens) {
        for (const auto& name : runtimeNames) {
            if (t.rfind(name, 0) == 0) {
                return FrameOwner::Runtime;
            }
        }
    }
    // A frame without a name: a system library's is the runtime's; any other may be the host's.
    const std::string module = tokens.empty() ? "" : tokens.front();
    if ((module.rfind("/lib/", 0) == 0 || module.rfind("/lib64/", 0) == 0 ||
         module.rfind("/usr/lib", 0) == 0) &&
        module.find(".so") != std::string::npos) {
        return FrameOwner::Runtime;
    }
    return FrameOwner::Host;
}

// The call-stack lines of a stored text: as many lines as it lists return addresses, just before
// the address list (the reason before them may hold any text).
std::vector<std::string> callStackLines(const std::string& text) {
    const std::string marker = "\n\ncallStackReturnAddresses: [";
    const std::size_t at = text.rfind(marker);
    if (at == std::string::npos) {
        return {};
    }
    const std::string addresses = text.substr(at + marker.size());
    if (addresses.empty() || addresses.back() != ']' || addresses.size() == 1) {
        return {};
    }
    const std::size_t count =
        static_cast<std::size_t>(std::count(addresses.begin(), addresses.end(), ',')) + 1;
    std::vector<std::string> lines;
    std::size_t end = at;  // the line feed that ends the last call-stack line
    while (lines.size() < count) {
        const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
        if (start == std::string::npos || end == 0) {
            return {};
        }
        lines.insert(lines.begin(), text.substr(start + 1, end - start - 1));
        end = start;
    }
    return lines;
}

}  // namespace

bool ExceptionCommunicator::mentionsFramework(const std::string& text) {
    // From the frame that threw outwards, the first frame of code that is not the platform layer's
    // dispatch or the C++ runtime decides: the framework's own code, or the host's (whose
    // exceptions, and their reasons, stay on the device). The frame where the framework called
    // into the host's code counts as the host's.
    for (const auto& line : callStackLines(text)) {
        switch (ownerOfFrame(line)) {
            case FrameOwner::Framework:
                return true;
            case FrameOwner::Host:
                return false;
            case FrameOwner::Runtime:
                break;
        }
    }
    return false;
}

void ExceptionCommunicator::communicateExceptions() {
    auto list = PersistentManager::shared().readListString(Costants::QV_EXCEPTIONS);
    if (!list) {
        Log::logBehaviour("No exceptions found - 2");
        return;
    }
    if (list->empty()) {
        Log::logBehaviour("No exceptions found - 1");
        return;
    }
    for (const auto& text : *list) {
        if (mentionsFramework(text)) {
            waiting.push_back(text);
        }
    }
    sendNext();
}

void ExceptionCommunicator::sendNext() {
    if (waiting.empty()) {
        return;
    }
    std::string text = std::move(waiting.front());
    waiting.pop_front();
    communicateCrashService(text, appIdCrash);
}

std::string ExceptionCommunicator::buildReport(const std::string& storedText) {
    // The framework's, the device's and the host's identity, read afresh from their bundles and
    // the device through the module document's sections.
    const SdkModel sdk;
    const DeviceModel device;
    const HostAppModel host;
    ModuleKeys keys;
    std::string report;
    report += "Package: " + FrameworkBundle::identifier() + "\n";
    report += "Version: " + sdk.getVersion().value_or("") + "\n";
    report += "Build: " + std::to_string(sdk.getBuild().value_or(0)) + "\n";
    report += "OS: " + device.getOsVersion().value_or("") + "\n";
    report += "Model: " + device.getModel().value_or("") + "\n";
    report += "App Name: " + host.getBundleId().value_or("") + "\n";
    report += "App Version: " + host.getVersionName().value_or("") + "\n";
    report += "App Build: " + host.getBuildVersion().value_or("") + "\n";
    report += "Date: " + QVDateFormatter::dateDescription(platform::Clock::now()) + "\n";
    report += "Id Client App: " + keys.getClientId().value_or("") + "\n";
    report += "CrashReporter Key:" + platform::newUuidString() + "\n";
    report += "Device Id: " + keys.getModuleId().value_or("") + "\n";
    report += "\n";
    return report + kStartMarker + storedText + kEndMarker;
}

void ExceptionCommunicator::communicateCrashService(const std::string& storedText,
                                                    const std::string& id) {
    const BackgroundTaskIdentifier task = ManagerBackgroundTime::start(keyIdentifier);
    identifierTime = task;
    Log::logBehaviour("gonna communicate exceptions...");
    const std::string url =
        CostantsApi::backendSettings().crashServiceBase + "/api/2/apps/" + id + "/crashes/upload";
    const std::string file = platform::Files::documentsPath(REPORT_FILE_NAME);
    if (!platform::Files::writeWhole(file, buildReport(storedText))) {
        // An upload now would send whatever an earlier run left in the file, and its success
        // would remove a text that never left: the text waits for the next daily run.
        Log::logErrors("crash report not written, upload skipped: " + file);
        ManagerBackgroundTime::stop(task, keyIdentifier);
        sendNext();
        return;
    }
    server->uploadCrash(HttpMethod::Post, url, file,
                        [self = shared_from_this(), storedText, task](
                            std::optional<nlohmann::json> reply, std::int64_t status) {
                            self->callbackExceptionCommunication(reply, status, storedText, task);
                        });
}

void ExceptionCommunicator::callbackExceptionCommunication(
    const std::optional<nlohmann::json>& /*reply*/, std::int64_t status,
    const std::string& sentText, BackgroundTaskIdentifier task) {
    if (status < CostantsApi::STATUS_CODE_300) {
        // Only what was delivered leaves the list: texts whose uploads failed, or are still to
        // come, stay for a later run.
        auto list = storedTexts();
        auto sent = std::find(list.begin(), list.end(), sentText);
        if (sent != list.end()) {
            list.erase(sent);
        }
        auto& store = PersistentManager::shared();
        if (list.empty()) {
            store.removeListString(Costants::QV_EXCEPTIONS);
        } else {
            store.storeListString(Costants::QV_EXCEPTIONS, list);
        }
        Log::logBehaviour("crashes communicated successfully: " + std::to_string(status));
    } else {
        Log::logBehaviour("Error during crashes communications...");
    }
    ManagerBackgroundTime::stop(task, keyIdentifier);
    sendNext();
}

}  // namespace quorvel
