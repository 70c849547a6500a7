// TLS on Windows through Schannel (SSPI, secur32.dll), with the server's
// certificate checked through crypt32.dll. Both libraries are loaded when a
// connection first needs TLS and released with it, so the library's import
// table names neither and a plain call loads nothing new. Schannel offers
// TLS 1.3 and 1.2 where Windows has a TLS 1.3 of its own (Windows 11 and
// Server 2022 on), TLS 1.2 elsewhere, and is told to leave the certificate
// to us (SCH_CRED_MANUAL_CRED_VALIDATION): the chain must end in a trusted
// root with no error and be valid for server authentication, the SSL
// policy check must pass, and the certificate's names are judged by the
// rules both platforms share (cert_names); or, with a fingerprint, the
// SHA-256 digest of the certificate must equal it. The bytes between
// Schannel and the server go through the socket seam, so every wait is
// bounded.
#include "platform/tls.h"

#define WIN32_LEAN_AND_MEAN
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS, which name UNICODE_STRING.
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <sspi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/cert_names.h"
#include "platform/sha256.h"

namespace platform {

namespace {

// The crypt32 functions used, taken by name at run time.
struct Crypt32 {
  decltype(&CertGetCertificateChain) getChain = nullptr;
  decltype(&CertVerifyCertificateChainPolicy) verifyPolicy = nullptr;
  decltype(&CertFreeCertificateChain) freeChain = nullptr;
  decltype(&CertFreeCertificateContext) freeCertificate = nullptr;
  decltype(&CertFindExtension) findExtension = nullptr;
  decltype(&CryptDecodeObjectEx) decode = nullptr;
  decltype(&CryptEncodeObjectEx) encode = nullptr;
};

constexpr unsigned long kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                          ISC_REQ_CONFIDENTIALITY | ISC_RET_EXTENDED_ERROR |
                                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
constexpr size_t kReadChunk = 16 * 1024;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID of the SSL chain policy.
constexpr DWORD kIgnoreNames = 0x00001000;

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
  StopCheck stop;
  std::string host;
  std::string incoming;   // received and not yet decrypted
  std::string plain;      // decrypted and not yet handed out
  int socketResult = 1;   // why the last socket exchange stopped
  bool ended = false;     // a renegotiation was refused: no more data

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
         Take(stream.crypt32Module, "CertFreeCertificateContext", c.freeCertificate) &&
         Take(stream.crypt32Module, "CertFindExtension", c.findExtension) &&
         Take(stream.crypt32Module, "CryptDecodeObjectEx", c.decode) &&
         Take(stream.crypt32Module, "CryptEncodeObjectEx", c.encode);
}

bool SendAll(TlsStream& stream, const char* data, size_t length, uint32_t waitLimitMs) {
  size_t sent = 0;
  while (sent < length) {
    const int now = SendWithin(stream.socket, data + sent, static_cast<int>(length - sent),
                               waitLimitMs, stream.stop);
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
  const int received =
      ReceiveWithin(stream.socket, chunk, sizeof chunk, waitLimitMs, stream.stop);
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
    case SEC_E_CERT_EXPIRED:
      return TlsFailure::kExpired;
    case SEC_E_UNTRUSTED_ROOT:
    case SEC_E_CERT_UNKNOWN:
      return TlsFailure::kUntrusted;
    case SEC_E_WRONG_PRINCIPAL:
      return TlsFailure::kWrongName;
    default:
      std::snprintf(detail, size, "status 0x%08lX", static_cast<unsigned long>(status));
      return TlsFailure::kOther;
  }
}

// True when `received` holds a fatal alert by which the server says it has
// no protocol version or cipher in common with us (handshake_failure,
// protocol_version, insufficient_security). Schannel reports such an alert
// only as a failed message, and Wine's as an internal error; the alert
// itself says why, in clear text, as it answers our first message.
bool ServerFoundNothingInCommon(const std::string& received) {
  constexpr unsigned char kAlert = 21, kFatal = 2;
  constexpr size_t kHeader = 5;
  size_t at = 0;
  while (received.size() - at >= kHeader) {
    const auto* record = reinterpret_cast<const unsigned char*>(received.data() + at);
    const size_t length = static_cast<size_t>(record[3]) << 8 | record[4];
    if (record[0] == kAlert && length == 2 && received.size() - at >= kHeader + 2 &&
        record[5] == kFatal) {
      const unsigned char description = record[6];
      return description == 40 || description == 70 || description == 71;
    }
    at += kHeader + length;
    if (at > received.size()) break;
  }
  return false;
}

// Why a handshake's exchange with the socket ended.
TlsFailure FailureOfSocket(const TlsStream& stream) {
  if (stream.socketResult == kTimedOut) return TlsFailure::kTimedOut;
  if (stream.socketResult == kStopped) return TlsFailure::kStopped;
  return TlsFailure::kClosed;
}

// What a send or receive that the socket ended answers.
int ResultOfSocket(const TlsStream& stream) {
  if (stream.socketResult == kTimedOut || stream.socketResult == kStopped) {
    return stream.socketResult;
  }
  return stream.socketResult == 0 ? 0 : -1;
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
        return FailureOfSocket(stream);
      }
      continue;
    }
    const bool nothingInCommon = FAILED(status) && ServerFoundNothingInCommon(stream.incoming);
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
        return FailureOfSocket(stream);
      }
    } else if (outBuffers[0].pvBuffer != nullptr) {
      stream.sspi->FreeContextBuffer(outBuffers[0].pvBuffer);
    }
    if (status == SEC_E_OK) return TlsFailure::kNone;
    if (nothingInCommon) return TlsFailure::kProtocol;
    if (FAILED(status)) return FailureOfStatus(status, detail, size);
    if (status != SEC_I_CONTINUE_NEEDED) return FailureOfStatus(status, detail, size);
    if (stream.incoming.empty() && !Fill(stream, waitLimitMs)) {
      return FailureOfSocket(stream);
    }
  }
}

