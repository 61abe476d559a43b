// A store's results as the program's: a store's Failure carries a finished
// message, which becomes the error as it is.
#pragma once

#include <type_traits>
#include <utility>

#include "orsellan/error.h"
#include "store/store.h"

namespace tessaline {

template <class T>
orsellan::Result<T> from_store(store::Result<T> result) {
  if (!result) return orsellan::fail(std::move(result.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace tessaline
