// TLS on Windows through Schannel (SSPI, secur32.dll), with the server's
// certificate checked through crypt32.dll. Both libraries are loaded when a
// connection first needs TLS and released with it, so the library's import
// table names neither and a plain call loads nothing new. Schannel is told
// to leave the certificate to us (SCH_CRED_MANUAL_CRED_VALIDATION): the
// chain must end in a trusted root with no error, and the SSL policy check
// with the host name must pass too; or, with a fingerprint, the SHA-256
// digest of the certificate must equal it. The bytes between Schannel and
// the server go through the socket seam, so every wait is bounded.
#include "platform/tls.h"

#define WIN32_LEAN_AND_MEAN
#define SECURITY_WIN32
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <sspi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/sha256.h"

namespace platform {

namespace {

// The crypt32 functions used, taken by name at run time.
struct Crypt32 {
  decltype(&CertGetCertificateChain) getChain = nullptr;
  decltype(&CertVerifyCertificateChainPolicy) verifyPolicy = nullptr;
  decltype(&CertFreeCertificateChain) freeChain = nullptr;
  decltype(&CertFreeCertificateContext) freeCertificate = nullptr;
};

constexpr unsigned long kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                          ISC_REQ_CONFIDENTIALITY | ISC_RET_EXTENDED_ERROR |
                                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
constexpr size_t kReadChunk = 16 * 1024;

}  // namespace

struct TlsStream {
  HMODULE secur32 = nullptr;
  HMODULE crypt32Module = nullptr;
  PSecurityFunctionTableA sspi = nullptr;
  Crypt32 crypt32;
  CredHandle credentials{};
  bool haveCredentials = false;
  CtxtHandle context{};
  bool haveContext = false;
  SecPkgContext_StreamSizes sizes{};
  SocketHandle socket = kInvalidSocket;
  std::string host;
  std::string incoming;   // received and not yet decrypted
  std::string plain;      // decrypted and not yet handed out
  int socketResult = 1;   // why the last socket exchange stopped

