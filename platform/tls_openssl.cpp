// TLS through OpenSSL 3. The TLS engine works on two memory buffers, and
// the bytes between them and the server go through the socket seam, so the
// waits are the socket seam's (bounded, and a peer that has gone raises no
// SIGPIPE in the host). Each connection has its own context: nothing is
// shared between calls. OpenSSL checks the chain (a trusted root, the
// dates, the server-authentication purpose); the names are judged by the
// rules both platforms share (cert_names), not by OpenSSL's own.
#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cert_names.h"

namespace platform {

struct TlsStream {
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  BIO* incoming = nullptr;  // owned by ssl
  BIO* outgoing = nullptr;  // owned by ssl
  SocketHandle socket = kInvalidSocket;
  StopCheck stop;
  std::string host;
  // Why the last exchange with the socket stopped.
  int socketResult = 1;

  ~TlsStream() {
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
  }
};

namespace {

constexpr int kChunk = 16 * 1024;

// The subjectAltName entries that can name a server.
CertNames NamesOf(X509* certificate) {
  CertNames names;
  auto* entries = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (entries == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(entries); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
    const ASN1_STRING* value = entry->type == GEN_DNS     ? entry->d.dNSName
                               : entry->type == GEN_IPADD ? entry->d.iPAddress
                                                          : nullptr;
    if (value == nullptr) continue;
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<size_t>(ASN1_STRING_length(value)));
    (entry->type == GEN_DNS ? names.dnsNames : names.addresses).push_back(std::move(bytes));
  }
  GENERAL_NAMES_free(entries);
  return names;
}

// Replaces OpenSSL's check of the chain for the handshake: the chain as
// OpenSSL checks it, then the leaf's names. No exception leaves it into
// OpenSSL's frames.
int VerifyChainAndNames(X509_STORE_CTX* store, void* argument) {
  const int verified = X509_verify_cert(store);
  if (verified <= 0) return verified;
  const TlsStream& stream = *static_cast<const TlsStream*>(argument);
  try {
    if (CertificateNamesHost(NamesOf(X509_STORE_CTX_get0_cert(store)), stream.host.c_str())) {
      return 1;
    }
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  } catch (...) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_OUT_OF_MEM);
  }
  return 0;
}

// Sends whatever the engine has written; false when the socket would not
// take it within the limit.
bool Flush(TlsStream& stream, uint32_t waitLimitMs) {
  char chunk[kChunk];
  while (BIO_ctrl_pending(stream.outgoing) > 0) {
    const int length = BIO_read(stream.outgoing, chunk, sizeof chunk);
    if (length <= 0) return false;
    int sent = 0;
    while (sent < length) {
      const int now =
          SendWithin(stream.socket, chunk + sent, length - sent, waitLimitMs, stream.stop);
      if (now < 1) {
        stream.socketResult = now;
        return false;
      }
      sent += now;
    }
  }
  return true;
}

// Hands the engine what the server sends next; false when nothing came.
bool Fill(TlsStream& stream, uint32_t waitLimitMs) {
  char chunk[kChunk];
  const int received =
      ReceiveWithin(stream.socket, chunk, sizeof chunk, waitLimitMs, stream.stop);
  stream.socketResult = received;
  if (received < 1) return false;
  return BIO_write(stream.incoming, chunk, received) == received;
}

// Runs one engine operation until it completes, moving bytes as it asks.
// The operation's result, or -1 when it failed (see SSL_get_error and
// stream.socketResult).
template <typename Operation>
int Drive(TlsStream& stream, uint32_t waitLimitMs, Operation operation, int* sslError) {
  for (;;) {
    ERR_clear_error();
    const int result = operation();
    const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(stream.ssl, result);
    if (!Flush(stream, waitLimitMs)) {
      *sslError = SSL_ERROR_SYSCALL;
      return -1;
    }
    if (result > 0) return result;
    *sslError = error;
    if (error == SSL_ERROR_WANT_WRITE) continue;
    if (error != SSL_ERROR_WANT_READ) return -1;
    if (!Fill(stream, waitLimitMs)) {
      *sslError = SSL_ERROR_SYSCALL;
      return -1;
    }
  }
}

void Describe(char* detail, size_t size, const char* text) {
  if (detail == nullptr || size == 0) return;
  std::snprintf(detail, size, "%s", text);
}

// What made a handshake fail.
TlsFailure Classify(const TlsStream& stream, int sslError, char* detail, size_t detailSize) {
  const long verified = SSL_get_verify_result(stream.ssl);
  if (verified != X509_V_OK) {
    switch (verified) {
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return TlsFailure::kExpired;
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TlsFailure::kWrongName;
      default:
        Describe(detail, detailSize, X509_verify_cert_error_string(verified));
        return TlsFailure::kUntrusted;
    }
  }
  if (sslError == SSL_ERROR_SYSCALL && stream.socketResult == kTimedOut) {
    return TlsFailure::kTimedOut;
  }
  if (sslError == SSL_ERROR_SYSCALL && stream.socketResult == kStopped) {
    return TlsFailure::kStopped;
  }
  // Closed or reset: which one a client sees when the server hangs up in the
  // middle of the handshake depends on timing (a reset when its ClientHello
  // arrives after the close), so both are the server closing.
  if ((sslError == SSL_ERROR_SYSCALL && (stream.socketResult == 0 || stream.socketResult == -1)) ||
      sslError == SSL_ERROR_ZERO_RETURN) {
    return TlsFailure::kClosed;
  }
  const unsigned long code = ERR_peek_error();
  switch (ERR_GET_REASON(code)) {
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return TlsFailure::kClosed;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      return TlsFailure::kProtocol;
    default:
      break;
  }
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  Describe(detail, detailSize, reason != nullptr ? reason : "");
  return TlsFailure::kOther;
}

