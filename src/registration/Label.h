#pragma once
// The session label: a free text the host attaches to the device, kept in the store under "label"
// and reported to the backend inside the module document. A real change asks Core for a module
// patch; resetting removes the label quietly.
#include <optional>
#include <string>

namespace quorvel {

class Label {
public:
    /// Stores the label (nothing removes it); when it differs from the stored one, the module's
    /// difference is sent.
    void setLabelSession(const std::optional<std::string>& label);
    /// The stored label, or nothing.
    std::optional<std::string> getLabelSession() const;
    /// Removes the label, without a log line or a module patch.
    void resetLabel();
};

}  // namespace quorvel
