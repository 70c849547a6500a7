// IMAP's words (status words, capabilities, fetch items, response codes)
// compared as the protocol has them: in any case. The words to compare
// with are written in upper case, as literals, whose length is known
// where they stand.
#ifndef MAILQUARRY_IMAP_WORDS_H
#define MAILQUARRY_IMAP_WORDS_H

#include <cstddef>
#include <string>

namespace imap_words {

// Whether the first `length` bytes of `text` are `word` in any case.
inline bool SamePrefix(const char* text, const char* word, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

template <size_t N>
bool SameWord(const std::string& text, const char (&word)[N]) {
  return text.size() == N - 1 && SamePrefix(text.data(), word, N - 1);
}

template <size_t N>
bool StartsWithWord(const std::string& text, const char (&word)[N]) {
  return text.size() >= N - 1 && SamePrefix(text.data(), word, N - 1);
}

}  // namespace imap_words

#endif  // MAILQUARRY_IMAP_WORDS_H
