#include "platform/http/CurlTransport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/http/TlsTrust.h"

namespace quorvel::platform {

namespace {

// A reply body larger than this ends the transfer as a failure.
constexpr std::size_t kMaxResponseBytes = 64u * 1024u * 1024u;

// Easy handles of finished transfers kept for the next ones.
constexpr std::size_t kMaxIdleHandles = 4;

std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

long millisecondsOf(Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return static_cast<long>(std::max<long long>(ms, 1));
}

void ensureGlobalInit() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

/// True when libcurl's TLS is OpenSSL, whose SSL_CTX the store of authorities can be handed to.
bool curlUsesOpenSsl() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

/// The file and folder of authorities libcurl trusts when the application names none.
std::pair<std::optional<std::string>, std::optional<std::string>> curlDefaultAuthorities() {
    std::pair<std::optional<std::string>, std::optional<std::string>> found;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return found;
    }
    char* file = nullptr;
    char* folder = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) {
        found.first = file;
    }
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr) {
        found.second = folder;
    }
    curl_easy_cleanup(easy);
    return found;
}

/// Hands a connection's SSL_CTX the store of authorities built once for the transport.
CURLcode useTrustStore(CURL*, void* sslContext, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

}  // namespace

struct CurlTransport::Transfer {
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string body;
    TransportReply reply;
    std::function<void(TransportReply)> done;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    bool tooLarge = false;

    ~Transfer() {
        if (headerList != nullptr) {
            curl_slist_free_all(headerList);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }

    /// Hands the easy handle back to the caller (for the next transfer) instead of freeing it.
    CURL* release() {
        CURL* handle = easy;
        easy = nullptr;
        return handle;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        size_t n = size * count;
        if (self->reply.body.size() + n > kMaxResponseBytes) {
            self->tooLarge = true;
            return 0;
        }
        self->reply.body.append(data, n);
        return n;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        size_t n = size * count;
        std::string line = trim(std::string(data, n));
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response begins (after an interim 1xx reply or a redirect).
            self->reply.statusLine = line;
            self->reply.headers.clear();
        } else if (auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
            std::string name = trim(line.substr(0, colon));
            std::string value = trim(line.substr(colon + 1));
            auto it = self->reply.headers.find(name);
            if (it == self->reply.headers.end()) {
                self->reply.headers.emplace(name, value);
            } else {
                it->second += ", " + value;
            }
        }
        return n;
    }
};

CurlTransport::CurlTransport() {
    ensureGlobalInit();
    multi_ = curl_multi_init();
    // TLS sessions are shared between transfers: a server that closes each connection is met
    // again with a resumed session, without its certificate chain and its verification.
    share_ = curl_share_init();
    if (share_ != nullptr) {
        curl_share_setopt(static_cast<CURLSH*>(share_), CURLSHOPT_SHARE,
                          CURL_LOCK_DATA_SSL_SESSION);
    }
    MainLoop::main().addIoSource(this);
}

const CurlTransport::Authorities* CurlTransport::authorities(const TlsTrust& trust) {
    static const bool openSsl = curlUsesOpenSsl();
    if (!openSsl) {
        return nullptr;
    }
    static const auto defaults = curlDefaultAuthorities();
    std::pair key{trust.certificateFile ? trust.certificateFile : defaults.first,
                  trust.certificateDirectory ? trust.certificateDirectory : defaults.second};
    if (auto found = authorities_.find(key); found != authorities_.end()) {
        return &found->second;
    }
    const auto& [file, folder] = key;
    // As libcurl builds it for each connection: the file's authorities, the folder looked up by
    // hash, trusted certificates first and a trusted intermediate ending a chain. When a part
    // cannot be read, libcurl reads them itself and reports the failure as it does.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
    }
    bool ok = true;
    if (file && X509_STORE_load_file(store, file->c_str()) != 1) {
        ok = false;
    }
    if (ok && folder && X509_STORE_load_path(store, folder->c_str()) != 1) {
        ok = false;
    }
    if (ok &&
        X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) != 1) {
        ok = false;
    }
    // TLS sessions are resumed only under the authorities that verified them.
    CURLSH* share = ok ? curl_share_init() : nullptr;
    if (share == nullptr ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
        X509_STORE_free(store);
        return nullptr;
    }
    return &authorities_.emplace(std::move(key), Authorities{store, share}).first->second;
}

CurlTransport::~CurlTransport() {
    MainLoop::main().removeIoSource(this);
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [easy, transfer] : transfers) {
        curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
        TransportReply reply;
        reply.error = "the transfer was cancelled";
        if (transfer->done) {
            transfer->done(std::move(reply));
        }
    }
    transfers.clear();
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    // Kept handles go before the shares they may still name: a share in use is not freed.
    for (void* idle : idle_) {
        curl_easy_cleanup(static_cast<CURL*>(idle));
    }
    idle_.clear();
    if (share_ != nullptr) {
        curl_share_cleanup(static_cast<CURLSH*>(share_));
    }
    for (auto& [key, entry] : authorities_) {
        curl_share_cleanup(static_cast<CURLSH*>(entry.share));
        X509_STORE_free(static_cast<X509_STORE*>(entry.store));
    }
}

