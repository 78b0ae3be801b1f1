// A header map: one text value per name. Names keep the case in which they
// arrived; std::map orders them in byte order, which is the listing order.
#pragma once

#include <map>
#include <string>

namespace fl {

using HeaderMap = std::map<std::string, std::string>;

}  // namespace fl