  ~TlsStream() {
    if (haveContext) sspi->DeleteSecurityContext(&context);
    if (haveCredentials) sspi->FreeCredentialsHandle(&credentials);
    if (crypt32Module != nullptr) FreeLibrary(crypt32Module);
    if (secur32 != nullptr) FreeLibrary(secur32);
  }
};

namespace {

template <typename Function>
bool Take(HMODULE module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return function != nullptr;
}

bool Load(TlsStream& stream) {
  stream.secur32 = LoadLibraryA("secur32.dll");
  stream.crypt32Module = LoadLibraryA("crypt32.dll");
  if (stream.secur32 == nullptr || stream.crypt32Module == nullptr) return false;
  INIT_SECURITY_INTERFACE_A init = nullptr;
  if (!Take(stream.secur32, "InitSecurityInterfaceA", init)) return false;
  stream.sspi = init();
  Crypt32& c = stream.crypt32;
  return stream.sspi != nullptr && Take(stream.crypt32Module, "CertGetCertificateChain", c.getChain) &&
         Take(stream.crypt32Module, "CertVerifyCertificateChainPolicy", c.verifyPolicy) &&
         Take(stream.crypt32Module, "CertFreeCertificateChain", c.freeChain) &&
         Take(stream.crypt32Module, "CertFreeCertificateContext", c.freeCertificate);
}

bool SendAll(TlsStream& stream, const char* data, size_t length, uint32_t waitLimitMs) {
  size_t sent = 0;
  while (sent < length) {
    const int now = SendWithin(stream.socket, data + sent, static_cast<int>(length - sent),
                               waitLimitMs);
    if (now < 1) {
      stream.socketResult = now;
      return false;
    }
    sent += static_cast<size_t>(now);
  }
  return true;
}

// Appends what the server sends next to `incoming`; false when nothing came.
bool Fill(TlsStream& stream, uint32_t waitLimitMs) {
  char chunk[kReadChunk];
  const int received = ReceiveWithin(stream.socket, chunk, sizeof chunk, waitLimitMs);
  stream.socketResult = received;
  if (received < 1) return false;
  stream.incoming.append(chunk, static_cast<size_t>(received));
  return true;
}

// Sends the token Schannel made, and frees it.
bool SendToken(TlsStream& stream, SecBuffer& token, uint32_t waitLimitMs) {
  if (token.pvBuffer == nullptr) return true;
  const bool sent = token.cbBuffer == 0 ||
                    SendAll(stream, static_cast<const char*>(token.pvBuffer), token.cbBuffer,
                            waitLimitMs);
  stream.sspi->FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
  return sent;
}

TlsFailure FailureOfStatus(SECURITY_STATUS status, char* detail, size_t size) {
  switch (status) {
    case SEC_E_ALGORITHM_MISMATCH:
    case SEC_E_UNSUPPORTED_FUNCTION:
      return TlsFailure::kProtocol;
    default:
      std::snprintf(detail, size, "status 0x%08lX", static_cast<unsigned long>(status));
      return TlsFailure::kOther;
  }
}

TlsFailure Handshake(TlsStream& stream, uint32_t waitLimitMs, char* detail, size_t size) {
  bool first = true;
  for (;;) {
    SecBuffer inBuffers[2] = {};
    inBuffers[0].BufferType = SECBUFFER_TOKEN;
    inBuffers[0].pvBuffer = stream.incoming.empty() ? nullptr : &stream.incoming[0];
    inBuffers[0].cbBuffer = static_cast<unsigned long>(stream.incoming.size());
    inBuffers[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc in{SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffers[1] = {};
    outBuffers[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc out{SECBUFFER_VERSION, 1, outBuffers};
    unsigned long attributes = 0;
    SECURITY_STATUS status = stream.sspi->InitializeSecurityContextA(
        &stream.credentials, first ? nullptr : &stream.context,
        const_cast<char*>(stream.host.c_str()), kContextRequest, 0, 0, first ? nullptr : &in, 0,
        first ? &stream.context : nullptr, &out, &attributes, nullptr);
    if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
      stream.haveContext = true;
    }
    first = false;
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (!Fill(stream, waitLimitMs)) {
        return stream.socketResult == kTimedOut ? TlsFailure::kTimedOut : TlsFailure::kClosed;
      }
      continue;
    }
    // What Schannel has not read belongs to the next step.
    if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0 &&
        inBuffers[1].cbBuffer <= stream.incoming.size()) {
      stream.incoming.erase(0, stream.incoming.size() - inBuffers[1].cbBuffer);
    } else if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
      stream.incoming.clear();
    }
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
        (FAILED(status) && (attributes & ISC_RET_EXTENDED_ERROR) != 0)) {
      // A failing server is told why (an alert) where Schannel made one.
      if (!SendToken(stream, outBuffers[0], waitLimitMs) && !FAILED(status)) {
        return stream.socketResult == kTimedOut ? TlsFailure::kTimedOut : TlsFailure::kClosed;
      }
    } else if (outBuffers[0].pvBuffer != nullptr) {
      stream.sspi->FreeContextBuffer(outBuffers[0].pvBuffer);
    }
    if (status == SEC_E_OK) return TlsFailure::kNone;
    if (FAILED(status)) return FailureOfStatus(status, detail, size);
    if (status != SEC_I_CONTINUE_NEEDED) return FailureOfStatus(status, detail, size);
    if (stream.incoming.empty() && !Fill(stream, waitLimitMs)) {
      return stream.socketResult == kTimedOut ? TlsFailure::kTimedOut : TlsFailure::kClosed;
    }
  }
}

TlsFailure FailureOfChain(DWORD errors) {
  if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return TlsFailure::kExpired;
  return TlsFailure::kUntrusted;
}

TlsFailure FailureOfPolicy(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return TlsFailure::kWrongName;
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return TlsFailure::kExpired;
    default:
      return TlsFailure::kUntrusted;
  }
}

