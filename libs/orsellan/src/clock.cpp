/*
 * Reads the system clock as whole seconds or milliseconds since 1970, with 0 as the lowest answer.
 */
#include "orsellan/clock.h"

#include <chrono>

namespace orsellan {

EpochSeconds SystemClock::now() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // duration_cast truncates toward zero, so any time before 1970 ends up <= 0.
  return seconds > 0 ? static_cast<EpochSeconds>(seconds) : 0;
}

EpochMilliseconds SystemClock::now_milliseconds() const {
  // The signed count is compared with zero before the cast, so a clock set before 1970 gives 0 and
  // not a converted negative number.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<EpochMilliseconds>(ms) : 0;
}

}  // namespace orsellan
