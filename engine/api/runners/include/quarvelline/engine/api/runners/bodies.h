#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/engine/core/runner/records/descriptions.h"
#include "quarvelline/engine/core/runner/records/runner.h"
#include "quarvelline/engine/core/runner/records/runner_validation.h"

// The JSON request bodies of the runner routes: what creates a runner, changes it, changes one
// of its algorithm instances, operates it, and relabels one of its runs. Readers check the form
// only; the values are checked by the operation that uses them.

namespace qv::engine::core::runner::records {

inline auto json_description(qv::json::type_t<AssetBalance>) {
  namespace json = qv::json;
  return json::record<AssetBalance>("AssetBalance",                          //
                                    json::field("asset", &AssetBalance::asset),  //
                                    json::field("amount", &AssetBalance::amount));
}

// "Simulation", "MultiSimulation", ... : the kind as the debug form of a description names it.
std::string_view variant_name(RunnerKind kind);
std::string_view as_str(RunnerKind kind);  // "simulation", "multi_simulation", ...

// The create body's members beside its "type".
struct SimulationContent {
  std::string name;
  std::vector<AssetBalance> initial_balances;
  sdk::market::AssetId primary_quote_asset;
  double maker_fee = 0.0;
  double taker_fee = 0.0;
  std::optional<broker::MarginConfig> margin;
  std::optional<std::map<DataSourceId, DataSourceDescription>> data;
  std::optional<std::vector<AlgorithmDescription>> algorithms;
};
template <RunnerKind K>
struct SimulationContentOf : SimulationContent {};

template <class R>
auto simulation_content_description() {
  namespace json = qv::json;
  return json::record<R>("SimulationDescription",                                       //
                         json::field("name", &R::name),                                 //
                         json::field("initial_balances", &R::initial_balances),         //
                         json::field("primary_quote_asset", &R::primary_quote_asset),   //
                         json::field("maker_fee", &R::maker_fee),                       //
                         json::field("taker_fee", &R::taker_fee),                       //
                         json::optional_field("margin", &R::margin),                    //
                         json::optional_field("data", &R::data),                        //
                         json::optional_field("algorithms", &R::algorithms));
}
template <RunnerKind K>
auto json_description(qv::json::type_t<SimulationContentOf<K>>) {
  return simulation_content_description<SimulationContentOf<K>>();
}

using RunnerDescriptionForm =
    std::variant<SimulationContentOf<RunnerKind::simulation>, SimulationContentOf<RunnerKind::multi_simulation>,
                 SimulationContentOf<RunnerKind::sweep_simulation>, SimulationContentOf<RunnerKind::paper>,
                 SimulationContentOf<RunnerKind::multi_paper>, SimulationContentOf<RunnerKind::sweep_paper>>;
inline auto json_description(qv::json::type_t<RunnerDescriptionForm>) {
  return qv::json::tagged<RunnerDescriptionForm>(
      "type", "RunnerDescription",
      {"simulation", "multi_simulation", "sweep_simulation", "paper", "multi_paper", "sweep_paper"});
}

RunnerDescription from_form(RunnerDescriptionForm form);
RunnerDescriptionForm to_form(const RunnerDescription& description);

// The create body: one object whose "type" names the kind of runner, with the settings beside
// it. Null stands for absence of `margin`, `data` and `algorithms`.
inline auto json_description(qv::json::type_t<RunnerDescription>) {
  return qv::json::converted<RunnerDescription, RunnerDescriptionForm>(&from_form, &to_form);
}

}  // namespace qv::engine::core::runner::records