// The server's certificate against the fingerprint, or against the trusted
// roots and the host name.
TlsFailure CheckCertificate(TlsStream& stream, const unsigned char* sha256) {
  PCCERT_CONTEXT certificate = nullptr;
  if (stream.sspi->QueryContextAttributesA(&stream.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                           &certificate) != SEC_E_OK ||
      certificate == nullptr) {
    return TlsFailure::kUntrusted;
  }
  TlsFailure failure = TlsFailure::kNone;
  if (sha256 != nullptr) {
    unsigned char digest[kTlsFingerprintSize];
    Sha256(certificate->pbCertEncoded, certificate->cbCertEncoded, digest);
    if (std::memcmp(digest, sha256, kTlsFingerprintSize) != 0) failure = TlsFailure::kFingerprint;
  } else {
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!stream.crypt32.getChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                 &chainPara, 0, nullptr, &chain) ||
        chain == nullptr) {
      failure = TlsFailure::kUntrusted;
    } else {
      const DWORD chainErrors = chain->TrustStatus.dwErrorStatus;
      std::wstring name(stream.host.begin(), stream.host.end());
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.pwszServerName = &name[0];
      CERT_CHAIN_POLICY_PARA policyPara{};
      policyPara.cbSize = sizeof policyPara;
      policyPara.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS policyStatus{};
      policyStatus.cbSize = sizeof policyStatus;
      const BOOL checked = stream.crypt32.verifyPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara,
                                                       &policyStatus);
      if (chainErrors != 0) {
        failure = FailureOfChain(chainErrors);
      } else if (!checked) {
        failure = TlsFailure::kUntrusted;
      } else if (policyStatus.dwError != 0) {
        failure = FailureOfPolicy(policyStatus.dwError);
      }
      stream.crypt32.freeChain(chain);
    }
  }
  stream.crypt32.freeCertificate(certificate);
  return failure;
}

TlsFailure Start(TlsStream& stream, const char* host, const unsigned char* sha256,
                 uint32_t waitLimitMs, char* detail, size_t size) {
  if (!Load(stream)) return TlsFailure::kUnavailable;
  stream.host = host;
  SCHANNEL_CRED credentials{};
  credentials.dwVersion = SCHANNEL_CRED_VERSION;
  credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TimeStamp expiry{};
  const SECURITY_STATUS acquired = stream.sspi->AcquireCredentialsHandleA(
      nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &credentials,
      nullptr, nullptr, &stream.credentials, &expiry);
  if (acquired != SEC_E_OK) return FailureOfStatus(acquired, detail, size);
  stream.haveCredentials = true;
  const TlsFailure handshake = Handshake(stream, waitLimitMs, detail, size);
  if (handshake != TlsFailure::kNone) return handshake;
  const TlsFailure certificate = CheckCertificate(stream, sha256);
  if (certificate != TlsFailure::kNone) return certificate;
  if (stream.sspi->QueryContextAttributesA(&stream.context, SECPKG_ATTR_STREAM_SIZES,
                                           &stream.sizes) != SEC_E_OK) {
    std::snprintf(detail, size, "no stream sizes");
    return TlsFailure::kOther;
  }
  return TlsFailure::kNone;
}

}  // namespace

TlsStream* TlsConnect(SocketHandle socket, const char* host, const unsigned char* sha256,
                      uint32_t waitLimitMs, TlsFailure* failure, char* detail,
                      size_t detailSize) {
  if (detail != nullptr && detailSize > 0) detail[0] = '\0';
  TlsStream* stream = new TlsStream;
  stream->socket = socket;
  *failure = Start(*stream, host, sha256, waitLimitMs, detail, detailSize);
  if (*failure == TlsFailure::kNone) return stream;
  delete stream;
  return nullptr;
}

