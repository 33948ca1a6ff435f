#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/time_codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/quant/data/descriptions.h"
#include "quarvelline/sdk/quant/algorithm/definition_json.h"
#include "quarvelline/sdk/quant/interval_json.h"

namespace qv::engine::quant::data {

// JSON forms of the two data-source contents, members in this order.
inline auto json_description(qv::json::type_t<LiveVenue>) {
  return qv::json::enumeration<LiveVenue>({{LiveVenue::Binance, "binance"}});
}
inline auto json_description(qv::json::type_t<DataSetDescription>) {
  namespace json = qv::json;
  return json::record<DataSetDescription>("DataSetDescription",                            //
                                          json::field("start", &DataSetDescription::start),  //
                                          json::field("end", &DataSetDescription::end),      //
                                          json::field("interval", &DataSetDescription::interval),
                                          json::field("ticker", &DataSetDescription::ticker));
}
inline auto json_description(qv::json::type_t<LiveDataDescription>) {
  namespace json = qv::json;
  return json::record<LiveDataDescription>("LiveDataDescription",                             //
                                           json::field("ticker", &LiveDataDescription::ticker),  //
                                           json::field("interval", &LiveDataDescription::interval),
                                           json::field("venue", &LiveDataDescription::venue));
}

}  // namespace qv::engine::quant::data

namespace qv::engine::core::runner::records {

using DataSourceId = Uuid;
using AlgorithmInstanceId = Uuid;
using sdk::quant::algorithm::AlgorithmId;
using quant::data::DataSetDescription;
using quant::data::LiveDataDescription;

// One data source of a runner: historical candles of a ticker over a range ("historical"),
// or the live kline feed of a ticker on a venue ("live").
class DataSourceDescription : public std::variant<DataSetDescription, LiveDataDescription> {
 public:
  using variant::variant;
  DataSourceDescription() = default;

  bool is_live() const { return index() == 1; }
  const sdk::market::TickerId& ticker() const {
    return std::visit([](const auto& d) -> const sdk::market::TickerId& { return d.ticker; }, base());
  }
  sdk::quant::Interval interval() const {
    return std::visit([](const auto& d) { return d.interval; }, base());
  }

 private:
  const variant& base() const { return *this; }
};

inline auto json_description(qv::json::type_t<DataSourceDescription>) {
  return qv::json::tagged<DataSourceDescription>("type", "DataSourceDescription", {"historical", "live"});
}

// One algorithm instance of a runner: the definition it runs, its label, its parameters
// (any JSON value, handed to the factory unchanged) and the data sources it reads.
struct AlgorithmDescription {
  AlgorithmId id;
  std::optional<std::string> label;
  std::optional<json::Value> parameters;
  std::vector<DataSourceId> data_sources;

  friend bool operator==(const AlgorithmDescription&, const AlgorithmDescription&) = default;
};

inline auto json_description(qv::json::type_t<AlgorithmDescription>) {
  namespace json = qv::json;
  return json::record<AlgorithmDescription>("AlgorithmDescription",                           //
                                            json::field("id", &AlgorithmDescription::id),     //
                                            json::optional_field("label", &AlgorithmDescription::label),
                                            json::optional_field("parameters", &AlgorithmDescription::parameters),
                                            json::field("data_sources", &AlgorithmDescription::data_sources));
}

// An instance named in messages: "label (instance id)" when it has a label, else the id alone.
std::string describe_instance(const AlgorithmInstanceId& instance, const AlgorithmDescription& description);

}  // namespace qv::engine::core::runner::records
