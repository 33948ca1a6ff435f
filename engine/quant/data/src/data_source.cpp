/*
 * Puts the historical and the live source behind one interface, sending each call to the kind
 * held. Initialization hands each kind its own part of the services.
 */
#include "quarvelline/engine/quant/data/data_source.h"

namespace qv::engine::quant::data {

// The access token and the event sink reach the historical source alone; the live one takes the
// catalogue and its live services.
boost::asio::awaitable<Status<AdapterError>> DataSource::initialize(std::optional<std::string> access_token,
                                                                    std::optional<DataEventSink> sink,
                                                                    SourceServices services) {
  if (auto* historical = std::get_if<DataSet>(&kind_)) {
    // The call is made apart from the co_await: g++ 12 destroys argument temporaries of a
    // coroutine called inside a co_await expression twice.
    auto initializing = historical->initialize(std::move(access_token), std::move(sink), std::move(services.data));
    co_return co_await std::move(initializing);
  }
  auto& feed = std::get<live::LiveDataSet>(kind_);
  // The live source takes the catalogue by reference, so a missing one must be refused before it
  // is dereferenced.
  if (!services.data.catalog) co_return std::unexpected(AdapterError::initialization("live source: no catalogue"));
  auto initializing = feed.initialize(*services.data.catalog, std::move(services.live));
  co_return co_await std::move(initializing);
}

// None for a live source, which has no end to count towards.
std::optional<std::uint64_t> DataSource::planned_count() const {
  return std::visit([](const auto& source) { return source.planned_count(); }, kind_);
}

boost::asio::awaitable<Result<bool, AdapterError>> DataSource::next() {
  if (auto* historical = std::get_if<DataSet>(&kind_)) co_return co_await historical->next();
  co_return co_await std::get<live::LiveDataSet>(kind_).next();
}

}  // namespace qv::engine::quant::data
