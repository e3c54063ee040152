// A sending rate shared by every instance: at most N messages begun in any
// one-second span per SMTP account (host, port and login), spaced evenly,
// counted in Redis.
//
// One key per account, "email/rate/<host>:<port>/<login>", holds the next
// free moment (microseconds of Redis's own clock, TIME). One script call per
// job, atomic in Redis, reserves that job's turns: its first turn is the
// later of now and the next free moment, its turns are `spacing` apart
// (1 s / N, rounded up, so N + 1 never fit in one second), and the next free
// moment moves past them. A job whose last turn would be more than
// `longest_wait` away, or whose turns would move the next free moment more
// than kMaxRateWait ahead, reserves nothing and learns the wait it would
// need. The key expires a second after its last reserved turn, so idle
// accounts leave nothing behind. The time of every instance comes from the
// one Redis clock, so the instances' own clocks do not matter.
//
// kMaxRateWait is the one bound on what the key may hold, the same on every
// instance: no instance writes a next free moment further ahead, so one
// further ahead (or one that is not a finite number: a hand-written "inf",
// "1e300" or "0x7fffffffffffffff") was not written by any of them. The
// script treats it as corrupt and deletes it before it reserves, in the same
// atomic call, so the account's turns begin again at once instead of never
// (or in a negative time). Every wait read from Redis is capped by the same
// bound, so no back-off derived from it can exceed it either.
//
// The script is sent by its SHA1 (EVALSHA), and whole (EVAL) when that
// fails, as on a server that has not seen it yet; both carry the one key, so
// a cluster sends them to the key's node. Thread-safe over the shared client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "service/errors/error.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/ctx/context.h"

namespace bll {

// The furthest ahead the next free moment of an account may lie, and the
// longest wait or back-off a reservation can give.
inline constexpr std::chrono::minutes kMaxRateWait{15};

struct Turns {
  bool granted = false;
  // Until the first turn (granted), or until the first turn the job would
  // have had (refused).
  std::chrono::microseconds wait{0};
  std::chrono::microseconds spacing{0};  // between the job's turns
  std::chrono::microseconds first{0};    // the first turn, on Redis's clock (since 1970)
};

std::string RateKey(const std::string& host, int64_t port, const std::string& login);

// The time between two turns at `per_second` (at least 1).
std::chrono::microseconds Spacing(int64_t per_second);

// Reserves `count` turns at `per_second` under `key`, unless the last would
// be more than `longest_wait` away (or the turns would reach beyond
// kMaxRateWait). The wait returned is at most kMaxRateWait. Errors: Redis's,
// or an answer of the script that is not its own.
errors::Result<Turns> ReserveTurns(redisdb::Client& redis, const ctx::Context& ctx, const std::string& key,
                                   int64_t per_second, int64_t count, std::chrono::microseconds longest_wait);

}  // namespace bll
