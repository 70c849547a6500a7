/*
 * Hides a call's secret, in each registered form, inside server text and makes the remaining bytes
 * printable. CSecretForms holds the forms, and ShownServerText asks MatchAt at each position
 * before copying a byte.
 */
#include "wire/shown_text.h"

#include <cstring>

void CSecretForms::Add(const std::string& form) {
  if (!form.empty()) m_forms.push_back(form);
}

size_t CSecretForms::MatchAt(const char* data, size_t length) const {
  size_t longest = 0;
  for (const std::string& form : m_forms) {
    // The longest match wins, so a form that begins with a shorter one is hidden whole rather than
    // partly.
    if (form.size() > longest && form.size() <= length &&
        std::memcmp(data, form.data(), form.size()) == 0) {
      longest = form.size();
    }
  }
  return longest;
}

CText ShownServerText(const char* data, size_t length, const CSecretForms& secrets, size_t most) {
  static const char kHidden[] = "(hidden)";
  while (length > 0 && (data[length - 1] == '\r' || data[length - 1] == '\n')) --length;
  std::string shown;
  size_t at = 0;
  while (at < length && shown.size() < most) {
    const size_t secret = secrets.MatchAt(data + at, length - at);
    if (secret > 0) {
      shown.append(kHidden, sizeof kHidden - 1);
      at += secret;
      continue;
    }
    const unsigned char byte = static_cast<unsigned char>(data[at++]);
    shown += byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte);
  }
  // A "(hidden)" appended near the limit can push past `most`, so the cut comes after hiding.
  if (shown.size() > most) shown.resize(most);
  CText text;
  text.Assign(shown.data(), shown.size());
  return text;
}
