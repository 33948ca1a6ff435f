/*
 * Turns runner events into the JSON values that go out under a topic. The simpler payloads are
 * filled as plain member structs, turned into objects by the JSON codec through their
 * descriptions, and tagged by with_kind; progress and step payloads are put together by hand and
 * carry the same tag. run_event_payload picks the form from the alternative held in the event's
 * body, and the sink at the end calls it on each event just before handing the result to its
 * publisher. Nothing is kept between calls except that shared publisher.
 */
#include "quarvelline/engine/core/runner/controller/run_event_payload.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/json/uuid_codec.h"

namespace qv::engine::core::runner::controller {

namespace {

// The members of each kind; "kind" is added beside them, and the value's objects keep their
// members sorted by name.
struct StateChangeMembers {
  std::optional<Uuid> run_id;
  records::RunnerStatus state = records::RunnerStatus::ready;
};
struct UpdateMembers {
  Uuid run_id;
  std::optional<std::string> message;
};
struct PulseMembers {
  Uuid run_id;
  std::uint64_t steps = 0;
};
struct MarginMembers {
  Uuid run_id;
  Uuid algorithm;
  std::string event;
  std::optional<double> margin_level;
  double equity = 0.0;
  double liabilities = 0.0;
  std::optional<double> amount;
};

// The keys are string literals, so renaming a C++ member leaves the JSON as it was. The overloads
// stay in the namespace of the member structs, where argument-dependent lookup reaches them
// through the json::type_t tag.
auto json_description(json::type_t<StateChangeMembers>) {
  return json::record<StateChangeMembers>("StateChange", json::optional_field("run_id", &StateChangeMembers::run_id),
                                          json::field("state", &StateChangeMembers::state));
}
auto json_description(json::type_t<UpdateMembers>) {
  return json::record<UpdateMembers>("Update", json::field("run_id", &UpdateMembers::run_id),
                                     json::optional_field("message", &UpdateMembers::message));
}
auto json_description(json::type_t<PulseMembers>) {
  return json::record<PulseMembers>("Pulse", json::field("run_id", &PulseMembers::run_id),
                                    json::field("steps", &PulseMembers::steps));
}
auto json_description(json::type_t<MarginMembers>) {
  using M = MarginMembers;
  return json::record<M>("Margin", json::field("run_id", &M::run_id), json::field("algorithm", &M::algorithm),
                         json::field("event", &M::event), json::optional_field("margin_level", &M::margin_level),
                         json::field("equity", &M::equity), json::field("liabilities", &M::liabilities),
                         json::optional_field("amount", &M::amount));
}

// Needs a Members type whose description yields an object, since the tag is set on the value's
// object after the conversion.
template <class Members>
json::Value with_kind(const Members& members, std::string_view kind) {
  json::Value value = json::to_value(members);
  value.as_object().set("kind", json::Value(kind));
  return value;
}

// A 32-bit figure as the number its shortest text names, so that 33.333332f is written as
// 33.333332 and not as the 64-bit expansion of the same bits.
json::Value single_precision(float value) {
  // to_chars would spell these values "inf" or "nan", which JSON has no number for, so they leave
  // before any text is made.
  if (!std::isfinite(value)) return json::Value(nullptr);
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  // The plain cast comes first so that there is still a usable figure if the text conversion
  // fails.
  double widened = static_cast<double>(value);
  // For 0.1f the text is "0.1", read back as the double 0.1, where the cast alone gives
  // 0.10000000149011612. to_chars writes no terminator, so the parse is bounded by end.
  if (ec == std::errc{}) std::from_chars(text, end, widened);
  return json::Value(widened);
}

// A non-finite figure is written as null.
std::optional<double> finite_or_none(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

json::Value number(double value) { return json::Value(value); }  // a non-finite value becomes null

// An absent figure and a non-finite one both come out as null, so the key is present either way
// and a reader can't tell the two apart.
json::Value optional_number(const std::optional<double>& value) { return value ? number(*value) : json::Value(nullptr); }

json::Value account_point(const run::AccountPoint& p) {
  json::Object o;
  o.set("free", number(p.free));
  o.set("frozen", number(p.frozen));
  o.set("total", number(p.total));
  o.set("percent", optional_number(p.percent));
  o.set("liabilities", number(p.liabilities));
  o.set("margin_level", optional_number(p.margin_level));
  return json::Value(std::move(o));
}

// The elements are copied because the snapshot is const here. An empty list gives an empty array,
// not null.
json::Value records(const std::vector<json::Value>& values) { return json::Value(json::Array(values.begin(), values.end())); }

// One live step: the candles delivered at it and every instance's snapshot.
json::Value step_payload(const Uuid& run_id, const run::LiveStep& step) {
  json::Object candles;
  for (const auto& [source, candle] : step.candles) {
    json::Object c;
    c.set("close", number(candle.close));
    c.set("high", number(candle.high));
    c.set("low", number(candle.low));
    c.set("open", number(candle.open));
    c.set("volume", number(candle.volume));
    candles.set(source.to_string(), json::Value(std::move(c)));
  }
  json::Object algorithms;
  for (const auto& [instance, snapshot] : step.algorithms) {
    json::Object a;
    // An instance without an account keeps its "account" key, with null as the value.
    a.set("account", snapshot.account ? account_point(*snapshot.account) : json::Value(nullptr));
    a.set("account_events", records(snapshot.account_events));
    a.set("decisions", records(snapshot.decisions));
    json::Object indicators;
    for (const auto& [name, value] : snapshot.indicators) indicators.set(name, number(value));
    a.set("indicators", json::Value(std::move(indicators)));
    a.set("orders", records(snapshot.orders));
    algorithms.set(instance.to_string(), json::Value(std::move(a)));
  }
  json::Object o;
  o.set("kind", json::Value("step"));
  o.set("run_id", json::to_value(run_id));
  o.set("timestamp", json::Value(step.timestamp_ms));
  o.set("candles", json::Value(std::move(candles)));
  o.set("algorithms", json::Value(std::move(algorithms)));
  return json::Value(std::move(o));
}

}  // namespace

json::Value state_change_payload(const StateChange& change) {
  return with_kind(StateChangeMembers{change.run_id, change.state}, "state_change");
}

json::Value run_event_payload(const run::RunEvent& event) {
  // std::visit needs a call operator for each alternative of the body, so a new kind of event
  // won't compile until one here accepts it.
  struct Visit {
    // A reference is enough, as the visitor lives only for the std::visit call, while the event is
    // still held by the caller.
    const Uuid& run_id;
    json::Value operator()(const run::RunEvent::Update& u) const {
      return with_kind(UpdateMembers{run_id, u.message}, "update");
    }
    json::Value operator()(const run::RunEvent::Progress& p) const {
      json::Object members;
      members.set("kind", json::Value("progress"));
      members.set("run_id", json::to_value(run_id));
      // Set by hand because single_precision already returns a finished JSON value, null for a
      // non-finite progress.
      members.set("value", single_precision(p.value));
      return json::Value(std::move(members));
    }
    json::Value operator()(const run::RunEvent::Pulse& p) const {
      return with_kind(PulseMembers{run_id, p.steps}, "pulse");
    }
    json::Value operator()(const run::RunEvent::Step& s) const { return step_payload(run_id, s.step); }
    json::Value operator()(const run::RunEvent::Margin& m) const {
      const broker::AccountEvent& e = m.event;
      // Filled by position, so the order must follow the declaration of MarginMembers; equity and
      // liabilities are both doubles, and swapping them would still compile.
      MarginMembers members{run_id,
                            e.algorithm,
                            std::string(broker::as_str(e.kind)),
                            finite_or_none(e.margin_level),
                            e.equity,
                            e.liabilities,
                            e.amount ? finite_or_none(*e.amount) : std::nullopt};
      return with_kind(members, "margin");
    }
  };
  return std::visit(Visit{event.run_id}, event.body);
}

namespace {

class PublishingSink final : public run::RunEventSink {
 public:
  explicit PublishingSink(std::shared_ptr<EventPublisher> publisher) : publisher_(std::move(publisher)) {}
  void publish(const Uuid& topic, const run::RunEvent& event) override {
    // Without a publisher the event is dropped before its payload is built.
    if (publisher_) publisher_->publish(topic, run_event_payload(event));
  }

 private:
  std::shared_ptr<EventPublisher> publisher_;
};

}  // namespace

// A null publisher is accepted and gives a sink that ignores what it is sent. supervise wraps this
// sink in its own, which holds back the events of an abandoned run before they get here.
std::shared_ptr<run::RunEventSink> publishing_sink(std::shared_ptr<EventPublisher> publisher) {
  return std::make_shared<PublishingSink>(std::move(publisher));
}

}  // namespace qv::engine::core::runner::controller
