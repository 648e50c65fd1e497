#pragma once
// Which certificate authorities the HTTP client trusts when it verifies a TLS peer. By default the
// system's trust store (SystemAuthorities). The variables a Linux developer sets for every program
// that uses OpenSSL replace a part of it, each on its own: SSL_CERT_FILE names a PEM file of
// authorities used instead of the system's bundle, SSL_CERT_DIR a folder of hashed certificates (or
// several, separated by ':') used instead of the system's folder. An empty variable counts as
// unset. They are read for every transfer, so a host may set them before its first request. Peers
// are always verified; no setting switches that off.
#include <optional>
#include <string>

namespace quorvel::platform {

struct TlsTrust {
    /// The PEM file of authorities used instead of the system's bundle; nothing for the system's.
    std::optional<std::string> certificateFile;
    /// The folder(s) of hashed certificates used instead of the system's; nothing for the
    /// system's.
    std::optional<std::string> certificateDirectory;

    /// The trust the environment asks for now (SSL_CERT_FILE, SSL_CERT_DIR). The first time a
    /// variable names a file or folder that cannot be read, the console says so, naming it; the
    /// system's store does not stand in for it.
    static TlsTrust fromEnvironment();

    /// Why the named file or folder cannot serve ("SSL_CERT_FILE names /x, which cannot be
    /// read"), or nothing.
    std::optional<std::string> problem() const;
};

/// Where the system keeps its authorities: a bundle, one PEM file of them all, and a folder of
/// certificates under their subject hashes, which holds the same (the system's update of its
/// authorities writes both; one added to the bundle alone is trusted too).
struct SystemAuthorities {
    std::string bundle;
    std::string folder;

    /// This system's, as libcurl names them (Debian: /etc/ssl/certs/ca-certificates.crt and
    /// /etc/ssl/certs).
    static SystemAuthorities ofThisSystem();
};

/// Writes `line` on the console the first time it comes in this process (again after a full
/// reset of the platform): a client that meets the same refusal at every request says it once.
void tellOnce(const std::string& line);

}  // namespace quorvel::platform
