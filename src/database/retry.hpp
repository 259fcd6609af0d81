#pragma once
// Which failures of a statement a later attempt mends. A Galera cluster
// aborts a transaction that conflicts with another node's (1213, at any
// statement), a node without quorum answers 1047 to everything, and a
// proxy failing over to another node cuts the connections to the old one:
// each of those is asked to be tried again, on a fresh connection. Whatever
// else failed is final.

#include <chrono>

#include "database/pool.hpp"

namespace wrenspeak::database {

// The connection the failure came on is of no further use (the client's own
// errors, a killed connection, a node that is not ready).
bool breaks_connection(unsigned code);

// True when running the work again may succeed and cannot store anything
// twice: a deadlock or a conflict, or a COMMIT refused by a node that lost
// its quorum (each rolled back whole, at COMMIT too), a node not ready, or
// a lost connection before any COMMIT was asked for. A COMMIT
// whose answer was lost may have taken effect: the caller has to look.
bool worth_retrying(const DbError& error);

// The failure left unknown whether the work took effect: the connection
// went while a statement or the COMMIT was under way.
bool outcome_unknown(const DbError& error);

// For work whose next attempt finds what an earlier one stored (a message
// under its sender's client_id): worth retrying also when the outcome is
// unknown.
bool worth_retrying_when_found_again(const DbError& error);

// The pauses between attempts: growing from the first to the longest, and
// how many attempts in all.
struct RetryPolicy {
  int attempts = 20;
  std::chrono::milliseconds first{50};
  std::chrono::milliseconds longest{1000};
};

}  // namespace wrenspeak::database
