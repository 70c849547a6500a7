// A header field made of a value and parameters (Content-Type, RFC 2045
// 5.1; Content-Disposition, RFC 2183), read leniently: comments and white
// space dropped, names in any case, values as tokens or quoted strings, and
// RFC 2231's forms (`name*=charset'language'%xx`, sections `name*0`,
// `name*1*`, ...).
#ifndef MAILQUARRY_MIME_FIELD_PARAMETERS_H
#define MAILQUARRY_MIME_FIELD_PARAMETERS_H

#include <string>
#include <vector>

#include "mime/field_decoder.h"

// A parameter's value as bytes.
struct CParameterValue {
  std::string bytes;
  // RFC 2231's extended form: the bytes are percent-decoded and in
  // `charset` (empty when the sender named none). Otherwise the bytes are as
  // sent, and may hold encoded words.
  bool extended = false;
  std::string charset;
};

class CFieldParameters {
 public:
  CFieldParameters() = default;
  explicit CFieldParameters(const std::string& raw) { Parse(raw); }
  void Parse(const std::string& raw);

  // The value before the first ";", comments and white space dropped, in
  // lower case.
  const std::string& Value() const { return m_value; }
  // The parameter `name` (lower case): its extended form when the field
  // has one (the sections in the order of their numbers, joined), else its
  // first plain occurrence. False when the field has neither.
  bool Find(const char* name, CParameterValue* value) const;

 private:
  struct Parameter {
    std::string name;  // lower case, without "*" and section
    int section = -1;  // -1: not one of several sections
    bool extended = false;
    std::string value;  // unquoted
  };

  std::string m_value;
  std::vector<Parameter> m_parameters;
};

// The media type of a Content-Type value as `type/subtype` in lower case;
// empty when the value is not of that form.
std::string MediaType(const CFieldParameters& contentType);

// A parameter that names a file, decoded into UTF-16 and trimmed: the
// extended form in its charset, a plain value with its encoded words; raw
// bytes, and a missing charset, as UTF-8 when they are UTF-8, otherwise
// windows-1252; a charset nobody knows as windows-1252, counted.
void DecodeParameterText(CFieldDecoder& decoder, const CParameterValue& value, std::u16string* out);

#endif
