#include "routing/mutual_contacts.hpp"

#include "database/statements.hpp"
#include "logging/log.hpp"
#include "protocol/server_message.hpp"

namespace wrenspeak::routing {

using server::OutboundMessage;

boost::asio::awaitable<void> MutualContacts::joined(std::int64_t user) {
  // Held already (another connection of the user's): the lists kept here
  // follow every change since, which a read now could undo.
  if (book_.holds(user)) co_return;
  auto contacts = co_await database::contacts_of(*pool_, user);
  if (book_.holds(user)) co_return;  // read meanwhile for another connection
  if (!contacts.ok()) {
    // Authenticated all the same; nobody hears of the user until its next
    // authentication reads the list.
    log::warn(log::target::message_handler, "Failed to load the contacts of user {}: {}", user,
              contacts.error.message);
    book_.set(user, {}, {});
    co_return;
  }
  book_.set(user, std::move(contacts.value->contacts), std::move(contacts.value->mutual));
}

void MutualContacts::tell(std::int64_t user, const OutboundMessage& frame,
                          std::optional<server::ConnectionId> skip) {
  for (const auto contact : book_.mutual_here(user)) registry_.send_to_all_of(contact, frame, skip);
}

void MutualContacts::tell_listed(std::int64_t user, const OutboundMessage& frame,
                                 const std::vector<std::int64_t>& listed) {
  // The sending process found these in the user's list; mutual when they
  // list the user too.
  for (const auto contact : listed)
    if (contact != user && book_.lists(contact, user)) registry_.send_to_all_of(contact, frame);
}

void MutualContacts::contact_changed(const ContactChange& c) {
  if (c.added)
    book_.add(c.user, c.contact);
  else
    book_.remove(c.user, c.contact);
  if (!c.mutual) return;
  // The pair's view from both sides, for whichever of them is held here.
  book_.listed_by(c.user, c.contact, c.added);
  book_.listed_by(c.contact, c.user, c.added);
  // A pair that begins: each side learns the other's status, with its name,
  // as at a login. One that ends: each side sees the other go offline, once,
  // and nothing after.
  if (c.added) {
    registry_.send_to_all_of(
        c.user, OutboundMessage::notice(protocol::presence_named(c.contact, c.contact_status, c.contact_name)));
    registry_.send_to_all_of(
        c.contact, OutboundMessage::notice(protocol::presence_named(c.user, c.user_status, c.user_name)));
  } else {
    registry_.send_to_all_of(c.user, OutboundMessage::notice(protocol::presence(c.contact, "offline")));
    registry_.send_to_all_of(c.contact, OutboundMessage::notice(protocol::presence(c.user, "offline")));
  }
}

}  // namespace wrenspeak::routing
