#pragma once
// The value of each consent purpose, as the host reads it (`getPrivacyConsentsMap`). Changes here
// are in memory only; `ConsentsStatus` is what stores them.
#include <map>
#include <vector>

#include "consents/ConsentItem.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class ConsentsMap : public platform::Object {
public:
    ConsentsMap(bool customization, bool analysis);

    /// Whether "at least one purpose is granted" equals `value`: given true, whether some purpose
    /// is granted; given false, whether none is.
    virtual bool containsValue(bool value) const;
    /// The value of the purpose; false when it has no entry.
    virtual bool get(ConsentItem key) const;
    /// Sets the purpose's entry.
    virtual void setValue(bool value, ConsentItem key);
    /// Replaces every entry by the given ones.
    virtual void setConsents(std::map<ConsentItem, bool> consents);
    /// The purposes that have an entry, in purpose order.
    virtual std::vector<ConsentItem> getAllKey() const;

private:
    std::map<ConsentItem, bool> consents_;
};

}  // namespace quorvel
