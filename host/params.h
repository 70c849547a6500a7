// Parses a parameter list as it follows "exec master..mailquarry":
//   'text'           a varchar (SQL quoting: '' is one quote)
//   N'text'          an nvarchar
//   123, -1          an int
//   NULL             an int without data (any case)
//   CAST(value AS type)
//                    a value of another type: value is one of the above or
//                    a binary constant 0x...; type is varchar(n), char(n),
//                    nvarchar(n), nchar(n) (n defaults to 30, as in T-SQL),
//                    ntext, tinyint, smallint, int or bigint. A text is cut
//                    to n and a char or nchar padded to n with spaces; a
//                    binary constant gives the bytes themselves (for the
//                    Unicode types: UTF-16, little-endian).
// Keywords in any case. Literals are separated by commas; an empty list has
// no parameters.
#ifndef MAILQUARRY_HOST_PARAMS_H
#define MAILQUARRY_HOST_PARAMS_H

#include <string>
#include <vector>

#include "host/call.h"

namespace host {

// False with a reason in `error` when the list does not parse.
bool ParseParams(const std::string& text, std::vector<Param>* params, std::string* error);

}  // namespace host

#endif
