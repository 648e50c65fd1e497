#pragma once
// The process-wide consent state: the value of each purpose, loaded once from the store and
// written through to it on every change. Its answer to `atLeastOneOfTheConsensIsTrue()` is the
// gate every position upload passes. Used on the main loop only, like the whole system.
#include <map>
#include <memory>
#include <string>

#include "consents/ConsentItem.h"
#include "consents/ConsentsMap.h"

namespace quorvel {

struct ConsentsStatus {
    /// The map of purposes; copies of a ConsentsStatus share it.
    std::shared_ptr<ConsentsMap> consents;

    /// The process-wide state, built on first use.
    static ConsentsStatus& shared();

    /// The state as stored: each purpose's flag, seeded on first read from the older single
    /// consent "QvConsentsStatus" (itself seeded false).
    ConsentsStatus();

    /// The stored flags of both purposes, seeding every absent flag as the state's build does.
    struct StoredFlags {
        bool customization = false;
        bool analysis = false;
    };
    static StoredFlags readStoredFlags();

    /// Sets the purpose in memory, then stores it ("QvCustomization" or "QvAnalisys").
    void setValue(bool value, ConsentItem key);
    /// Sets every given purpose as `setValue` does; purposes not given keep their value.
    void setConsents(const std::map<ConsentItem, bool>& consents);
    bool getValue(ConsentItem key) const;
    /// The upload gate: true when at least one purpose is granted.
    bool atLeastOneOfTheConsensIsTrue() const;
    /// The shared map itself: later changes show through it.
    std::shared_ptr<ConsentsMap> getConsentsMap() const { return consents; }
    /// Each purpose with an entry, by its text form.
    std::map<std::string, bool> getStringDictionary() const;
};

}  // namespace quorvel
