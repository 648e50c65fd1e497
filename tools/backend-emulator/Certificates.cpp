/*
 * Makes a fresh TLS identity for the emulator and writes it as PEM files into a new temporary
 * folder. makeCertificates makes two EC P-256 key pairs, then calls makeCertificate twice: once
 * for a self-signed authority and once for a server certificate signed by that authority. It then
 * writes the authority's certificate, the server certificate and the server's private key. OpenSSL
 * failures become one line of text through opensslError, and removeCertificates deletes the whole
 * folder.
 */
#include "backend-emulator/Certificates.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/Files.h"

namespace quorvel::emulator {

namespace {

// Deleters for the smart pointers, so keys and certificates are freed on every early return.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reports only the earliest queued OpenSSL error, then clears the queue so a later failure does
// not report a stale one.
std::string opensslError(const std::string& what) {
    unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return what + (code != 0 ? std::string(": ") + text : std::string());
}

// The extension is freed here whether or not adding it worked.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (ext == nullptr) {
        return false;
    }
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`, signed by `signer` (itself when `issuer` is null); a server's for
// 127.0.0.1, localhost and `moreNames`.
CertPtr makeCertificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* commonName,
                        bool authority, const std::vector<std::string>& moreNames = {}) {
    CertPtr cert(X509_new());
    // The value 2 selects X.509 version 3, which the extensions below need.
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        return nullptr;
    }
    BIGNUM* serial = BN_new();
    // Draws a 63-bit random serial whose top bit is not forced, so it stays non-negative and fits
    // in eight bytes.
    bool ok = serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(serial);
    if (!ok) {
        return nullptr;
    }
    // Valid from an hour ago, so a client clock a little behind still accepts it, until 30 days
    // (2,592,000 seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Quorvel backend emulator"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer, the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context's issuer is the authority's certificate, or this one when it is self-signed.
    // This is where "keyid" in the authority key identifier takes its value from.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    // The subject key identifier goes on every certificate, so the server certificate can point
    // back at the authority's.
    ok = addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    if (authority) {
        ok = ok && addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        std::string names = "IP:127.0.0.1,DNS:localhost";
        for (const std::string& name : moreNames) {
            names += ",DNS:" + name;
        }
        ok = ok && addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid") &&
             addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert.get(), &ctx, NID_subject_alt_name, names.c_str());
    }
    // Any failed extension or signature gives null, and the unique pointer frees the partly built
    // certificate.
    if (!ok || X509_sign(cert.get(), signer, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

bool writeCertificate(const std::string& path, X509* cert) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (bio == nullptr) {
        return false;
    }
    bool ok = PEM_write_bio_X509(bio, cert) == 1;
    BIO_free(bio);
    return ok;
}

bool writeKey(const std::string& path, EVP_PKEY* key) {
    // Created owner-only before anything is written into it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    // The file already exists with mode 0600, so this reopening truncates it and keeps the
    // owner-only mode.
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (bio == nullptr) {
        return false;
    }
    bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    return ok;
}

}  // namespace

std::optional<Certificates> makeCertificates(std::string* error,
                                             const std::vector<std::string>& moreNames) {
    auto fail = [&](const std::string& text) -> std::optional<Certificates> {
        if (error != nullptr) {
            *error = opensslError(text);
        }
        return std::nullopt;
    };
    // Both keys are made before any certificate, so a key failure ends the run before any file
    // work.
    KeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    KeyPtr serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!caKey || !serverKey) {
        return fail("cannot make the key pairs");
    }
    CertPtr ca = makeCertificate(caKey.get(), caKey.get(), nullptr,
                                 "Quorvel backend emulator authority", true);
    if (!ca) {
        return fail("cannot make the authority's certificate");
    }
    CertPtr server =
        makeCertificate(serverKey.get(), caKey.get(), ca.get(), "127.0.0.1", false, moreNames);
    if (!server) {
        return fail("cannot make the server certificate");
    }

    // The folder is made only after every certificate is built, so an OpenSSL failure leaves
    // nothing on disk.
    std::string why;
    const auto folder =
        platform::Files::makeTemporaryDirectory("quorvel-emulator", "the emulator", &why);
    if (!folder) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    }
    const std::string& tmpl = *folder;
    Certificates out;
    out.directory = tmpl;
    out.caCertFile = tmpl + "/ca.pem";
    out.serverCertFile = tmpl + "/server.pem";
    out.serverKeyFile = tmpl + "/server-key.pem";
    if (!writeCertificate(out.caCertFile, ca.get()) ||
        !writeCertificate(out.serverCertFile, server.get()) ||
        !writeKey(out.serverKeyFile, serverKey.get())) {
        // Removes the folder and any files already written, so a failed start leaves no key
        // behind.
        removeCertificates(out);
        return fail("cannot write the certificates");
    }
    return out;
}

void removeCertificates(const Certificates& certificates) {
    // An empty directory means nothing was made, and it keeps remove_all from being called on an
    // empty path.
    if (certificates.directory.empty()) {
        return;
    }
    std::error_code ec;
    // The error_code overload makes failures silent instead of throwing.
    std::filesystem::remove_all(certificates.directory, ec);
}

}  // namespace quorvel::emulator
