#include "quarvelline/engine/core/events/event_bus.h"

#include <utility>

namespace qv::engine::core::events {
namespace {

async::BroadcastSender<Event> make_channel() {
  // A non-zero capacity never fails.
  auto sender = async::BroadcastSender<Event>::create(EventBus::kCapacity);
  return std::move(*sender);
}

}  // namespace

EventBus::EventBus() : sender_(make_channel()) {}

void EventBus::publish(Event event) const {
  if (sender_.receiver_count() == 0) return;  // nobody listens: not even a shared copy is made
  sender_.send(std::make_shared<const Event>(std::move(event)));
}

EventReceiver EventBus::subscribe() const { return sender_.subscribe(); }

std::size_t EventBus::subscriber_count() const { return sender_.receiver_count(); }

}  // namespace qv::engine::core::events
