/*
 * Reads the SSL_CERT_FILE and SSL_CERT_DIR overrides from the environment and checks that what
 * they name can be read, reporting each problem line once through tellOnce. It also finds the
 * system's default authority bundle and folder, preferring the paths libcurl reports over
 * OpenSSL's compiled-in defaults.
 */
#include "platform/http/TlsTrust.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty value is treated like an unset variable.
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

bool readableFile(const std::string& path) {
    std::error_code ec;
    // The error_code overload keeps a missing or inaccessible path from throwing. Only a readable
    // regular file qualifies.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), R_OK) == 0;
}

bool readableFolder(const std::string& path) {
    std::error_code ec;
    // A certificate folder needs both read and search permission, since its files are looked up by
    // hashed name.
    return std::filesystem::is_directory(path, ec) && ::access(path.c_str(), R_OK | X_OK) == 0;
}

}  // namespace

void tellOnce(const std::string& line) {
    // Both objects are allocated and never destroyed, so a call made while other statics are being
    // destroyed still finds them alive.
    static std::mutex* mutex = new std::mutex;
    static std::set<std::string>* reported = [] {
        auto* made = new std::set<std::string>;
        // A full platform reset clears the reported lines, so each message may appear once more
        // afterwards; shallower resets keep them.
        atPlatformReset(PlatformService::TlsTrust, [made](ResetDepth depth) {
            if (depth == ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(*mutex);
                made->clear();
            }
        });
        return made;
    }();
    {
        std::lock_guard<std::mutex> lock(*mutex);
        // A line already in the set was reported before, so it is dropped. The console write
        // happens after the lock is released.
        if (!reported->insert(line).second) {
            return;
        }
    }
    Console::log(line);
}

TlsTrust TlsTrust::fromEnvironment() {
    TlsTrust trust;
    trust.certificateFile = variable("SSL_CERT_FILE");
    trust.certificateDirectory = variable("SSL_CERT_DIR");
    if (auto problem = trust.problem()) {
        tellOnce("HTTP: " + *problem);
    }
    return trust;
}

SystemAuthorities SystemAuthorities::ofThisSystem() {
    static const SystemAuthorities found = [] {
        SystemAuthorities named{X509_get_default_cert_file(), X509_get_default_cert_dir()};
        // The static is initialised once, on first call. When libcurl reports its own default CA
        // file or folder, that replaces OpenSSL's default; otherwise OpenSSL's stays.
        if (CURL* easy = curl_easy_init()) {
            char* file = nullptr;
            char* folder = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
                named.bundle = file;
            }
            if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder) == CURLE_OK &&
                folder != nullptr) {
                named.folder = folder;
            }
            curl_easy_cleanup(easy);
        }
        return named;
    }();
    return found;
}

std::optional<std::string> TlsTrust::problem() const {
    // An unreadable file is reported before the folder list is looked at at all.
    if (certificateFile && !readableFile(*certificateFile)) {
        return "SSL_CERT_FILE names " + *certificateFile + ", which cannot be read";
    }
    if (certificateDirectory) {
        // A list of folders serves when one of them can be read, as OpenSSL reads it.
        std::string list = *certificateDirectory;
        std::size_t start = 0;
        // Using <= lets the segment after a trailing ':' be seen, and empty segments are skipped.
        // For "/missing:/etc/ssl/certs" the second folder is readable, so there is no problem.
        while (start <= list.size()) {
            std::size_t end = list.find(':', start);
            if (end == std::string::npos) {
                end = list.size();
            }
            std::string folder = list.substr(start, end - start);
            if (!folder.empty() && readableFolder(folder)) {
                return std::nullopt;
            }
            start = end + 1;
        }
        return "SSL_CERT_DIR names " + *certificateDirectory + ", which cannot be read";
    }
    return std::nullopt;
}

}  // namespace quorvel::platform
