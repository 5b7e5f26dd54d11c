// InfluxDB 1.x from the system (Debian's influxd), run by a test on loopback
// ports with its meta, data and WAL directories in a temporary one, as a
// second line-protocol store behind the gateway.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tests/support/store_server.h"

namespace harrowlark::testing {

class InfluxDB : public StoreServer {
 public:
  // Starts it on free loopback ports, waits until /ping answers 204 and
  // creates the database. Throws when it is missing or does not come up.
  explicit InfluxDB(std::string database = "fleet");
  // "http://127.0.0.1:<port>/write?db=<database>", its line protocol endpoint.
  std::string WriteURL() const;
  // Runs one InfluxQL statement in the database, times in whole seconds;
  // returns the answer's JSON body ("" when there was no answer).
  std::string Query(std::string_view statement) const;

 private:
  std::string database_;
};

}  // namespace harrowlark::testing
