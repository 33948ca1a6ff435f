#pragma once

#include "quarvelline/base/uuid.h"

namespace qv::sdk::market {

// Identifiers of the catalogue's assets and tickers: 128-bit UUIDs that compare and hash
// by value and are written in the hyphenated lower-case form.
using AssetId = qv::Uuid;
using TickerId = qv::Uuid;

}  // namespace qv::sdk::market
