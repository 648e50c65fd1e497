#include "base/BackendUrls.h"

#include "base/CostantsApi.h"

namespace quorvel {
namespace {

bool startsWithBase(const std::string& url, const std::string& base) {
    if (base.empty() || url.compare(0, base.size(), base) != 0) {
        return false;
    }
    if (url.size() == base.size()) {
        return true;
    }
    const char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

// The query's values replaced by "<redacted>", the names kept.
std::string withoutQueryValues(const std::string& url) {
    const std::size_t question = url.find('?');
    if (question == std::string::npos) {
        return url;
    }
    const std::size_t fragment = url.find('#', question);
    const std::size_t end = fragment == std::string::npos ? url.size() : fragment;
    std::string out = url.substr(0, question + 1);
    std::size_t start = question + 1;
    while (start <= end) {
        std::size_t amp = url.find('&', start);
        if (amp == std::string::npos || amp > end) {
            amp = end;
        }
        const std::string field = url.substr(start, amp - start);
        const std::size_t eq = field.find('=');
        out += eq == std::string::npos ? field : field.substr(0, eq + 1) + "<redacted>";
        if (amp < end) {
            out += '&';
        }
        start = amp + 1;
    }
    return out;
}

}  // namespace

bool isBackendUrl(const std::string& url) {
    const BackendSettings settings = CostantsApi::backendSettings();
    return startsWithBase(url, settings.operationsApiBase) ||
           startsWithBase(url, settings.authorizationServerBase) ||
           startsWithBase(url, settings.publicApiBase);
}

std::string withoutUserInfo(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    const std::size_t authority = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", authority);
    const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < authority) {
        return url;
    }
    return url.substr(0, authority) + url.substr(at + 1);
}

std::string urlForLog(const std::string& url) {
    std::string shown = withoutUserInfo(url);
    return isBackendUrl(url) ? shown : withoutQueryValues(shown);
}

}  // namespace quorvel
