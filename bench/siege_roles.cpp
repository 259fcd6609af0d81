// Who is who in the siege: the connections' addresses as the log names them.

#include "siege_roles.hpp"

namespace wrenspeak::bench::siege_detail {

std::string endpoint_text(const tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace wrenspeak::bench::siege_detail
