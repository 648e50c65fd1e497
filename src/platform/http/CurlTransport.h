#pragma once
// The real transport: libcurl's multi interface, registered with the main loop as an I/O source.
// No thread: the loop drives the transfers on every turn and waits for them (with virtual time
// frozen) while any is in flight. TLS peers are always verified, against the authorities of
// TlsTrust (the system's store unless SSL_CERT_FILE or SSL_CERT_DIR names others). Loopback is
// never proxied. Transfers share the TLS sessions of earlier ones (a new connection to the same
// server with the same authorities resumes its session).
#include <map>
#include <memory>

#include "platform/http/HttpTransport.h"
#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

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

    void* multi_ = nullptr;
    void* share_ = nullptr;
    std::map<void*, std::unique_ptr<Transfer>> transfers_;
};

}  // namespace quorvel::platform
