// Time never runs backwards in what a store keeps: whether a record about to
// be kept is dated before the newest one of its kind, worded as the refusal
// the user reads. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>

#include "orsellan/clock.h"
#include "orsellan/error.h"
#include "store/store.h"

namespace tessaline {

// Whole seconds as milliseconds; the latest time there is when they would
// not fit.
std::uint64_t milliseconds(orsellan::EpochSeconds seconds);

// How far a time is behind the newest kept time, in whole seconds rounded up
// (at least 1); none when it is not behind. With whole_seconds both times
// count by the second they fall in, as a record whose time has whole seconds
// only (a described token) is compared: one made in the same second as a
// newer standard token is not behind it.
std::optional<std::uint64_t> seconds_behind(std::uint64_t newest_ms, std::uint64_t now_ms, bool whole_seconds);

// For a token about to be kept at now_ms (milliseconds since 1970), of either
// kind: nothing, or "the clock is <n> s behind the newest token (serial <s>)".
orsellan::Result<void> clock_not_behind(std::optional<store::NewestToken> newest, std::uint64_t now_ms,
                                        bool whole_seconds);

// For a ledger entry about to follow the tip: nothing, or "the clock is <n> s
// behind the newest entry (sequence <s>)".
orsellan::Result<void> entry_clock_not_behind(const std::optional<store::LedgerRow>& tip,
                                              orsellan::EpochSeconds timestamp);

}  // namespace tessaline
