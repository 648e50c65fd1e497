#pragma once
// The real transport: libcurl's multi interface, registered with the main loop as an I/O source.
// No thread: the loop drives the transfers on every turn and waits for them (with virtual time
// frozen) while any is in flight. TLS peers are always verified, against the authorities of
// TlsTrust (the system's store unless SSL_CERT_FILE or SSL_CERT_DIR names others). Loopback is
// never proxied. Transfers share the TLS sessions of earlier ones (a new connection to the same
// server with the same authorities resumes its session). The authorities are read once into a
// store that every connection shares, read again only when the environment names others. The
// easy handles of finished transfers are reset and kept for the next ones, with the buffers they
// allocated.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/HttpTransport.h"
#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

struct TlsTrust;

class CurlTransport : public HttpTransport, public IoSource {
public:
    CurlTransport();
    ~CurlTransport() override;

    void send(TransportRequest request, std::function<void(TransportReply)> done) override;
    std::size_t inFlightCount() const override { return transfers_.size(); }

    bool hasPendingIo() const override { return !transfers_.empty(); }
    void waitForIo(Duration maxWait) override;
    void processIo() override;

    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

private:
    struct Transfer;
    void finish(void* easy, int code);
    /// The authorities a connection is verified against, read once (an OpenSSL X509_STORE), and
    /// the TLS sessions verified by them (a libcurl share).
    struct Authorities {
        void* store = nullptr;
        void* share = nullptr;
    };
    /// `trust`'s authorities (the system's where it names none), read on first use; null when
    /// libcurl does not use OpenSSL or a part cannot be read.
    const Authorities* authorities(const TlsTrust& trust);

    void* multi_ = nullptr;
    void* share_ = nullptr;
    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, Authorities>
        authorities_;
    std::map<void*, std::unique_ptr<Transfer>> transfers_;
    /// Easy handles of finished transfers, reset and used again by the next ones.
    std::vector<void*> idle_;
};

}  // namespace quorvel::platform
