/*
 * Counts user-perceived characters in UTF-8 text with ICU's root-locale character break iterator,
 * adding one for each boundary after the first. When ICU cannot open the iterator or the text, it
 * falls back to counting the bytes that start a code point.
 */
#include "base/TextLength.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>

namespace quorvel {

std::size_t graphemeClusterCount(const std::string& utf8) {
    if (utf8.empty()) {
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    std::size_t count = 0;
    if (U_SUCCESS(status) && iterator) {
        iterator->setText(text, status);
        if (U_SUCCESS(status)) {
            iterator->first();
            while (iterator->next() != icu::BreakIterator::DONE) {
                ++count;
            }
        }
    }
    utext_close(text);
    if (U_FAILURE(status)) {
        // Without the break data every byte that starts a code point counts as a character.
        count = 0;
        for (unsigned char c : utf8) {
            // A byte whose top two bits are 10 continues a code point, and every other byte starts
            // one, so "é" stored as C3 A9 counts 1.
            count += (c & 0xC0) != 0x80 ? 1 : 0;
        }
    }
    return count;
}

}  // namespace quorvel
