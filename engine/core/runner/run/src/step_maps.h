#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quarvelline/engine/core/runner/run/execution_context.h"

namespace qv::engine::core::runner::run {

// The small maps a run refills at every step (the broker's candles of the step, an instance's
// own candles), refilled in place or from kept nodes so that a step allocates nothing once the
// first steps are done; and the choice of the candle a step takes for a ticker.

// The nodes of a small map kept from one step to the next, so that refilling the map every
// step allocates nothing once the first steps are done.
template <class Map>
class NodeReuse {
 public:
  using Key = typename Map::key_type;
  using Value = typename Map::mapped_type;

  // Empties `map`, keeping its nodes.
  void recycle(Map& map) {
    while (!map.empty()) spare_.push_back(map.extract(map.begin()));
  }
  // Removes one entry, keeping its node.
  void erase(Map& map, typename Map::iterator at) { spare_.push_back(map.extract(at)); }
  // map.try_emplace(key, value), from a kept node when there is one.
  std::pair<typename Map::iterator, bool> try_emplace(Map& map, const Key& key, const Value& value) {
    if (spare_.empty()) return map.try_emplace(key, value);
    if (auto found = map.find(key); found != map.end()) return {found, false};
    typename Map::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = key;
    node.mapped() = value;
    auto placed = map.insert(std::move(node));
    return {placed.position, placed.inserted};
  }
  // map.insert_or_assign(key, value), likewise.
  void insert_or_assign(Map& map, const Key& key, const Value& value) {
    auto [at, inserted] = try_emplace(map, key, value);
    if (!inserted) at->second = value;
  }

 private:
  std::vector<typename Map::node_type> spare_;
};

// A map refilled at every step, and a count that changes whenever its tree does.
template <class Map>
struct StepMap {
  Map map;
  std::uint64_t shape = 1;
};

// Where each key of one caller's list sits in the map it refills (the map's end for a key that
// had no value), valid while the map keeps the shape they were taken from.
template <class Map>
struct RefillPlaces {
  std::uint64_t shape = 0;  // none taken yet
  std::vector<typename Map::iterator> at;
};

// Makes the map hold exactly keys[i] -> *values[i] for every i with a value (the keys distinct,
// the same list at every call with these places). When the same keys have values as at the
// last call and nobody changed the tree since, as from one step of a backtest to the next, the
// values are assigned through the places kept; when the map holds those keys already they are
// assigned in place; otherwise the tree is rebuilt from kept nodes.
template <class Map>
[[gnu::noinline]] void refill_anew(StepMap<Map>& step_map, NodeReuse<Map>& nodes,
                                   std::span<const typename Map::key_type> keys,
                                   std::span<const typename Map::mapped_type* const> values,
                                   RefillPlaces<Map>& places);

template <class Map>
[[gnu::always_inline]] inline void refill(StepMap<Map>& step_map, NodeReuse<Map>& nodes, std::span<const typename Map::key_type> keys,
                   std::span<const typename Map::mapped_type* const> values, RefillPlaces<Map>& places) {
  Map& map = step_map.map;
  if (places.shape == step_map.shape && places.at.size() == keys.size()) {
    // One pass: a key found to have gained or lost its value sends the whole refill anew, which
    // assigns the values set before it once more.
    const auto end = map.end();
    std::size_t i = 0;
    for (; i < keys.size(); ++i) {
      const bool has = values[i] != nullptr;
      if (has != (places.at[i] != end)) break;
      if (has) places.at[i]->second = *values[i];
    }
    if (i == keys.size()) return;
  }
  refill_anew(step_map, nodes, keys, values, places);
}

// The part of refill that finds the places again, in the tree as it is or rebuilt.
template <class Map>
void refill_anew(StepMap<Map>& step_map, NodeReuse<Map>& nodes, std::span<const typename Map::key_type> keys,
                 std::span<const typename Map::mapped_type* const> values, RefillPlaces<Map>& places) {
  Map& map = step_map.map;
  places.at.assign(keys.size(), map.end());
  std::size_t set = 0;
  bool in_place = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (values[i] == nullptr) continue;
    auto at = map.find(keys[i]);
    if (at == map.end()) {
      in_place = false;
      break;
    }
    at->second = *values[i];
    places.at[i] = at;
    ++set;
  }
  if (!in_place || set != map.size()) {
    nodes.recycle(map);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      places.at[i] = values[i] != nullptr ? nodes.try_emplace(map, keys[i], *values[i]).first : map.end();
    }
    ++step_map.shape;
  }
  places.shape = step_map.shape;
}

// Of the candles offered for one ticker, the one a step takes: the first, unless a later one is
// finer (it closes first).
inline void choose(const sdk::quant::OHLC*& chosen, const sdk::quant::OHLC& candle) {
  if (chosen == nullptr || candle.close_time < chosen->close_time) chosen = &candle;
}

}  // namespace qv::engine::core::runner::run
