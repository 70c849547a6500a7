// The SASL sign-in methods (POP3's AUTH, RFC 5034; IMAP's AUTHENTICATE,
// RFC 9051): what the client sends for PLAIN, XOAUTH2 and OAUTHBEARER, and
// base64 both ways.
// Pure functions on bytes; no sockets.
#ifndef MAILQUARRY_WIRE_SASL_H
#define MAILQUARRY_WIRE_SASL_H

#include <cstddef>
#include <string>

#include "platform/text.h"
#include "wire/endpoint.h"
#include "wire/shown_text.h"

namespace sasl {

// The mechanism's name on the AUTH line ("PLAIN", "XOAUTH2",
// "OAUTHBEARER"); null for Auth::kUser.
const char* MechanismName(Auth auth);

// The client's response, before base64:
//   PLAIN        "\0user\0password" (RFC 4616, no authorization identity)
//   XOAUTH2      "user=USER\x01auth=Bearer TOKEN\x01\x01"
//   OAUTHBEARER  "n,a=USER,\x01host=HOST\x01port=PORT\x01auth=Bearer TOKEN\x01\x01"
//                (RFC 7628; ',' and '=' in USER written as =2C and =3D)
// `secret` is the password for PLAIN and the access token otherwise.
std::string InitialResponse(Auth auth, const std::string& user, const std::string& secret,
                            const std::string& host, int port);

// The client's answer to a server challenge that carries an error: an
// empty response for XOAUTH2, a single \x01 for OAUTHBEARER (RFC 7628 3.2.3).
std::string ErrorResponse(Auth auth);

// What a server's error challenge says, for a reason: decoded when it is
// base64, as it came otherwise (the secret hidden and control bytes shown
// as '?' either way), and cut to a length that keeps the message readable.
CText ShownChallenge(const std::string& data, const CSecretForms& secrets);

// Base64 (RFC 4648) with padding, no line breaks.
std::string Base64Encode(const std::string& bytes);
// False for a text that is not base64 with correct padding; whitespace is
// not allowed.
bool Base64Decode(const char* text, size_t length, std::string& bytes);

}  // namespace sasl

#endif
