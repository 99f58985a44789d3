/*
 * Turns block records into JSON and back through one field table, so that writing and reading
 * agree on the keys.
 */
#include "records/block.h"

#include "core/json.h"
#include "core/record.h"

namespace vigrel::records {
namespace {

const record::Table<Block> kFields{
    record::F("at", &Block::at),
    record::F("host", &Block::host),
    record::F("category", &Block::category),
    record::F("reason", &Block::reason),
    record::F("client", &Block::client, record::kOmitEmpty),
    record::F("action", &Block::action, record::kOmitEmpty),
    record::F("profile", &Block::profile, record::kOmitEmpty),
};

}  // namespace

Json ToJson(const Block& b) {
  Json j;
  kFields.Write(b, j);
  return j;
}

bool FromJson(const Json& j, Block& out) {
  // Read into a local first, so that out keeps its old value when the table refuses the JSON.
  Block b;
  if (!kFields.Read(j, b)) return false;
  out = std::move(b);
  return true;
}

}  // namespace vigrel::records