// A message of the handshake protocol after the handshake. In TLS 1.3 the
// server's session tickets and key updates come so, and Schannel reports
// them from DecryptMessage as a renegotiation, to be taken through
// InitializeSecurityContext with the bytes that follow them. They are done
// in that one step. A renegotiation of TLS 1.2 would need a new handshake,
// which could bring another certificate: it is not taken part in, and the
// connection ends (false).
bool TakeMessageAfterHandshake(TlsStream& stream, uint32_t waitLimitMs) {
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
    const SECURITY_STATUS status = stream.sspi->InitializeSecurityContextA(
        &stream.credentials, &stream.context, const_cast<char*>(stream.host.c_str()),
        kContextRequest, 0, 0, &in, 0, nullptr, &out, &attributes, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (!Fill(stream, waitLimitMs)) return false;
      continue;
    }
    if (status != SEC_E_OK) {
      if (outBuffers[0].pvBuffer != nullptr) stream.sspi->FreeContextBuffer(outBuffers[0].pvBuffer);
      return false;
    }
    // What follows the message is data.
    if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0 &&
        inBuffers[1].cbBuffer <= stream.incoming.size()) {
      stream.incoming.erase(0, stream.incoming.size() - inBuffers[1].cbBuffer);
    } else {
      stream.incoming.clear();
    }
    return SendToken(stream, outBuffers[0], waitLimitMs);
  }
}

TlsFailure FailureOfChain(DWORD errors) {
  if ((errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return TlsFailure::kExpired;
  return TlsFailure::kUntrusted;
}

// Memory that crypt32 allocated for a result.
struct LocalMemory {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The certificate's subjectAltName entries that can name a server. A
// decoded name ends at its first zero byte, so the entries are taken only
// when they encode back to exactly the extension's bytes: a name with a
// zero byte inside cannot pass for the part before it.
CertNames NamesOf(const Crypt32& crypt32, PCCERT_CONTEXT certificate) {
  CertNames names;
  const CERT_INFO& info = *certificate->pCertInfo;
  const PCERT_EXTENSION extension =
      crypt32.findExtension(szOID_SUBJECT_ALT_NAME2, info.cExtension, info.rgExtension);
  if (extension == nullptr) return names;
  const CRYPT_OBJID_BLOB& value = extension->Value;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!crypt32.decode(X509_ASN_ENCODING, X509_ALTERNATE_NAME, value.pbData, value.cbData,
                      CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
    return names;
  }
  const std::unique_ptr<CERT_ALT_NAME_INFO, LocalMemory> entries(decoded);
  BYTE* encoded = nullptr;
  DWORD encodedSize = 0;
  const bool faithful =
      crypt32.encode(X509_ASN_ENCODING, X509_ALTERNATE_NAME, decoded, CRYPT_ENCODE_ALLOC_FLAG,
                     nullptr, &encoded, &encodedSize) &&
      encodedSize == value.cbData && std::memcmp(encoded, value.pbData, encodedSize) == 0;
  LocalFree(encoded);
  for (DWORD i = 0; faithful && i < entries->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = entries->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
      std::string name;
      // An IA5String: anything beyond ASCII is kept as a byte no host holds.
      for (const wchar_t* c = entry.pwszDNSName; *c != L'\0'; ++c) {
        name += *c < 0x80 ? static_cast<char>(*c) : '\x7F';
      }
      names.dnsNames.push_back(name);
    } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      names.addresses.emplace_back(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                                   entry.IPAddress.cbData);
    }
  }
  return names;
}

// The names against the host; a certificate whose names cannot be read
// (no memory for them) is not trusted, and the chain is still released.
TlsFailure FailureOfNames(const TlsStream& stream, PCCERT_CONTEXT certificate) {
  try {
    return CertificateNamesHost(NamesOf(stream.crypt32, certificate), stream.host.c_str())
               ? TlsFailure::kNone
               : TlsFailure::kWrongName;
  } catch (...) {
    return TlsFailure::kUntrusted;
  }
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
    LPSTR serverAuthentication[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuthentication;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!stream.crypt32.getChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                 &chainPara, 0, nullptr, &chain) ||
        chain == nullptr) {
      failure = TlsFailure::kUntrusted;
    } else {
      const DWORD chainErrors = chain->TrustStatus.dwErrorStatus;
      // The names are judged below, by the rules OpenSSL's side follows too.
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.fdwChecks = kIgnoreNames;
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
      } else {
        failure = FailureOfNames(stream, certificate);
      }
      stream.crypt32.freeChain(chain);
    }
  }
  stream.crypt32.freeCertificate(certificate);
  return failure;
}

