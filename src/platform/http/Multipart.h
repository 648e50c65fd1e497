#pragma once
// The multipart/form-data body of a one-file upload.
#include <optional>
#include <string>

namespace quorvel::platform {

/// The media type of a file name's extension (letter case ignored), "application/octet-stream"
/// when the extension is not known.
std::string mimeTypeForFileName(const std::string& fileName);

struct MultipartBody {
    std::string contentType;  // "multipart/form-data; boundary=..."
    std::string body;
};

/// Builds the body from the file's current content: one part named `fieldName` whose file name is
/// the last path component of `filePath`. Answers nothing, with `failure` set, when the file is
/// missing, not a regular file, unreadable or has no extension.
std::optional<MultipartBody> buildMultipartBody(const std::string& filePath,
                                                const std::string& fieldName, std::string* failure);

}  // namespace quorvel::platform
