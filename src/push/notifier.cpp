// The notifier of a server without push.

#include "push/notifier.hpp"

namespace wrenspeak::push {

namespace {
class Silent final : public Notifier {
 public:
  void stored(std::int64_t, std::vector<std::int64_t>) override {}
  void registered(std::int64_t) override {}
};
}  // namespace

std::shared_ptr<Notifier> silent_notifier() {
  static const auto silent = std::make_shared<Silent>();
  return silent;
}

}  // namespace wrenspeak::push