// True where Schannel has a TLS 1.3 of its own: Windows Server 2022 (build
// 20348) and Windows 11 on. Earlier Windows 10 builds carry an unfinished
// one that the registry can turn on, and it is not offered there. The
// version is read from ntdll, which does not answer by the program's
// manifest as GetVersionEx does.
bool SystemHasTls13() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  constexpr DWORD kFirstBuild = 20348;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  RtlGetVersionFn getVersion = nullptr;
  if (ntdll == nullptr || !Take(ntdll, "RtlGetVersion", getVersion)) return false;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (getVersion(&version) != 0) return false;
  return version.dwMajorVersion > 10 ||
         (version.dwMajorVersion == 10 && version.dwBuildNumber >= kFirstBuild);
}

// The client credentials: TLS 1.2 and, where the system has it, 1.3,
// through SCH_CREDENTIALS, the one structure that can ask for TLS 1.3; on
// systems that do not know it, SCHANNEL_CRED with TLS 1.2 alone.
SECURITY_STATUS AcquireCredentials(TlsStream& stream) {
  constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  const DWORD offered = SP_PROT_TLS1_2_CLIENT | (SystemHasTls13() ? SP_PROT_TLS1_3_CLIENT : 0);
  TLS_PARAMETERS parameters{};
  parameters.grbitDisabledProtocols = ~offered;
  SCH_CREDENTIALS credentials{};
  credentials.dwVersion = SCH_CREDENTIALS_VERSION;
  credentials.dwFlags = kFlags;
  credentials.cTlsParameters = 1;
  credentials.pTlsParameters = &parameters;
  TimeStamp expiry{};
  const SECURITY_STATUS acquired = stream.sspi->AcquireCredentialsHandleA(
      nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &credentials,
      nullptr, nullptr, &stream.credentials, &expiry);
  if (acquired == SEC_E_OK) return acquired;
  SCHANNEL_CRED older{};
  older.dwVersion = SCHANNEL_CRED_VERSION;
  older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  older.dwFlags = kFlags;
  return stream.sspi->AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                                SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr,
                                                nullptr, &stream.credentials, &expiry);
}

// False when the handshake settled on a version below TLS 1.2: a Schannel
// that takes SCH_CREDENTIALS but not its list of disabled versions (Wine's)
// offers the older ones too, and such a connection is refused as one with
// no version in common.
bool NegotiatedTls12OrLater(TlsStream& stream) {
  constexpr DWORD kOlder = SP_PROT_SSL2 | SP_PROT_SSL3 | SP_PROT_TLS1_0 | SP_PROT_TLS1_1;
  SecPkgContext_ConnectionInfo info{};
  // Every Schannel that takes SCH_CREDENTIALS answers this.
  if (stream.sspi->QueryContextAttributesA(&stream.context, SECPKG_ATTR_CONNECTION_INFO,
                                           &info) != SEC_E_OK) {
    return true;
  }
  return (info.dwProtocol & kOlder) == 0;
}

TlsFailure Start(TlsStream& stream, const char* host, const unsigned char* sha256,
                 uint32_t waitLimitMs, char* detail, size_t size) {
  if (!Load(stream)) return TlsFailure::kUnavailable;
  stream.host = host;
  const SECURITY_STATUS acquired = AcquireCredentials(stream);
  if (acquired != SEC_E_OK) return FailureOfStatus(acquired, detail, size);
  stream.haveCredentials = true;
  const TlsFailure handshake = Handshake(stream, waitLimitMs, detail, size);
  if (handshake != TlsFailure::kNone) return handshake;
  if (!NegotiatedTls12OrLater(stream)) return TlsFailure::kProtocol;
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
                      uint32_t waitLimitMs, const StopCheck& stop, TlsFailure* failure,
                      char* detail, size_t detailSize) {
  if (detail != nullptr && detailSize > 0) detail[0] = '\0';
  TlsStream* stream = new TlsStream;
  stream->socket = socket;
  stream->stop = stop;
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
    const int result = ResultOfSocket(*stream);
    return result == 0 ? -1 : result;
  }
  return static_cast<int>(count);
}

int TlsReceive(TlsStream* stream, char* buffer, int size, uint32_t waitLimitMs) {
  if (stream == nullptr || buffer == nullptr || size <= 0) return -1;
  while (stream->plain.empty()) {
    if (stream->ended) return -1;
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
        if (status == SEC_I_RENEGOTIATE && !TakeMessageAfterHandshake(*stream, waitLimitMs)) {
          stream->ended = true;
          if (stream->plain.empty()) return -1;
        }
        continue;
      }
      if (status != SEC_E_INCOMPLETE_MESSAGE) return -1;
    }
    if (!Fill(*stream, waitLimitMs)) return ResultOfSocket(*stream);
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
