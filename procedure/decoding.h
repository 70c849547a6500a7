// What the deliveries that decode keep for the whole call: the field
// decoder with its tally of charsets it could not read, the header reader
// and the buffers of a row, kept from one message to the next so that a
// walk allocates nothing once they have grown; and how many values were
// cut to fit their columns. The walk makes it at the first use, and the
// command step reads it for the notes after the rows.
#ifndef MAILQUARRY_PROCEDURE_DECODING_H
#define MAILQUARRY_PROCEDURE_DECODING_H

#include <cstdint>
#include <string>

#include "mime/envelope.h"
#include "mime/field_decoder.h"
#include "mime/header_reader.h"

struct CDecoding {
  CFieldDecoder decoder;
  CHeaderReader headers;
  CEnvelope envelope;
  CEnvelopeRow envelopeRow;
  std::string address;   // the sender's address, in the server's code page
  std::u16string value;  // a header field's value
  int32_t valuesCut = 0;
};

#endif