namespace qv::engine::api::runners {

using core::runner::records::AlgorithmDescription;
using core::runner::records::AlgorithmInstanceId;
using core::runner::records::DataSourceDescription;
using core::runner::records::DataSourceId;
using core::runner::records::RunId;
using core::runner::records::RunnerDescription;
using core::runner::records::RunnerId;
using core::runner::records::RunnerMode;
using core::runner::records::SimulationUpdate;

// The body of both operate routes: a bare JSON string.
enum class OperateAction : std::uint8_t { start, stop, pause, resume, reset };
// "Start", "Stop", ... as log lines name the action.
std::string_view log_name(OperateAction action);

inline auto json_description(qv::json::type_t<OperateAction>) {
  return qv::json::enumeration<OperateAction>({{OperateAction::start, "start"},
                                               {OperateAction::stop, "stop"},
                                               {OperateAction::pause, "pause"},
                                               {OperateAction::resume, "resume"},
                                               {OperateAction::reset, "reset"}})
      .expecting_text("a command text: \"start\", \"stop\", \"pause\", \"resume\" or \"reset\"");
}

// The body of PATCH /runner/{id}: the kind of runner it addresses and the settings to change.
struct RunnerUpdate {
  RunnerMode mode = RunnerMode::simulation;
  SimulationUpdate update;
};

template <RunnerMode M>
struct RunnerUpdateOf : SimulationUpdate {};

template <class R>
auto simulation_update_description() {
  namespace json = qv::json;
  return json::record<R>("SimulationUpdate",                                     //
                         json::optional_field("name", &R::name),                 //
                         json::optional_field("is_favorite", &R::is_favorite),  //
                         json::optional_field("config", &R::config));
}
inline auto json_description(qv::json::type_t<RunnerUpdateOf<RunnerMode::simulation>>) {
  return simulation_update_description<RunnerUpdateOf<RunnerMode::simulation>>();
}
inline auto json_description(qv::json::type_t<RunnerUpdateOf<RunnerMode::paper>>) {
  return simulation_update_description<RunnerUpdateOf<RunnerMode::paper>>();
}
using RunnerUpdateForm = std::variant<RunnerUpdateOf<RunnerMode::simulation>, RunnerUpdateOf<RunnerMode::paper>>;
inline auto json_description(qv::json::type_t<RunnerUpdateForm>) {
  return qv::json::tagged<RunnerUpdateForm>("type", "RunnerUpdate", {"simulation", "paper"});
}
inline auto json_description(qv::json::type_t<RunnerUpdate>) {
  return qv::json::converted<RunnerUpdate, RunnerUpdateForm>(
      [](RunnerUpdateForm form) {
        RunnerUpdate out;
        out.mode = form.index() == 0 ? RunnerMode::simulation : RunnerMode::paper;
        out.update = std::visit([](auto& u) { return SimulationUpdate(std::move(u)); }, form);
        return out;
      },
      [](const RunnerUpdate& u) {
        if (u.mode == RunnerMode::paper) return RunnerUpdateForm(RunnerUpdateOf<RunnerMode::paper>{u.update});
        return RunnerUpdateForm(RunnerUpdateOf<RunnerMode::simulation>{u.update});
      });
}

// The body of PATCH /runner/{id}/algorithm/{instance}: one change of one instance.
struct AddDataProvider {
  std::vector<DataSourceId> data;
};
struct RemoveDataProvider {
  std::vector<DataSourceId> data;
};
struct ChangeParameters {
  std::optional<json::Value> params;  // required; null stores no parameters
};
using ChangeAlgorithmRequest = std::variant<AddDataProvider, RemoveDataProvider, ChangeParameters>;

inline auto json_description(qv::json::type_t<AddDataProvider>) {
  return qv::json::record<AddDataProvider>("AddDataProvider", qv::json::field("data", &AddDataProvider::data));
}
inline auto json_description(qv::json::type_t<RemoveDataProvider>) {
  return qv::json::record<RemoveDataProvider>("RemoveDataProvider",
                                              qv::json::field("data", &RemoveDataProvider::data));
}
inline auto json_description(qv::json::type_t<ChangeParameters>) {
  return qv::json::record<ChangeParameters>("ChangeParameters", qv::json::field("params", &ChangeParameters::params));
}
inline auto json_description(qv::json::type_t<ChangeAlgorithmRequest>) {
  return qv::json::tagged<ChangeAlgorithmRequest>("type", "ChangeAlgorithmRequest",
                                                  {"add_data_provider", "remove_data_provider", "change_parameters"});
}

// Applies one change to a copy of an instance's description: added ids follow the bound ones,
// each id once; removed ids go wherever they stand; parameters are replaced whole.
AlgorithmDescription changed_description(AlgorithmDescription description, const ChangeAlgorithmRequest& change);

// The body of PATCH /runner/{id}/data/{data_id}: a new candle interval and, for a historical
// source, optionally a new range (both ends or neither; the handler refuses one alone).
struct RetimeDataSource {
  std::optional<Instant> start;
  std::optional<Instant> end;
  sdk::quant::Interval interval = sdk::quant::Interval::OneMinute;
};
inline auto json_description(qv::json::type_t<RetimeDataSource>) {
  namespace json = qv::json;
  return json::record<RetimeDataSource>("RetimeDataSource",                                 //
                                        json::optional_field("start", &RetimeDataSource::start),  //
                                        json::optional_field("end", &RetimeDataSource::end),      //
                                        json::field("interval", &RetimeDataSource::interval));
}

// The body of PATCH /runner/{id}/run/{run_id}: absent or null leaves the value as it is.
struct UpdateRunRequest {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> tags;
};
inline auto json_description(qv::json::type_t<UpdateRunRequest>) {
  namespace json = qv::json;
  return json::record<UpdateRunRequest>("UpdateRunRequest",                                //
                                        json::optional_field("label", &UpdateRunRequest::label),  //
                                        json::optional_field("tags", &UpdateRunRequest::tags));
}

// Debug forms for request log lines: the variant name around the record with every member,
// values written as JSON.
std::string debug_form(const RunnerDescription& description);
std::string debug_form(const RunnerUpdate& update);
std::string debug_form(const UpdateRunRequest& request);

}  // namespace qv::engine::api::runners