bool FingerprintMatches(SSL* ssl, const unsigned char* sha256) {
  X509* certificate = SSL_get1_peer_certificate(ssl);
  if (certificate == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool digested = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
  X509_free(certificate);
  return digested && length == kTlsFingerprintSize &&
         std::memcmp(digest, sha256, kTlsFingerprintSize) == 0;
}

}  // namespace

TlsStream* TlsConnect(SocketHandle socket, const char* host, const unsigned char* sha256,
                      uint32_t waitLimitMs, const StopCheck& stop, TlsFailure* failure,
                      char* detail, size_t detailSize) {
  Describe(detail, detailSize, "");
  *failure = TlsFailure::kOther;
  TlsStream* stream = new TlsStream;
  stream->socket = socket;
  stream->stop = stop;
  stream->host = host;
  ERR_clear_error();
  stream->context = SSL_CTX_new(TLS_client_method());
  bool ready = stream->context != nullptr &&
               SSL_CTX_set_min_proto_version(stream->context, TLS1_2_VERSION) == 1;
  if (ready && sha256 == nullptr) {
    ready = SSL_CTX_set_default_verify_paths(stream->context) == 1 &&
            SSL_CTX_set_purpose(stream->context, X509_PURPOSE_SSL_SERVER) == 1;
    SSL_CTX_set_verify(stream->context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(stream->context, VerifyChainAndNames, stream);
  }
  if (ready) stream->ssl = SSL_new(stream->context);
  ready = ready && stream->ssl != nullptr;
  if (ready) {
    stream->incoming = BIO_new(BIO_s_mem());
    stream->outgoing = BIO_new(BIO_s_mem());
    ready = stream->incoming != nullptr && stream->outgoing != nullptr;
    if (ready) {
      SSL_set_bio(stream->ssl, stream->incoming, stream->outgoing);
    } else {
      BIO_free(stream->incoming);
      BIO_free(stream->outgoing);
    }
  }
  // A server name is sent for a name only: the protocol has no form for an
  // address.
  if (ready && !IsNumericHost(host)) ready = SSL_set_tlsext_host_name(stream->ssl, host) == 1;
  if (!ready) {
    Describe(detail, detailSize, "the TLS library could not be set up");
    delete stream;
    return nullptr;
  }

  SSL_set_connect_state(stream->ssl);
  int sslError = SSL_ERROR_NONE;
  if (Drive(*stream, waitLimitMs, [stream] { return SSL_do_handshake(stream->ssl); },
            &sslError) < 1) {
    *failure = Classify(*stream, sslError, detail, detailSize);
    delete stream;
    return nullptr;
  }
  if (sha256 != nullptr && !FingerprintMatches(stream->ssl, sha256)) {
    *failure = TlsFailure::kFingerprint;
    delete stream;
    return nullptr;
  }
  *failure = TlsFailure::kNone;
  return stream;
}

int TlsSend(TlsStream* stream, const char* data, int length, uint32_t waitLimitMs) {
  if (stream == nullptr || data == nullptr || length <= 0) return -1;
  int sslError = SSL_ERROR_NONE;
  const int sent = Drive(*stream, waitLimitMs,
                         [&] { return SSL_write(stream->ssl, data, length); }, &sslError);
  if (sent > 0) return sent;
  return stream->socketResult == kTimedOut || stream->socketResult == kStopped
             ? stream->socketResult
             : -1;
}

int TlsReceive(TlsStream* stream, char* buffer, int size, uint32_t waitLimitMs) {
  if (stream == nullptr || buffer == nullptr || size <= 0) return -1;
  int sslError = SSL_ERROR_NONE;
  const int received = Drive(*stream, waitLimitMs,
                             [&] { return SSL_read(stream->ssl, buffer, size); }, &sslError);
  if (received > 0) return received;
  if (sslError == SSL_ERROR_ZERO_RETURN) return 0;
  if (sslError == SSL_ERROR_SYSCALL) {
    if (stream->socketResult == 0) return 0;
    if (stream->socketResult == kTimedOut || stream->socketResult == kStopped) {
      return stream->socketResult;
    }
  }
  return -1;
}

void TlsClose(TlsStream* stream, uint32_t waitLimitMs) {
  if (stream == nullptr) return;
  // One call queues close_notify; it is sent, and the server's is not
  // awaited.
  ERR_clear_error();
  if (SSL_is_init_finished(stream->ssl)) {
    SSL_shutdown(stream->ssl);
    Flush(*stream, waitLimitMs);
  }
  delete stream;
}

}  // namespace platform
