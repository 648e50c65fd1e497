#include "JsonLines.h"

#include <fstream>

namespace quorvel::replay {

using nlohmann::json;

/// Items in memory (their texts one after another, `ends` where each ends), or in a file
/// (`path`, `count` readable lines).
struct JsonLines::Chunk {
    std::string text;
    std::vector<std::size_t> ends;
    std::string path;
    std::size_t count = 0;

    bool inFile() const { return !path.empty(); }
    std::size_t size() const { return inFile() ? count : ends.size(); }
    json item(std::size_t i) const {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        return json::parse(text.begin() + static_cast<std::ptrdiff_t>(from),
                           text.begin() + static_cast<std::ptrdiff_t>(ends[i]), nullptr, false);
    }
};

namespace {

/// The next line of `in` that holds a JSON value; false at the end.
bool nextItem(std::istream& in, json* item) {
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            *item = json::parse(line, nullptr, false);
            if (!item->is_discarded()) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

JsonLines JsonLines::fromArray(const json& array) {
    JsonLines list;
    if (array.is_array()) {
        for (const auto& item : array) {
            list.push_back(item);
        }
    }
    return list;
}

JsonLines JsonLines::inFile(const std::string& path) {
    JsonLines list;
    auto chunk = std::make_shared<Chunk>();
    chunk->path = path;
    std::ifstream in(path);
    json item;
    while (nextItem(in, &item)) {
        ++chunk->count;
    }
    if (chunk->count > 0) {
        list.size_ = chunk->count;
        list.chunks_.push_back(std::move(chunk));
    }
    return list;
}

void JsonLines::push_back(const json& item) {
    pushText(item.dump(-1, ' ', false, json::error_handler_t::replace));
}

void JsonLines::pushText(const std::string& text) {
    // A chunk another list shares, or a file, is never changed: the item goes to a chunk of this
    // list's own.
    if (chunks_.empty() || chunks_.back().use_count() > 1 || chunks_.back()->inFile()) {
        chunks_.push_back(std::make_shared<Chunk>());
    }
    Chunk& chunk = *chunks_.back();
    chunk.text += text;
    chunk.ends.push_back(chunk.text.size());
    ++size_;
}

void JsonLines::append(const JsonLines& other) {
    for (const auto& chunk : other.chunks_) {
        chunks_.push_back(chunk);
    }
    size_ += other.size_;
}

json JsonLines::toArray() const {
    json all = json::array();
    for (const auto& item : *this) {
        all.push_back(item);
    }
    return all;
}

JsonLines::Iterator::Iterator(const JsonLines* list, std::size_t chunk)
    : list_(list), chunk_(chunk) {
    load();
}

void JsonLines::Iterator::load() {
    // Past empty chunks; a file is opened when its chunk is reached.
    while (chunk_ < list_->chunks_.size()) {
        const Chunk& chunk = *list_->chunks_[chunk_];
        if (item_ < chunk.size()) {
            if (!chunk.inFile()) {
                current_ = chunk.item(item_);
                return;
            }
            if (!file_) {
                file_ = std::make_shared<std::ifstream>(chunk.path);
            }
            if (nextItem(*file_, &current_)) {
                return;
            }
            // The file changed since it was counted: what it no longer holds is left out.
        }
        ++chunk_;
        item_ = 0;
        file_.reset();
    }
    current_ = json();
}

JsonLines::Iterator& JsonLines::Iterator::operator++() {
    ++item_;
    load();
    return *this;
}

}  // namespace quorvel::replay
