#pragma once
// A list of JSON values kept as their text, not as parsed values (a kilobyte or more each): in
// memory, one after another, or in a file written one value a line, read again as the list is
// gone through. What the replay keeps per position thus stays small over a long span. An item is
// parsed when it is read; copies and lists appended to others share their text.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::replay {

class JsonLines {
public:
    JsonLines() = default;
    /// The items of a JSON array (nothing for anything else).
    static JsonLines fromArray(const nlohmann::json& array);
    /// The lines of a file written one JSON value a line, read from the file whenever the list
    /// is gone through (the file must stay as it is); a line that does not parse (a write cut
    /// short by a kill) is left out. Nothing for a missing file.
    static JsonLines inFile(const std::string& path);

    void push_back(const nlohmann::json& item);
    /// Adds the items of `other` after these (sharing their text).
    void append(const JsonLines& other);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /// The items as one JSON array.
    nlohmann::json toArray() const;

    struct Chunk;
    class Iterator {
    public:
        Iterator(const JsonLines* list, std::size_t chunk);
        const nlohmann::json& operator*() const { return current_; }
        Iterator& operator++();
        bool operator!=(const Iterator& other) const {
            return chunk_ != other.chunk_ || item_ != other.item_;
        }

    private:
        void load();
        const JsonLines* list_;
        std::size_t chunk_;
        std::size_t item_ = 0;
        std::shared_ptr<std::istream> file_;
        nlohmann::json current_;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, chunks_.size()}; }

private:
    void pushText(const std::string& text);

    std::vector<std::shared_ptr<Chunk>> chunks_;
    std::size_t size_ = 0;
};

/// What the host heard in one launch, kept apart from the launch's result.
struct LaunchLists {
    JsonLines tracked;
    JsonLines delivered;
    JsonLines activityChanges;
    /// The background fetches the host answered (taken out of the launch's result).
    JsonLines backgroundFetches;
    /// Each new device id the host heard: {"at", "launch", "carriedBy"}.
    JsonLines enrolments;
};

}  // namespace quorvel::replay
