#include "internal/app/bll/rate.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace bll {

namespace {

// KEYS[1]: the account's key. ARGV: spacing (µs), turns wanted, longest
// wait (µs), the bound on the next free moment (kMaxRateWait, µs). Returns
// {granted (1 or 0), wait, first turn}, the times in µs (the first turn on
// Redis's clock). A stored next free moment that is no number, not finite
// (x ~= x is NaN) or beyond the bound is deleted and counts as none. The
// numbers stay below 2^53, exact in Lua's doubles.
constexpr std::string_view kScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local spacing = tonumber(ARGV[1])
local count = tonumber(ARGV[2])
local bound = tonumber(ARGV[4])
local next = tonumber(redis.call('GET', KEYS[1]) or '0')
if next == nil or next ~= next or next == math.huge or next == -math.huge or next > now + bound then
  redis.call('DEL', KEYS[1])
  next = 0
end
local start = math.max(now, next)
local wait = start - now
local after = start + count * spacing
if wait + (count - 1) * spacing > tonumber(ARGV[3]) or after > now + bound then return {0, wait, start} end
redis.call('SET', KEYS[1], string.format('%.0f', after), 'PX', math.ceil((after - now) / 1000) + 1000)
return {1, wait, start}
)lua";

// Redis knows a script by the lowercase hex SHA1 of its exact bytes, so the digest must cover the
// same text that EVAL sends. Two digits per byte keep leading zeros.
std::string Sha1Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

const std::string& ScriptSha() {
  static const std::string sha = Sha1Hex(kScript);
  return sha;
}

}  // namespace

std::string RateKey(const std::string& host, int64_t port, const std::string& login) {
  return fmt::format("email/rate/{}:{}/{}", host, port, login);
}

std::chrono::microseconds Spacing(int64_t per_second) {
  const int64_t n = std::max<int64_t>(per_second, 1);
  // At 3 per second this gives 333334 µs, which puts the fourth turn 1000002 µs after the first.
  // Rounded down, it would come at 999999 µs, inside the same second.
  return std::chrono::microseconds((1'000'000 + n - 1) / n);
}

errors::Result<Turns> ReserveTurns(redisdb::Client& redis, const ctx::Context& ctx, const std::string& key,
                                   int64_t per_second, int64_t count, std::chrono::microseconds longest_wait) {
  const auto spacing = Spacing(per_second);
  std::vector<std::string> args = {"EVALSHA",
                                   ScriptSha(),
                                   "1",
                                   key,
                                   std::to_string(spacing.count()),
                                   std::to_string(std::max<int64_t>(count, 1)),
                                   std::to_string(std::max<int64_t>(longest_wait.count(), 0)),
                                   std::to_string(std::chrono::microseconds(kMaxRateWait).count())};
  auto reply = redis.Do(ctx, args);
  if (!reply) {
    // Not loaded on that server yet (or the server is away, which the
    // whole script then meets too).
    args[0] = "EVAL";
    args[1] = std::string(kScript);
    reply = redis.Do(ctx, std::move(args));
  }
  if (!reply) return std::unexpected(reply.error());
  const auto& r = *reply;
  if (r.type != redisdb::Reply::Type::kArray || r.elements.size() != 3 ||
      !std::ranges::all_of(r.elements,
                           [](const redisdb::Reply& e) { return e.type == redisdb::Reply::Type::kInteger; })) {
    return errors::Fail("redis: unexpected answer of the rate script");
  }
  // The script keeps the wait within the bound; a reply that does not is
  // capped all the same.
  const int64_t most = std::chrono::microseconds(kMaxRateWait).count();
  return Turns{.granted = r.elements[0].integer == 1,
               .wait = std::chrono::microseconds(std::clamp<int64_t>(r.elements[1].integer, 0, most)),
               .spacing = spacing,
               .first = std::chrono::microseconds(r.elements[2].integer)};
}

}  // namespace bll
