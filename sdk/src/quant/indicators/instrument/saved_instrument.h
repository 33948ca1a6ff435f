#pragma once

#include <optional>

#include "quarvelline/base/json/reader.h"
#include "quarvelline/base/json/writer.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"

namespace qv::sdk::quant::indicators {

// The field codec of an instrument inside a larger saved record: its tagged saved form, read
// into an empty optional (an instrument has no empty state of its own).
struct SavedInstrument {
  json::ReadStatus read(json::Reader& reader, std::optional<Instrument>& out) const;
  void write(json::Writer& writer, const std::optional<Instrument>& instrument) const;
};

}  // namespace qv::sdk::quant::indicators
