/*
 * Chooses who learns that a connection ended: with a cluster and a known user, the cluster, even
 * when departure.offline is empty; otherwise a set departure.offline is announced here, or nothing
 * happens.
 */
#include "message_handler/departure.hpp"

#include "cluster/cluster.hpp"
#include "message_handler/announce.hpp"

namespace wrenspeak::message_handler {

boost::asio::awaitable<void> depart(server::AppState& state, server::ConnectionId connection_id,
                                    server::Departure departure) {
  if (state.cluster && departure.entry.user_id)
    co_await state.cluster->ended(connection_id, *departure.entry.user_id, departure.offline);
  else if (departure.offline)
    co_await announce_offline(state, *departure.offline);
}

}  // namespace wrenspeak::message_handler
