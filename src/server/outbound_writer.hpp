#pragma once
// The writer of a connection: no task of its own, it runs when its queue has
// work, writes everything queued in one gather write, and stops on the first
// failure, after a close frame, or once the queue is closed and drained.
// Everything here runs on the connection's I/O thread.

#include <cstdint>
#include <memory>

#include "server/connection_context.hpp"

namespace wrenspeak::server {

// The queue's notification: schedules the writer on the connection's thread.
void wake_writer(void* connection);
// The queue's overflow: ends the connection on its thread, with a close frame
// (1008) when no write is stuck, else by closing the socket.
void writer_overflowed(void* connection);

// Writes what is queued, unless a write is already under way.
void run_writer(const std::shared_ptr<ConnectionContext>& connection);

// Writes a close frame with `code` next, drops everything still queued, and
// then shuts the sending side down (the client's close is answered, or a
// protocol violation or a limit fails the connection). The client then has
// close_answer_timeout to close its side.
void close_now(const std::shared_ptr<ConnectionContext>& connection, std::uint16_t code);

}  // namespace wrenspeak::server
