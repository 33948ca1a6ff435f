/*
 * Builds the two checks by which a topic id is looked up in the runner controller, first among its
 * runners and then among its live runs; each check shares ownership of the controller.
 */
#include "quarvelline/engine/api/service/controller_topics.h"

namespace qv::engine::api::service {

std::vector<TopicLookup> controller_topic_lookups(std::shared_ptr<const core::runner::controller::RunnerController> controller) {
  std::vector<TopicLookup> lookups;
  lookups.push_back([controller](const core::events::Topic& topic) -> boost::asio::awaitable<bool> {
    auto runners = co_await controller->read_runners();
    // A failed read counts as not found, so topic_exists goes on to the next lookup.
    co_return runners && (*runners)->contains(topic.id);
  });
  lookups.push_back([controller](const core::events::Topic& topic) -> boost::asio::awaitable<bool> {
    const bool live = co_await controller->has_live_run(topic.id);
    co_return live;
  });
  return lookups;
}

}  // namespace qv::engine::api::service
