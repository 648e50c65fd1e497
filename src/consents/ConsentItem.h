#pragma once
// The two purposes the user consents to, one by one: customisation and ad targeting, and
// analysis. Host code passes them as the integers 0 and 1.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

class ConsentItem {
public:
    enum Value : std::ptrdiff_t { customization = 0, analisys = 1 };

    constexpr ConsentItem(Value value) : value_(value) {}
    /// The purpose of a raw value: 0 and 1; nothing for any other integer.
    static constexpr std::optional<ConsentItem> fromRawValue(std::int64_t raw) {
        if (raw == customization) {
            return ConsentItem(customization);
        }
        if (raw == analisys) {
            return ConsentItem(analisys);
        }
        return std::nullopt;
    }

    constexpr Value value() const { return value_; }
    constexpr std::ptrdiff_t rawValue() const { return value_; }
    /// "customization" or "analisys".
    std::string description() const {
        return value_ == customization ? "customization" : "analisys";
    }

    friend constexpr bool operator==(ConsentItem, ConsentItem) = default;
    friend constexpr auto operator<=>(ConsentItem, ConsentItem) = default;

private:
    Value value_;
};

}  // namespace quorvel
