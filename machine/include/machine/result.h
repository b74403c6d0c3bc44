// How the machine substitute reports errors inside: a value, or a text that says why there is
// none.
#pragma once

#include <string>

#include "base/result.h"

namespace machine {

template <class T>
using Result = ntorsa::Result<T, std::string>;

}  // namespace machine
