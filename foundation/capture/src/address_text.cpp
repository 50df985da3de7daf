#include "address_text.hpp"

#include <fmt/format.h>

namespace nuvex::capture::detail {

std::string address_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) {
    return fmt::format("{}:{}", address.to_v4().to_string(), port);
  }
  asio::ip::address_v6 v6 = address.to_v6();
  const unsigned long scope = v6.scope_id();
  // Asio would name the interface; the number is what the rest of the program shows.
  v6.scope_id(0);
  if (scope == 0) {
    return fmt::format("[{}]:{}", v6.to_string(), port);
  }
  return fmt::format("[{}%{}]:{}", v6.to_string(), scope, port);
}

}  // namespace nuvex::capture::detail
