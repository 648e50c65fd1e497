#pragma once
// The emulator's TLS identity, made fresh at every start: a certificate authority and a server
// certificate it signs for 127.0.0.1 and localhost (and the names a caller adds), written to a
// private temporary folder.
#include <optional>
#include <string>
#include <vector>

namespace quorvel::emulator {

struct Certificates {
    std::string directory;
    std::string caCertFile;
    std::string serverCertFile;
    std::string serverKeyFile;
};

/// Makes the key pairs and certificates, the server's also for the host names `moreNames`.
/// Answers nothing, with `error` set, when OpenSSL fails.
std::optional<Certificates> makeCertificates(std::string* error,
                                             const std::vector<std::string>& moreNames = {});

/// Removes the files and their folder.
void removeCertificates(const Certificates& certificates);

}  // namespace quorvel::emulator
