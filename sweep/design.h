// A design table: an explicit list of runs for a sweep, in place of the
// Cartesian product of [vary].  A CSV file whose header names parameters
// (by the names `--set` accepts) and, optionally, a column `seed`; every
// further line is one parameter combination:
//
//   Pinf0,Kmix,seed
//   0.05,10,0
//   0.0731,60,1
//
// Fields may be quoted as RFC 4180 writes them; spaces around a field are
// dropped, blank lines skipped, a UTF-8 byte order mark and CRLF line ends
// accepted.  This file only splits the table into fields, with the line
// each came from; the sweep plan reads the values against the base file.
#pragma once
#include <string>
#include <vector>

namespace plasmosim::sweep {

struct DesignTable {
  std::vector<std::string> columns;
  int header_line = 1;
  struct Row {
    int line = 0;  // of the file, from 1
    std::vector<std::string> fields;
  };
  std::vector<Row> rows;
};

// InputError "FILE:LINE: ..." for a table that cannot be split: no header,
// an empty or repeated column name, a row with another number of fields
// than the header, a quote left open or a stray quote, an empty field, or
// no rows at all.
DesignTable parse_design(const std::string& text, const std::string& path);

}  // namespace plasmosim::sweep
