/*
 * Builds the multipart/form-data body for uploading one file. The path's last component gives the
 * part's file name; its extension must exist and picks the Content-Type from a fixed table. The
 * file is checked with stat, read whole into memory, and wrapped between delimiters of a random
 * boundary that does not occur in the content. Failures come back as an empty optional with an
 * explanatory text.
 */
#include "platform/http/Multipart.h"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/runtime/Uuid.h"

namespace quorvel::platform {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Trailing slashes are trimmed first, so "/tmp/log.txt/" gives "log.txt". A lone "/" is kept, but
// then gives an empty name, which the caller rejects as having no extension.
std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The extension of a file name; a name that only starts with a dot has none.
std::string extensionOf(const std::string& fileName) {
    std::size_t dot = fileName.rfind('.');
    // A dot at the start or the end yields no extension: ".profile" and "notes." have none, while
    // "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == fileName.size()) {
        return std::string();
    }
    return fileName.substr(dot + 1);
}

// A quoted-string parameter value: line breaks dropped, quotes and backslashes escaped.
std::string quotedParameter(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // CR, LF and NUL are dropped so a name cannot end the header line or break the part's
        // headers.
        if (c == '\r' || c == '\n' || c == '\0') {
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string newBoundary() {
    std::string uuid = newUuidString();
    // The UUID's dashes are removed and it is lowercased, so the boundary holds only letters,
    // digits and dots and needs no quoting in the Content-Type parameter.
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return "quorvel.boundary." + lower(uuid);
}

}  // namespace

std::string mimeTypeForFileName(const std::string& fileName) {
    static const std::map<std::string, std::string> types = {
        {"log", "text/plain"},          {"txt", "text/plain"},
        {"text", "text/plain"},         {"csv", "text/csv"},
        {"html", "text/html"},          {"htm", "text/html"},
        {"json", "application/json"},   {"xml", "application/xml"},
        {"gpx", "application/gpx+xml"}, {"plist", "application/x-plist"},
        {"pdf", "application/pdf"},     {"zip", "application/zip"},
        {"gz", "application/gzip"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},          {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
    };
    // The extension is lowercased before the lookup, so "REPORT.JSON" maps to application/json and
    // "x.bin" falls back to application/octet-stream.
    auto it = types.find(lower(extensionOf(fileName)));
    return it == types.end() ? std::string("application/octet-stream") : it->second;
}

std::optional<MultipartBody> buildMultipartBody(const std::string& filePath,
                                                const std::string& fieldName,
                                                std::string* failure) {
    auto fail = [&](const std::string& text) {
        if (failure != nullptr) {
            *failure = text;
        }
        return std::nullopt;
    };
    std::string fileName = lastPathComponent(filePath);
    // A missing extension is refused here, before any file access, so such a name fails even when
    // the file exists.
    if (fileName.empty() || extensionOf(fileName).empty()) {
        return fail("the file name \"" + fileName + "\" has no extension");
    }
    struct stat info {};
    if (::stat(filePath.c_str(), &info) != 0) {
        return fail("the file \"" + fileName + "\" does not exist");
    }
    if (!S_ISREG(info.st_mode)) {
        return fail("\"" + fileName + "\" is not a regular file");
    }
    std::ifstream in(filePath, std::ios::binary);
    std::ostringstream content;
    // The read fails when the file cannot be opened or when no bytes are copied; stat's size tells
    // an empty file apart from an unreadable one.
    if (!in || !(content << in.rdbuf())) {
        // An empty file reads as nothing, which the stream reports as a failure.
        if (!in.is_open() || info.st_size != 0) {
            return fail("the file \"" + fileName + "\" could not be read");
        }
    }
    std::string data = content.str();

    std::string boundary = newBoundary();
    // A new boundary is drawn until it does not occur in the content, so no line of the data can
    // be mistaken for a delimiter.
    while (data.find(boundary) != std::string::npos) {
        boundary = newBoundary();
    }
    MultipartBody result;
    result.contentType = "multipart/form-data; boundary=" + boundary;
    std::string& body = result.body;
    // The extra 256 bytes leave room for the delimiters and part headers around the data.
    body.reserve(data.size() + 256);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + quotedParameter(fieldName) +
            "; filename=" + quotedParameter(fileName) + "\r\n";
    body += "Content-Type: " + mimeTypeForFileName(fileName) + "\r\n\r\n";
    body += data;
    // The CRLF before the closing delimiter belongs to the delimiter, not to the file's bytes, so
    // the content arrives unchanged.
    body += "\r\n--" + boundary + "--\r\n";
    return result;
}

}  // namespace quorvel::platform
