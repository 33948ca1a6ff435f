#pragma once

#include <cstddef>
#include <memory>

#include "quarvelline/base/async/broadcast.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/engine/core/events/event.h"

namespace qv::engine::core::events {

using SharedEvent = std::shared_ptr<const Event>;

// One subscriber's end of the bus. recv() waits for the next event and yields it, or `lagged`
// with the number of events lost when the receiver fell more than 1024 events behind (it then
// goes on with the oldest event still kept), or `closed` once every bus handle is gone and
// everything left was read. Dropping it releases its claim on the events it has not read.
using EventReceiver = async::BroadcastReceiver<Event>;

// A handle on the engine's one broadcast channel of events. Copies are handles on the same
// channel; the channel closes when the last handle goes. Every subscriber receives every event
// published after it subscribed, all in the order of publication. Publishing never waits and
// never fails: without subscribers an event is dropped, and a subscriber that falls behind
// loses the oldest events instead of holding anybody up.
class EventBus {
 public:
  static constexpr std::size_t kCapacity = 1024;

  EventBus();

  // Shares `event` with every current subscriber.
  void publish(Event event) const;
  // Builds the event of `payload` under `topic`, stamped now, and publishes it.
  template <class T>
  void publish_payload(const Topic& topic, const T& payload, const Clock& clock) const {
    publish(Event::from_payload(topic, payload, clock));
  }

  // A receiver of exactly the events published after this call.
  EventReceiver subscribe() const;
  std::size_t subscriber_count() const;

 private:
  async::BroadcastSender<Event> sender_;
};

}  // namespace qv::engine::core::events
