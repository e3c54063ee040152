/*
 * Holds the reference data about the configuration keys: a table that describes each documented
 * key, and two lists of names that have no description, one of single keys and one of whole
 * sections. The accessors at the end hand the arrays out as read-only spans. The arrays are
 * compile-time constants with static storage, so the spans stay valid for the whole run, can be
 * read from several threads at once and need no set-up call. Nothing ties these tables to the
 * field lists in fields.h, so a field added, renamed or removed there has to be followed here by
 * hand.
 */
#include "internal/app/config/keys.h"

namespace config {

namespace {

// Rows are filled by position: key, kind of value, default as text, two numbers, description. The
// two numbers are the lowest and highest value where a range applies, as 0 and 6 for log.level or
// 1 and 65535 for the ports; 0, 0 stands where the row gives no range, which is why text rows
// carry it too. The key is the section and the field joined by a dot, so OutputFile of Log is
// log.outputFile. A list of objects such as smtp.oauth2 has one row, and the keys of its objects
// are named in the description.
constexpr KeyDoc kKeys[] = {
    {"runMode", "text", "", 0, 0, "Shown in the start line."},
    {"printConfig", "boolean", "false", 0, 0,
     "Print the loaded configuration as JSON on standard output at start, secrets masked."},
    {"flowTypeName", "text", "", 0, 0, "The job type the worker takes; --check refuses an empty one."},
    {"log.level", "integer", "0", 0, 6, "0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace."},
    {"log.format", "text", "", 0, 0, "json for one JSON object per line; anything else for key=value text."},
    {"log.output", "text", "", 0, 0,
     "stderr, stdout or file; anything else: standard error (the journal under systemd)."},
    {"log.outputFile", "path", "", 0, 0,
     "With file: the log path, a link to the current rotated file; an existing file there stops start-up."},
    {"log.rotationTime", "minutes", "0", 0, 0, "Minutes per log file (0: one day)."},
    {"log.rotationSize", "bytes", "0", 0, 0, "Bytes per log file before the next one begins (0: no limit)."},
    {"log.maxAge", "minutes", "0", 0, 0,
     "Remove log files older than this (not with log.rotationCount; neither: 7 days)."},
    {"log.rotationCount", "integer", "0", 0, 0, "Keep only this many log files (not with log.maxAge)."},
    {"mongo.addr", "URI", "", 0, 0,
     "MongoDB's connection URI; start-up waits as long as its serverSelectionTimeoutMS."},
    {"mongo.addrFile", "path", "", 0, 0,
     "A file holding the MongoDB URI instead of mongo.addr, read at start-up; not readable by others."},
    {"mongo.poolSize", "integer", "0", 0, 0,
     "Connections per MongoDB server (0: no limit); overrides the URI's maxPoolSize."},
    {"mongo.heartbeatInterval", "seconds", "0", 0, 0,
     "Overrides the URI's heartbeatFrequencyMS (0: the URI's, else the driver's 10 s)."},
    {"mongo.maxConnIdleTime", "seconds", "0", 0, 0, "Overrides the URI's maxIdleTimeMS (0: the URI's)."},
    {"redis.type", "text", "", 0, 0, "cluster (any letter case) for a Redis Cluster; anything else: one server."},
    {"redis.addrs", "list of host:port", "", 0, 0,
     "Redis addresses: every seed of a cluster, or the one server (the first); none stops start-up."},
    {"redis.password", "text", "", 0, 0, "The Redis password; empty: no AUTH."},
    {"redis.passwordFile", "path", "", 0, 0,
     "A file holding the Redis password instead of redis.password, read at start-up; not readable by others."},
    {"redis.poolSize", "integer", "0", 0, 0, "Connections per Redis server (0: 10 per core)."},
    {"api.schema", "text", "http", 0, 0, "The scheme of the platform's REST gateway."},
    {"api.host", "host:port", "", 0, 0, "The platform's REST gateway."},
    {"api.timeout", "seconds", "60", 0, 0,
     "Bound of one platform exchange; 0 or a negative value: 60. The job's deadline does not shorten it."},
    {"zeebe.gatewayAddress", "host:port", "", 0, 0, "The workflow engine's gateway (ZEEBE_ADDRESS wins)."},
    {"zeebe.usePlaintextConnection", "boolean", "false", 0, 0, "true: no TLS to the gateway."},
    {"zeebe.handlerThreads", "integer", "4", 0, kMostHandlerThreads,
     "Jobs run at once, each on a thread of its own with a 64 MiB stack reservation (0: the default)."},
    {"zeebe.maxJobsActive", "integer", "32", 0, kMostJobsActive,
     "Jobs held at most, received and not finished; activates again at 30% of it (0: the default)."},
    {"zeebe.retryBackoff", "seconds", "0", 0, kMostRetryBackoff,
     "How long every fail command asks the engine to wait before it offers the job again."},
    {"zeebe.streamEnabled", "boolean", "false", 0, 0,
     "true: also keep a job stream open on which the engine pushes jobs; polling goes on beside it."},
    {"zeebe.tenantIds", "list of texts", "[]", 0, 0,
     "The tenants whose jobs this worker takes (each 1 to 31 of letters, digits, . - _; at most 100)."},
    {"zeebe.extendJobTimeout", "boolean", "false", 0, 0,
     "true: ask the engine for a longer reservation where a send would not fit before the deadline."},
    {"zeebe.clientId", "text", "", 0, 0,
     "OAuth client id for a secured gateway (client-credentials grant); empty: no token (ZEEBE_CLIENT_ID wins)."},
    {"zeebe.clientSecret", "text", "", 0, 0, "The OAuth client secret (ZEEBE_CLIENT_SECRET wins); never printed."},
    {"zeebe.clientSecretFile", "path", "", 0, 0, "A file holding the OAuth client secret, instead of clientSecret."},
    {"zeebe.authorizationServerUrl", "URL", "", 0, 0,
     "The OAuth token endpoint (ZEEBE_AUTHORIZATION_SERVER_URL wins)."},
    {"zeebe.tokenAudience", "text", "", 0, 0, "The audience asked for with the token; empty: the gateway's host name."},
    {"zeebe.tokenScope", "text", "", 0, 0, "The scope asked for with the token; empty: none."},
    {"script.moduleDir", "path", "", 0, 0,
     "The directory from which job scripts may require('./name') module files; empty: none."},
    {"metrics.addr", "host:port", "", 0, 0,
     "The operators' listener (/metrics, /healthz, /readyz), bound exactly there; empty: none."},
    {"trace.endpoint", "URL", "", 0, 0,
     "An OTLP/HTTP collector base URL; each job's trace goes to /v1/traces there; empty: OTEL_* variables."},
    {"smtp.startTLSPorts", "list of ports", "[]", 1, 65535,
     "Mail server ports spoken with STARTTLS (required there); every other port: TLS at once."},
    {"smtp.authMechanism", "text", "plain", 0, 0,
     "plain, login, xoauth2, oauthbearer, auto (an OAuth mechanism when the account has OAuth parameters, else PLAIN, "
     "else LOGIN, as announced) or none."},
    {"smtp.oauth2", "list of objects", "[]", 0, 0,
     "Mailbox OAuth 2.0 clients named by the operator (host, fromDomain, tokenUrl, clientId, clientSecret or "
     "clientSecretFile, scope, refreshToken or refreshTokenFile, privateKeyFile, subject): the first that matches the "
     "SMTP host and the sender's domain serves accounts whose record names no client."},
    {"smtp.oauth2TokenHosts", "list of texts", "[]", 0, 0,
     "The hosts a settings record's oauth2.tokenUrl may name; empty: any https host (http only on loopback)."},
    {"smtp.heloName", "text", "localhost", 0, 0, "The name sent with EHLO: a host name or an address literal."},
    {"smtp.transferEncoding", "text", "quoted-printable", 0, 0,
     "quoted-printable, or auto: base64 when that is shorter for the body."},
    {"smtp.reuseConnections", "boolean", "false", 0, 0,
     "true: keep logged-in connections between jobs and pipeline a transaction's commands."},
    {"smtp.maxConnections", "integer", "64", 1, kMostConnections,
     "With smtp.reuseConnections: connections kept and in use at once, over all servers; past them a message has "
     "its own."},
    {"smtp.pipelining", "boolean", "false", 0, 0,
     "true: also on a connection of its own, send MAIL, RCPT and DATA together when the server announces PIPELINING."},
    {"smtp.hideRecipients", "boolean", "false", 0, 0,
     "true: the recipients in the envelope only; To: reads undisclosed-recipients:;."},
    {"smtp.maxRecipientsPerMessage", "integer", "0", 0, 0,
     "At most this many recipients per SMTP transaction (0: no limit); more make several transactions."},
    {"smtp.redirectTo", "address", "", 0, 0,
     "Staging: every message to this one address alone, the intended ones in X-Intended-To; empty: off."},
    {"smtp.maxPerSecond", "integer", "0", 0, kMostPerSecond,
     "Messages begun per second per SMTP account, over every instance, counted in Redis (0: no limit)."},
    {"smtp.textFromHtml", "boolean", "false", 0, 0,
     "true: a job without a text gets a plain-text part derived from its HTML."},
    {"smtp.autoSubmitted", "boolean", "false", 0, 0, "true: every message carries Auto-Submitted: auto-generated."},
    {"smtp.returnMessageIds", "boolean", "false", 0, 0,
     "true: the job completes with messageIds, one Message-ID per SMTP transaction, under its element id."},
};

// Single keys that have no row in kKeys. Those with a dot belong to sections whose other fields
// are documented above: mongo.dbName is here while mongo.addr has a row, so naming the whole
// section in the list below would be too broad. The log and mongo entries are still visited
// through fields.h, so their values still reach the loader and the print-out. A key that gets a
// row in kKeys should leave this list, or it would be described and listed as unused at once.
constexpr std::string_view kUnusedKeys[] = {
    "swagger",           "fileServer",        "svg",          "log.enableHook", "log.hookLevels", "log.hook",
    "log.hookMaxThread", "log.hookMaxBuffer", "mongo.dbName",
};

// Each name covers a section with all its fields, so http stands for http.host, http.port and the
// rest, and a new field there needs no change here. A search for a full key has to compare the
// part before the dot. Names such as rateLimiter and jwtAuth keep their capitals, while
// ParseConfigText returns ratelimiter and jwtauth, so letter case has to be ignored in the
// comparison.
constexpr std::string_view kUnusedSections[] = {"influx",      "http", "root", "cors",     "gzip",
                                                "rateLimiter", "mq",   "mqtt", "rabbitMQ", "jwtAuth"};

}  // namespace

// The span takes its length from the array, so a new row needs no count changed; callers see the
// rows in table order.
std::span<const KeyDoc> Keys() { return kKeys; }
// Holds full keys only. A key under one of the unused sections is not found here, so a check has
// to ask UnusedSections as well.
std::span<const std::string_view> UnusedKeys() { return kUnusedKeys; }
// Holds bare section names without a dot, so a full key never equals an entry.
std::span<const std::string_view> UnusedSections() { return kUnusedSections; }

}  // namespace config
