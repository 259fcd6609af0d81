// Which database failures are tried again.

#include "database/retry.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

namespace wrenspeak::database {

namespace {

// MariaDB's own codes, beside the ones its headers name.
constexpr unsigned connection_killed = 1927;     // ER_CONNECTION_KILLED
constexpr unsigned idle_disconnect = 4031;       // the server closed an idle client

bool asked_to_retry(unsigned code) {
  switch (code) {
    case ER_LOCK_DEADLOCK:
    case ER_ERROR_DURING_COMMIT:  // Galera: a commit on a node that lost its quorum
    case ER_LOCK_WAIT_TIMEOUT:    // Galera: also a read that waited in vain for the cluster (wsrep_sync_wait)
    case ER_UNKNOWN_COM_ERROR:  // Galera: "WSREP has not yet prepared node for application use"
    case connection_killed:
    case idle_disconnect:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
      return true;
    default:
      return false;
  }
}

bool lost_while_running(unsigned code) {
  switch (code) {
    case connection_killed:
    case idle_disconnect:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
      return true;
    default:
      return false;
  }
}

// Rolled back whole, at COMMIT too: a deadlock or a conflict, and a COMMIT
// the server refused (a Galera node that is no longer in the primary
// component cannot have replicated it).
bool rolled_back(unsigned code) { return code == ER_LOCK_DEADLOCK || code == ER_ERROR_DURING_COMMIT; }

}  // namespace

bool breaks_connection(unsigned code) {
  return (code >= 2000 && code < 3000) || code == ER_UNKNOWN_COM_ERROR || code == connection_killed ||
         code == idle_disconnect;
}

bool worth_retrying(const DbError& error) {
  if (rolled_back(error.code)) return true;
  return !error.at_commit && asked_to_retry(error.code);
}

bool outcome_unknown(const DbError& error) {
  if (rolled_back(error.code)) return false;
  return error.at_commit || lost_while_running(error.code);
}

bool worth_retrying_when_found_again(const DbError& error) { return asked_to_retry(error.code); }

}  // namespace wrenspeak::database