void CurlTransport::send(TransportRequest request, std::function<void(TransportReply)> done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->done = std::move(done);
    transfer->body = std::move(request.body);
    // A handle of an earlier transfer, with every option back at its default, keeps the buffers
    // it allocated; a new one otherwise.
    CURL* easy = nullptr;
    if (!idle_.empty()) {
        easy = static_cast<CURL*>(idle_.back());
        idle_.pop_back();
        curl_easy_reset(easy);
        // A reset keeps the share; the one of this transfer's authorities is set below.
        curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    } else {
        easy = curl_easy_init();
    }
    if (easy == nullptr || multi_ == nullptr) {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        TransportReply reply;
        reply.error = "the HTTP client could not start a transfer";
        transfer->done(std::move(reply));
        return;
    }
    transfer->easy = easy;
    const HttpConfiguration& config = request.configuration;
    bool https = request.url.rfind("https:", 0) == 0 || request.url.rfind("HTTPS:", 0) == 0;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millisecondsOf(config.connectTimeout));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millisecondsOf(config.timeout));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Also for plain HTTP, which may be redirected to TLS. libcurl copies the texts; what is not
    // named stays the system's store.
    const TlsTrust trust = TlsTrust::fromEnvironment();
    const Authorities* read = authorities(trust);
    if (read != nullptr &&
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &useTrustStore) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, read->store) == CURLE_OK) {
        // The same authorities, read once: libcurl reads none of its own per connection and
        // keeps none of its own from an earlier one.
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(easy, CURLOPT_SHARE, read->share);
    } else {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        if (trust.certificateFile) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, trust.certificateFile->c_str());
        }
        if (trust.certificateDirectory) {
            curl_easy_setopt(easy, CURLOPT_CAPATH, trust.certificateDirectory->c_str());
        }
        if (share_ != nullptr) {
            curl_easy_setopt(easy, CURLOPT_SHARE, share_);
        }
    }
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // A redirect never leaves TLS once the request was made over it.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");

    bool hasBody = !transfer->body.empty();
    switch (request.method) {
        case HttpMethod::Get:
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Head:
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            hasBody = false;
            break;
        case HttpMethod::Post:
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            hasBody = true;  // an empty POST still says Content-Length: 0
            break;
        case HttpMethod::Put:
        case HttpMethod::Patch:
            hasBody = true;
            break;
        default:
            break;
    }
    if (request.method != HttpMethod::Get && request.method != HttpMethod::Head &&
        request.method != HttpMethod::Post) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, httpMethodName(request.method));
    } else if (request.method == HttpMethod::Get && hasBody) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }
    if (hasBody) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(transfer->body.size()));
    }

    HttpHeaders& headers = request.headers;
    if (auto it = headers.find("Accept-Encoding"); it != headers.end()) {
        // Given to libcurl this way (it copies the text) it is sent as is and the reply decoded.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, it->second.c_str());
        headers.erase(it);
    }
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) {
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (hasBody && headers.find("Content-Type") == headers.end()) {
        lines.push_back("Content-Type:");  // no content type of libcurl's choosing
    }
    if (headers.find("Expect") == headers.end()) {
        lines.push_back("Expect:");
    }
    for (const auto& line : lines) {
        transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);

    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
        TransportReply reply;
        reply.error = "the HTTP client could not start a transfer";
        auto finished = std::move(transfer->done);
        transfer.reset();
        finished(std::move(reply));
        return;
    }
    transfers_.emplace(easy, std::move(transfer));
}

void CurlTransport::waitForIo(Duration maxWait) {
    if (transfers_.empty()) {
        return;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(maxWait).count();
    curl_multi_poll(static_cast<CURLM*>(multi_), nullptr, 0,
                    static_cast<int>(std::clamp<long long>(ms, 0, 1000)), nullptr);
}

void CurlTransport::processIo() {
    if (transfers_.empty()) {
        return;
    }
    int running = 0;
    curl_multi_perform(static_cast<CURLM*>(multi_), &running);
    std::vector<std::pair<void*, int>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(static_cast<CURLM*>(multi_), &left)) {
        if (message->msg == CURLMSG_DONE) {
            finished.emplace_back(message->easy_handle, static_cast<int>(message->data.result));
        }
    }
    for (const auto& [easy, code] : finished) {
        finish(easy, code);
    }
}

void CurlTransport::finish(void* easy, int code) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) {
        return;
    }
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);

    TransportReply reply = std::move(transfer->reply);
    auto result = static_cast<CURLcode>(code);
    if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_RESPONSE_CODE, &status);
        reply.status = static_cast<int>(status);
    } else {
        // No complete reply: whatever arrived of one is not passed on.
        reply = TransportReply{};
        if (transfer->tooLarge) {
            reply.error = "the response is too large";
        } else if (result == CURLE_OPERATION_TIMEDOUT) {
            reply.error = "the request timed out";
        } else {
            std::string detail = transfer->errorBuffer[0] != '\0'
                                     ? std::string(transfer->errorBuffer)
                                     : std::string(curl_easy_strerror(result));
            reply.error = "the request failed: " + detail;
        }
    }
    auto done = std::move(transfer->done);
    if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(transfer->release());
    }
    transfer.reset();
    done(std::move(reply));
}

}  // namespace quorvel::platform
