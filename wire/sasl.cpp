/*
 * Builds the bytes a client sends for PLAIN, XOAUTH2 and OAUTHBEARER, converts base64 in both
 * directions, and turns a server's error challenge into text for a message. InitialResponse
 * returns raw bytes, which the caller passes through Base64Encode before sending. ShownChallenge
 * decodes with Base64Decode, falls back to the text as sent, and then lets ShownServerText hide
 * secrets and cut the length. No function keeps state between calls.
 */
#include "wire/sasl.h"

#include <cstdio>

#include "platform/text.h"

namespace sasl {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// RFC 7628's saslname: ',' and '=' are the only bytes written otherwise.
std::string SaslName(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Each escape is three bytes, so "a,b=c" becomes "a=2Cb=3Dc"; every other byte passes through
    // unchanged.
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const char* MechanismName(Auth auth) {
  switch (auth) {
    case Auth::kPlain:
      return "PLAIN";
    case Auth::kXoauth2:
      return "XOAUTH2";
    case Auth::kOauthBearer:
      return "OAUTHBEARER";
    case Auth::kUser:
      break;
  }
  return nullptr;
}

std::string InitialResponse(Auth auth, const std::string& user, const std::string& secret,
                            const std::string& host, int port) {
  std::string out;
  switch (auth) {
    case Auth::kPlain:
      // Appending a char adds a real NUL byte; appending the literal "\0" as a C string would add
      // nothing. User "a" with secret "b" gives the four bytes NUL, 'a', NUL, 'b'.
      out += '\0';
      out += user;
      out += '\0';
      out += secret;
      break;
    case Auth::kXoauth2:
      // Each literal is split right after "\x01" so the hex escape cannot absorb the following
      // letter; "\x01a" would be read as one byte.
      out = "user=" + user + "\x01" "auth=Bearer " + secret + "\x01\x01";
      break;
    case Auth::kOauthBearer: {
      // Sixteen bytes hold any int in decimal, with its sign and terminating NUL.
      char portText[16];
      std::snprintf(portText, sizeof portText, "%d", port);
      out = "n,a=" + SaslName(user) + ",\x01" "host=" + host + "\x01" "port=" + portText +
            "\x01" "auth=Bearer " + secret + "\x01\x01";
      break;
    }
    // kUser has no SASL response, so the result stays empty.
    case Auth::kUser:
      break;
  }
  return out;
}

std::string ErrorResponse(Auth auth) { return auth == Auth::kOauthBearer ? "\x01" : ""; }

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  // Four digits for each started group of three bytes; for example, 4 input bytes reserve (4 + 2)
  // / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
    out += kAlphabet[value >> 6 & 63];
    out += kAlphabet[value & 63];
  }
  // Only 0, 1 or 2 bytes can remain after the loop over whole groups.
  const size_t left = bytes.size() - i;
  if (left > 0) {
    // A single 'M' (0x4D) gives value 0x4D0000, whose top digits are 19 and 16, so the output ends
    // "TQ==".
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
    out += left == 2 ? kAlphabet[value >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

bool Base64Decode(const char* text, size_t length, std::string& bytes) {
  bytes.clear();
  // Empty text passes this check and yields empty bytes with true.
  if (length % 4 != 0) return false;
  for (size_t i = 0; i < length; i += 4) {
    const bool last = i + 4 == length;
    int digits[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // '=' is accepted only in the third or fourth place of the last group; anywhere else it
      // fails as a non-digit.
      if (c == '=' && last && k >= 2) {
        ++padding;
        digits[k] = 0;
        continue;
      }
      if (padding > 0) return false;  // a digit after '='
      digits[k] = platform::Base64DigitValue(c);
      if (digits[k] < 0) return false;
    }
    const unsigned value = static_cast<unsigned>(digits[0]) << 18 |
                           static_cast<unsigned>(digits[1]) << 12 |
                           static_cast<unsigned>(digits[2]) << 6 | static_cast<unsigned>(digits[3]);
    bytes += static_cast<char>(value >> 16 & 0xFF);
    // One '=' drops the group's last byte and two drop the last two, so "TQ==" yields the single
    // byte 'M'.
    if (padding < 2) bytes += static_cast<char>(value >> 8 & 0xFF);
    if (padding < 1) bytes += static_cast<char>(value & 0xFF);
  }
  return true;
}

CText ShownChallenge(const std::string& data, const CSecretForms& secrets) {
  constexpr size_t kMost = 300;
  std::string text;
  // Text that fails to decode is shown exactly as the server sent it.
  if (!Base64Decode(data.data(), data.size(), text)) text = data;
  return ShownServerText(text.data(), text.size(), secrets, kMost);
}

}  // namespace sasl