int TlsSend(TlsStream* stream, const char* data, int length, uint32_t waitLimitMs) {
  if (stream == nullptr || data == nullptr || length <= 0) return -1;
  const unsigned long count =
      static_cast<unsigned long>(length) < stream->sizes.cbMaximumMessage
          ? static_cast<unsigned long>(length)
          : stream->sizes.cbMaximumMessage;
  std::string record(stream->sizes.cbHeader + count + stream->sizes.cbTrailer, '\0');
  std::memcpy(&record[stream->sizes.cbHeader], data, count);
  SecBuffer buffers[4] = {};
  buffers[0].BufferType = SECBUFFER_STREAM_HEADER;
  buffers[0].pvBuffer = &record[0];
  buffers[0].cbBuffer = stream->sizes.cbHeader;
  buffers[1].BufferType = SECBUFFER_DATA;
  buffers[1].pvBuffer = &record[stream->sizes.cbHeader];
  buffers[1].cbBuffer = count;
  buffers[2].BufferType = SECBUFFER_STREAM_TRAILER;
  buffers[2].pvBuffer = &record[stream->sizes.cbHeader + count];
  buffers[2].cbBuffer = stream->sizes.cbTrailer;
  buffers[3].BufferType = SECBUFFER_EMPTY;
  SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
  if (stream->sspi->EncryptMessage(&stream->context, 0, &description, 0) != SEC_E_OK) return -1;
  const size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
  if (!SendAll(*stream, record.data(), total, waitLimitMs)) {
    return stream->socketResult == kTimedOut ? kTimedOut : -1;
  }
  return static_cast<int>(count);
}

int TlsReceive(TlsStream* stream, char* buffer, int size, uint32_t waitLimitMs) {
  if (stream == nullptr || buffer == nullptr || size <= 0) return -1;
  while (stream->plain.empty()) {
    if (!stream->incoming.empty()) {
      SecBuffer buffers[4] = {};
      buffers[0].BufferType = SECBUFFER_DATA;
      buffers[0].pvBuffer = &stream->incoming[0];
      buffers[0].cbBuffer = static_cast<unsigned long>(stream->incoming.size());
      for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status =
          stream->sspi->DecryptMessage(&stream->context, &description, 0, nullptr);
      if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED ||
          status == SEC_I_RENEGOTIATE) {
        std::string extra;
        for (const SecBuffer& b : buffers) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
            stream->plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
            extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          }
        }
        stream->incoming.swap(extra);
        // The server's close_notify: the end of the data.
        if (status == SEC_I_CONTEXT_EXPIRED && stream->plain.empty()) return 0;
        // A renegotiation is not taken part in: the connection ends.
        if (status == SEC_I_RENEGOTIATE && stream->plain.empty()) return -1;
        continue;
      }
      if (status != SEC_E_INCOMPLETE_MESSAGE) return -1;
    }
    if (!Fill(*stream, waitLimitMs)) {
      return stream->socketResult == kTimedOut ? kTimedOut : stream->socketResult == 0 ? 0 : -1;
    }
  }
  const size_t count =
      stream->plain.size() < static_cast<size_t>(size) ? stream->plain.size() : static_cast<size_t>(size);
  std::memcpy(buffer, stream->plain.data(), count);
  stream->plain.erase(0, count);
  return static_cast<int>(count);
}

void TlsClose(TlsStream* stream, uint32_t waitLimitMs) {
  if (stream == nullptr) return;
  // close_notify: Schannel makes it after the shutdown control token; it is
  // sent within the limit, and the server's is not awaited.
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc controlDescription{SECBUFFER_VERSION, 1, &control};
  if (stream->sspi->ApplyControlToken(&stream->context, &controlDescription) == SEC_E_OK) {
    SecBuffer outBuffers[1] = {};
    outBuffers[0].BufferType = SECBUFFER_TOKEN;
    SecBufferDesc out{SECBUFFER_VERSION, 1, outBuffers};
    unsigned long attributes = 0;
    const SECURITY_STATUS status = stream->sspi->InitializeSecurityContextA(
        &stream->credentials, &stream->context, const_cast<char*>(stream->host.c_str()),
        kContextRequest, 0, 0, nullptr, 0, nullptr, &out, &attributes, nullptr);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
      SendToken(*stream, outBuffers[0], waitLimitMs);
    } else if (outBuffers[0].pvBuffer != nullptr) {
      stream->sspi->FreeContextBuffer(outBuffers[0].pvBuffer);
    }
  }
  delete stream;
}

}  // namespace platform
