// What the client is built with, read back from the driver; no server needed
// (the pool connects on first use).
#include "service/init/mongodb/mongodb.h"

#include <gtest/gtest.h>

namespace mongodb {
namespace {

// Connects with each URI and config section, leases a client from the pool and reads the options
// the driver ended up with. Nonzero section values replace the URI's, and the section's heartbeat
// and idle time are seconds turned into milliseconds, so 7 becomes 7000. A zero keeps the URI's
// value, except for the pool size, where it becomes the int32 maximum.
TEST(Connect, SectionOverridesTheUriAndZeroKeepsTheRest) {
  struct Case {
    const char* name;
    std::string uri;
    uint64_t pool;
    uint16_t heartbeat, idle;
    int32_t want_pool, want_heartbeat, want_idle;  // -1: not set
  };
  const std::string base = "mongodb://127.0.0.1:1/";
  // The last row's 2^40 does not fit an int32 option: it has to be capped, since plain truncation
  // would give 0.
  const Case cases[] = {
      {"section wins", base + "?maxPoolSize=50&heartbeatFrequencyMS=60000&maxIdleTimeMS=1000", 3, 7, 9, 3, 7000, 9000},
      {"zeros: no pool limit, the URI's heartbeat and idle time", base + "?heartbeatFrequencyMS=60000&maxIdleTimeMS=1000",
       0, 0, 0, 2147483647, 60000, 1000},
      {"zeros without URI values: driver defaults", base, 0, 0, 0, 2147483647, -1, -1},
      {"pool beyond int32", base, 1ull << 40, 1, 1, 2147483647, 1000, 1000},
  };
  for (const auto& c : cases) {
    config::Mongo cfg;
    cfg.Addr = c.uri;
    cfg.PoolSize = c.pool;
    cfg.HeartbeatInterval = c.heartbeat;
    cfg.MaxConnIdleTime = c.idle;
    auto client = Connect(cfg);
    ASSERT_TRUE(client) << c.name << ": " << client.error().message();
    auto lease = (*client)->Acquire(ctx::Context::Background());
    ASSERT_TRUE(lease) << c.name;
    // The URI belongs to the leased client, so the lease must stay alive through the reads below.
    const mongoc_uri_t* uri = mongoc_client_get_uri((*lease)->get());
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, -1), c.want_pool) << c.name;
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, -1), c.want_heartbeat) << c.name;
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, -1), c.want_idle) << c.name;
  }
}

}  // namespace
}  // namespace mongodb
