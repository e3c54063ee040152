/*
 * Checks how config::Load turns a path into a typed record and how config::ToMaskedJSON prints
 * one. The fixture tests write files into a temporary directory, pass paths to Load and compare
 * either the record's fields or the error's text. Behind a path lie a search by bare name, a parse
 * by the extension given, overrides from the environment and a conversion to the field types. A
 * file that cannot be found, read or parsed gives kFile, a value that does not fit its field gives
 * kDecode. The last test needs no files and builds two sections directly.
 */
#include "internal/app/config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using testsupport::TempDir;

// One set of keys written in every supported format. Keys vary in case on
// purpose: they are matched without regard to it.
struct Format {
  // The extension chooses the parser, so it must match the syntax of the text beside it.
  std::string file;
  // The texts differ in how they spell a value, not in what it means: a list may be a real list or
  // "a:1,b:2", and a number may be quoted. A key added to one format has to be added to all, since
  // one set of expectations serves every entry.
  std::string text;
} const kFormats[] = {
    {"app.json", R"({"runMode":"release","FlowTypeName":"mail","log":{"level":5,"format":"json"},
                     "redis":{"addrs":"a:1,b:2","password":"pw","poolSize":"7"},
                     "mongo":{"addr":"mongodb://u:p@h:27017/db","heartbeatInterval":10},
                     "zeebe":{"gatewayAddress":"g:26500","usePlaintextConnection":true}})"},
    {"app.yaml",
     "runmode: release\nflowtypename: mail\nLog:\n  Level: 5\n  format: json\nredis:\n  addrs:\n    - a:1\n    - b:2\n"
     "  password: pw\n  poolsize: 7\nmongo:\n  addr: mongodb://u:p@h:27017/db\n  heartbeatinterval: 10\n"
     "zeebe:\n  gatewayaddress: g:26500\n  useplaintextconnection: true\n"},
    {"app.toml",
     "runMode = \"release\"\nflowTypeName = \"mail\"\n[log]\nlevel = 5\nformat = \"json\"\n[redis]\n"
     "addrs = [\"a:1\", \"b:2\"]\npassword = \"pw\"\npoolSize = 7\n[mongo]\naddr = \"mongodb://u:p@h:27017/db\"\n"
     "heartbeatInterval = 10\n[zeebe]\ngatewayAddress = \"g:26500\"\nusePlaintextConnection = true\n"},
    {"app.properties",
     "# comment\nrunMode=release\nflowTypeName = mail\nlog.level=5\nlog.format: json\nredis.addrs=a:1,b:2\n"
     "redis.password=pw\nredis.poolSize=7\nmongo.addr=mongodb://u:p@h:27017/db\nmongo.heartbeatInterval=10\n"
     "zeebe.gatewayAddress=g:26500\nzeebe.usePlaintextConnection=true\n"},
    {"app.env",
     "RUNMODE=release\nexport FLOWTYPENAME=\"mail\"\nLOG.LEVEL=5\nLOG.FORMAT=json # inline comment\n"
     "REDIS.ADDRS=a:1,b:2\nREDIS.PASSWORD='pw'\nREDIS.POOLSIZE=7\nMONGO.ADDR=mongodb://u:p@h:27017/db\n"
     "MONGO.HEARTBEATINTERVAL=10\nZEEBE.GATEWAYADDRESS=g:26500\nZEEBE.USEPLAINTEXTCONNECTION=true\n"},
    {"app.ini",
     "runMode = release\nflowTypeName = mail\n[log]\nlevel = 5\nformat = json\n[redis]\naddrs = a:1,b:2\n"
     "password = pw\npoolSize = 7\n[mongo]\naddr = mongodb://u:p@h:27017/db\nheartbeatInterval = 10\n"
     "[zeebe]\ngatewayAddress = g:26500\nusePlaintextConnection = true\n"},
    {"app.hcl",
     "runMode = \"release\"\nflowTypeName = \"mail\"\nlog {\n  level = 5\n  format = \"json\"\n}\n"
     "redis {\n  addrs = [\"a:1\", \"b:2\"]\n  password = \"pw\"\n  poolSize = 7\n}\n"
     "mongo {\n  addr = \"mongodb://u:p@h:27017/db\"\n  heartbeatInterval = 10\n}\n"
     "zeebe {\n  gatewayAddress = \"g:26500\"\n  usePlaintextConnection = true\n}\n"},
};

// Gives each test a directory of its own and an environment without leftovers from the test
// before.
class ConfigTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a RUNMODE left set would override runMode in
  // the files of later tests. This also runs after a failed ASSERT. A test that sets another
  // variable must add its name here.
  void TearDown() override {
    for (const char* v : {"RUNMODE", "REDIS.PASSWORD", "FLOWTYPENAME", "HTTP.PORT"}) unsetenv(v);
  }
  TempDir dir_;
};

TEST_F(ConfigTest, EveryFormatGivesTheSameRecord) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.file);
    // A fresh directory for each format, because all the files share the bare name "app". In one
    // shared directory the search could find app.json again and hand it to the parser of another
    // format.
    TempDir d;
    auto path = d.Write(f.file, f.text);
    auto c = config::Load({path.string()});
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->RunMode, "release");
    EXPECT_EQ(c->FlowTypeName, "mail");
    EXPECT_EQ(c->Log.Level, 5);
    EXPECT_EQ(c->Log.Format, "json");
    // JSON, properties, dotenv and INI give this as one text split at the comma; YAML, TOML and
    // HCL give a list. Both must end as two entries.
    EXPECT_EQ(c->Redis.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(c->Redis.Password, "pw");
    // The JSON text holds "7" in quotes, so this also covers a number read from a string.
    EXPECT_EQ(c->Redis.PoolSize, 7);
    EXPECT_EQ(c->Mongo.Addr, "mongodb://u:p@h:27017/db");
    EXPECT_EQ(c->Mongo.HeartbeatInterval, 10);
    EXPECT_EQ(c->Zeebe.GatewayAddress, "g:26500");
    EXPECT_TRUE(c->Zeebe.UsePlaintextConnection);
    EXPECT_FALSE(c->IsDebugMode());
  }
}

// A variable counts only when the file already holds its key. The file here holds runMode and
// redis.password, so two of the four variables take effect and the other two fields keep their
// zero values.
TEST_F(ConfigTest, EnvironmentOverridesOnlyKeysTheFileHolds) {
  auto path = dir_.Write("app.yaml", "runMode: release\nredis:\n  password: pw\n");
  setenv("RUNMODE", "debug", 1);
  // The variable's name is the key's path in capitals with the dot kept: redis.password becomes
  // REDIS.PASSWORD.
  setenv("REDIS.PASSWORD", "secret", 1);
  setenv("FLOWTYPENAME", "other", 1);  // not in the file: ignored
  setenv("HTTP.PORT", "99", 1);
  auto c = config::Load({path.string()});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->RunMode, "debug");
  EXPECT_TRUE(c->IsDebugMode());
  EXPECT_EQ(c->Redis.Password, "secret");
  EXPECT_EQ(c->FlowTypeName, "");
  EXPECT_EQ(c->HTTP.Port, 0);

  setenv("RUNMODE", "", 1);  // set but empty: the file's value stands
  // The second Load sees the changed variable, so the environment is read on each call and not
  // kept from the first.
  c = config::Load({path.string()});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RunMode, "release");
}

TEST_F(ConfigTest, SearchTakesTheFirstExtensionAndParsesByTheGivenType) {
  // app.json is found before app.yaml and read as YAML (JSON is valid YAML).
  dir_.Write("conf/app.yaml", "runMode: yaml\n");
  // Both files set runMode to different values, so the value loaded tells which file was read.
  dir_.Write("conf/app.json", R"({"runMode": "json"})");
  auto c = config::Load({(dir_.path() / "conf/app.yaml").string()});
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->RunMode, "json");
}

TEST_F(ConfigTest, FileFailures) {
  // The list is never closed, which makes this a syntax error. The next file is valid JSON, but
  // its root is a list where a map of keys is needed.
  dir_.Write("bad.yaml", "a: [1, 2\n");
  dir_.Write("list.json", "[1,2]");
  dir_.Write("conf", "<x/>");  // the bare name is found; its type is not supported
  std::string d = dir_.path().string();
  // The wanted text is only a prefix, so the bad.yaml case can stop before the YAML parser's own
  // wording.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {d + "/missing.yaml", "Config File \"missing\" Not Found in \"[" + d + "]\""},
      // A bare name is looked for in the working directory, which is named.
      {"app.yaml", "Config File \"app\" Not Found in \"[" + std::filesystem::current_path().string() + "]\""},
      {d + "/conf.xml", "Unsupported Config Type \"xml\""},
      {d + "/bad.yaml", "While parsing config: yaml: "},
      {d + "/list.json", "While parsing config: json: the file does not hold a map of keys"},
      {d + "/noext", "config file name \"noext\" has no extension"},
  };
  for (const auto& c : cases) {
    auto r = config::Load({c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, config::LoadError::kFile) << c.path;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
  }
}

// A file that cannot be parsed fails with where it broke off, never with
// the bytes there: the break may fall inside the Redis password or the
// MongoDB URI, and the fatal line goes to the supervisor's log.
TEST_F(ConfigTest, ParseErrorsShowThePlaceNotTheSecret) {
  const std::string secret = "rds-pw-5e07c1f9";
  // The URI contains the same secret, so one search of the message covers both the Redis and the
  // MongoDB cases.
  const std::string uri = "mongodb://mgo-user:" + secret + "@h:27017/db";
  // The columns follow from the texts. In cut.json 24 characters come before the secret and the
  // secret has 15, so the text ends at column 39 and the error is at 40. In escape.json 20
  // characters and a URI of 45 put the backslash at 66 and the bad character at 67. Changing the
  // secret's length moves these numbers.
  struct Case {
    const char* file;
    std::string text;
    std::string error;  // the whole message
  } cases[] = {
      {"cut.json", R"({"redis": {"password": ")" + secret,
       "While parsing config: parse error at line 1, column 40: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"escape.json", R"({"mongo": {"addr": ")" + uri + R"(\x"}})",
       "While parsing config: parse error at line 1, column 67: syntax error while parsing value - invalid string: "
       "forbidden character after backslash"},
      {"control.json", "{\n \"redis\": {\n  \"password\": \"" + secret + "\t\"}}",
       "While parsing config: parse error at line 3, column 31: syntax error while parsing value - invalid string: "
       "control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {"bare.hcl", "redis {\n  password = " + secret + "\n}\n",
       "While parsing config: hcl: line 2: expected a quoted text, a number, true, false, a list or a block"},
      {"lost-key.env", "RUNMODE=test\n" + secret + "\n", "While parsing config: dotenv: line 2: no separator (= or :)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = config::Load({dir_.Write(c.file, c.text).string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, config::LoadError::kFile);
    EXPECT_EQ(r.error().message, c.error);
    // Looks for the first six characters, "rds-pw", so that a message quoting just the start of
    // the secret fails too.
    EXPECT_EQ(r.error().message.find(secret.substr(0, 6)), std::string::npos);
  }
}

// Files that crashed, hung or ate memory: each ends with an error naming
// what is wrong, in little time and memory.
TEST_F(ConfigTest, HostileFilesEndWithAClearError) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Nine strings in a, and each of the eight keys after it lists the one before nine times.
  // Expanded, f alone would hold 9^6 = 531,441 strings and i 9^9 = 387,420,489, from a file of a
  // few hundred bytes.
  std::string laughs = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    // Eight references with a comma and a ninth without, so the list has no trailing comma. For c
    // = 'b' the line is "b: &b [*a,*a,...,*a]".
    laughs += fmt::format("{0}: &{0} [{1}]\n", c, repeat("*" + prev + ",", 8) + "*" + prev);
  }
  // Each text has to break the one limit it names. The deep files stay below 262,144 bytes
  // (deep.hcl has 40,000 × 6 + 6 = 240,006), or the size check would answer first. In wide.yaml
  // 60,000 characters and 101 aliases to them expand to 102 × 60,000 = 6,120,000 bytes, above
  // 4,194,304. big.yaml has 300 × 1024 = 307,200 bytes of comment and breaks the size limit alone.
  struct Case {
    std::string file;
    std::string text;
    std::string want;
  } cases[] = {
      {"cycle.yaml", "a: &a [*a]\n", "yaml: the document nests deeper than 64 levels (or an alias refers to itself)"},
      {"cyclemap.yaml", "a: &a {b: *a}\n", "yaml: the document nests deeper than 64 levels"},
      {"laughs.yaml", laughs, "yaml: the document expands to more than 100000 values"},
      {"wide.yaml", "a: &a \"" + std::string(60000, 'x') + "\"\nb: [" + repeat("*a,", 100) + "*a]\n",
       "yaml: the document expands to more than 4194304 bytes of text"},
      {"deep.hcl", "x = " + repeat("{a = ", 40000) + "1" + repeat("}", 40000) + "\n",
       "hcl: line 1: nesting deeper than 64 levels"},
      {"deepblock.hcl", repeat("x {", 60000) + repeat("}", 60000), "hcl: line 1: nesting deeper than 64 levels"},
      {"deeplist.hcl", "x = " + repeat("[", 100000) + repeat("]", 100000),
       "hcl: line 1: nesting deeper than 64 levels"},
      {"deep.toml", "a" + repeat(".a", 100000) + " = 1\n", "toml: the document nests deeper than 64 levels"},
      {"deep.properties", "a" + repeat(".a", 100000) + "=1\n", "properties: the document nests deeper than 64 levels"},
      {"deep.json", "{\"a\":" + repeat("[", 5000) + repeat("]", 5000) + "}",
       "json: the document nests deeper than 64 levels"},
      {"big.yaml", "# " + std::string(300 << 10, 'x') + "\n", "the file is larger than 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto path = dir_.Write(c.file, c.text);
    auto r = config::Load({path.string()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, config::LoadError::kFile);
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << r.error().message;
    // Four cases share the bare name "deep", and the search goes by bare name, so a file left
    // behind could be found in place of the next one.
    std::filesystem::remove(path);
  }
}

TEST_F(ConfigTest, OnlyRegularFilesAreRead) {
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends. The
  // file's type must therefore be checked before any read, or this test would hang instead of
  // failing.
  auto fifo = dir_.path() / "fifo.yaml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // /dev/zero.yaml does not exist; the bare name /dev/zero does.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo.string(), "read " + fifo.string() + ": not a regular file"},
      {"/dev/zero.yaml", "read /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = config::Load({c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.want);
  }
  // A link to a regular file is read.
  dir_.Write("real.yaml", "runMode: linked\n");
  // The check applies to the link's target and not to the link itself.
  std::filesystem::create_symlink(dir_.path() / "real.yaml", dir_.path() / "link.yaml");
  auto r = config::Load({(dir_.path() / "link.yaml").string()});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->RunMode, "linked");
}

// The first half shows which loose spellings are accepted, the table below which values are
// refused and how the message names the field.
TEST_F(ConfigTest, LenientTypesAndDecodeFailures) {
  auto path =
      dir_.Write("app.json", R"({"printConfig":"1","swagger":1,"mongo":{"poolSize":"12","maxConnIdleTime":"0x10"},
                                          "influx":{"timeout":"30"},"cors":{"allowOrigins":"a,b,"},
                                          "smtp":{"startTLSPorts":"587, 2525"}})");
  auto c = config::Load({path.string()});
  ASSERT_TRUE(c) << c.error().message;
  // A boolean may be the text "1", as here, or the number 1, as for swagger.
  EXPECT_TRUE(c->PrintConfig);
  EXPECT_TRUE(c->Swagger);
  EXPECT_EQ(c->Mongo.PoolSize, 12u);
  // The prefix 0x is understood in a text, so "0x10" is 16.
  EXPECT_EQ(c->Mongo.MaxConnIdleTime, 16);
  EXPECT_EQ(c->Influx.Timeout, 30);
  // The trailing comma in "a,b," yields a third, empty entry; it is not dropped.
  EXPECT_EQ(c->CORS.AllowOrigins, (std::vector<std::string>{"a", "b", ""}));
  // The space after the comma in "587, 2525" does not spoil the second number.
  EXPECT_EQ(c->Smtp.StartTLSPorts, (std::vector<int64_t>{587, 2525}));
  // Keys the file does not hold keep their defaults.
  EXPECT_EQ(c->Smtp.AuthMechanism, "plain");
  EXPECT_EQ(c->Smtp.HeloName, "localhost");

  // Messages use the field's name, such as Mongo.PoolSize, and not the key as the file spells it.
  // A bad list entry adds its index from 0. A semicolon does not separate, so "587;465" is one bad
  // entry at [0].
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"mongo":{"poolSize":"many"}})", "cannot parse 'Mongo.PoolSize' as uint: invalid syntax in \"many\""},
      {R"({"mongo":{"heartbeatInterval":70000}})",
       "cannot parse 'Mongo.HeartbeatInterval' as uint: value out of range"},
      {R"({"mongo":{"poolSize":-1}})", "cannot parse 'Mongo.PoolSize' as uint: value out of range"},
      {R"({"printConfig":"maybe"})", "cannot parse 'PrintConfig' as bool"},
      {R"({"log":"x"})", "'Log' expected a map, got 'string'"},
      {R"({"runMode":{"a":1}})", "'RunMode' expected type 'string', got unconvertible type 'object'"},
      {R"({"smtp":{"startTLSPorts":[587,"submission"]}})",
       "cannot parse 'Smtp.StartTLSPorts[1]' as int: invalid syntax in \"submission\""},
      {R"({"smtp":{"startTLSPorts":"587;465"}})",
       "cannot parse 'Smtp.StartTLSPorts[0]' as int: invalid syntax in \"587;465\""},
  };
  for (const auto& k : cases) {
    // Every round uses the same name, so this relies on Write replacing the text of the round
    // before.
    auto p = dir_.Write("bad.json", k.text);
    auto r = config::Load({p.string()});
    ASSERT_FALSE(r) << k.text;
    // These files parse; the failure comes only when a value is fitted to its field, hence another
    // kind than in the tests above.
    EXPECT_EQ(r.error().kind, config::LoadError::kDecode);
    EXPECT_NE(r.error().message.find(k.want), std::string::npos) << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("1 error(s) decoding:\n\n* ")) << r.error().message;
  }
}

TEST_F(ConfigTest, PrintOutMasksSecretsAndKeepsDeclarationOrder) {
  auto path = dir_.Write("app.yaml",
                         "printConfig: true\nredis:\n  password: hunter2\n  addrs: a:1\nmongo:\n  addr: "
                         "mongodb://admin:s3cret@db:27017/iot?authSource=admin\njwtAuth:\n  signingKey: k3y\n"
                         "rabbitMQ:\n  password: rb\n  username: guest\nmqtt:\n  password: \"\"\n");
  auto c = config::Load({path.string()});
  ASSERT_TRUE(c) << c.error().message;
  auto text = config::ToMaskedJSON(*c);
  ASSERT_TRUE(text);
  // "admin:" needs its colon because authSource=admin rightly stays in the printed URI. The value
  // rb is searched with its quotes, as two bare letters could turn up inside another word.
  for (std::string_view secret : {"hunter2", "s3cret", "admin:", "k3y", "\"rb\""}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret << "\n" << *text;
  }
  // Only the user name and password are masked; host, database and query remain readable.
  EXPECT_NE(text->find("\"Addr\": \"mongodb://******:******@db:27017/iot?authSource=admin\""), std::string::npos);
  // Several sections have a Password, so the neighbouring keys pin this match to the Redis one.
  EXPECT_NE(text->find("\"Password\": \"******\",\n  \"PasswordFile\": \"\",\n  \"PoolSize\""),
            std::string::npos);  // Redis
  EXPECT_NE(text->find("\"Username\": \"guest\""), std::string::npos);
  EXPECT_NE(text->find("\"Password\": \"\""), std::string::npos);  // an empty secret stays empty
  EXPECT_TRUE(text->starts_with("{\n \"RunMode\": \"\",\n \"PrintConfig\": true,\n \"Swagger\": false,"));
  EXPECT_LT(text->find("\"API\""), text->find("\"Zeebe\""));
  // Zeebe, Script, Metrics, Trace, Smtp is not alphabetical, so this order can only come from the
  // declarations. The text also fixes the defaults and shows that an unset list prints as null. A
  // field added to one of these sections, or a section added after them, must be added here.
  EXPECT_TRUE(text->ends_with(
      "\"Zeebe\": {\n  \"GatewayAddress\": \"\",\n  \"UsePlaintextConnection\": false,\n"
      "  \"HandlerThreads\": 4,\n  \"MaxJobsActive\": 32,\n  \"RetryBackoff\": 0,\n  \"StreamEnabled\": false,\n"
      "  \"TenantIds\": null,\n  \"ExtendJobTimeout\": false,\n"
      "  \"ClientId\": \"\",\n  \"ClientSecret\": \"\",\n  \"ClientSecretFile\": \"\",\n"
      "  \"AuthorizationServerUrl\": \"\",\n  \"TokenAudience\": \"\",\n  \"TokenScope\": \"\"\n },\n"
      " \"Script\": {\n  \"ModuleDir\": \"\"\n },\n"
      " \"Metrics\": {\n  \"Addr\": \"\"\n },\n"
      " \"Trace\": {\n  \"Endpoint\": \"\"\n },\n"
      " \"Smtp\": {\n  \"StartTLSPorts\": null,\n  \"AuthMechanism\": \"plain\",\n"
      "  \"HeloName\": \"localhost\",\n  \"TransferEncoding\": \"quoted-printable\",\n"
      "  \"ReuseConnections\": false,\n  \"MaxConnections\": 64,\n  \"Pipelining\": false,\n  \"HideRecipients\": "
      "false,\n  "
      "\"MaxRecipientsPerMessage\": 0,\n"
      "  \"RedirectTo\": \"\",\n  \"MaxPerSecond\": 0,\n  \"TextFromHtml\": false,\n"
      "  \"AutoSubmitted\": false,\n  \"ReturnMessageIds\": false,\n  \"OAuth2\": null,\n"
      "  \"OAuth2TokenHosts\": null\n }\n}"))
      << *text;
  // The record itself keeps the real values.
  EXPECT_EQ(c->Redis.Password, "hunter2");
}

// The Redis password and the MongoDB URI may come from files (a systemd
// credential, a mounted secret): read through a link, the line end dropped;
// a file others can read, a missing one, or a key given twice stops loading
// with the file key named and the secret nowhere in the text.
TEST_F(ConfigTest, SecretsFromFiles) {
  // The mode is set by chmod after writing because a mode given at creation would be narrowed by
  // the umask, and the cases depend on the exact bits.
  auto secret_file = [&](const std::string& name, const std::string& text, mode_t mode) {
    auto p = dir_.Write(name, text);
    chmod(p.c_str(), mode);
    return p.string();
  };
  // Mode 0640 lets the group read and is accepted; only the bit for others, as in 0644 below, is
  // refused. The line end here is \n and in the URI file \r\n, and both must go.
  const std::string password = secret_file("redis-password", "hunter2\n", 0640);
  const std::string uri = secret_file("mongo-uri", "mongodb://u:s3cret@db:27017/\r\n", 0600);
  // The target has mode 0600. It is the target's mode that has to count, since a link's own mode
  // on Linux is open to everyone.
  std::filesystem::create_symlink(uri, dir_.path() / "mongo-link");
  const std::string open = secret_file("open", "hunter2", 0644);
  struct Case {
    std::string yaml;
    std::string error;  // empty: loads
  } cases[] = {
      {"redis:\n  passwordFile: " + password + "\nmongo:\n  addrFile: " + (dir_.path() / "mongo-link").string() + "\n",
       ""},
      {"redis:\n  passwordFile: " + open + "\n", "redis.passwordFile: secret file " + open + ": readable by others"},
      {"mongo:\n  addrFile: " + (dir_.path() / "none").string() + "\n", "mongo.addrFile: secret file "},
      {"redis:\n  password: other\n  passwordFile: " + password + "\n",
       "redis.password and redis.passwordFile are both set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = config::Load({dir_.Write("app.yaml", c.yaml).string()});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->Redis.Password, "hunter2");
      EXPECT_EQ(r->Mongo.Addr, "mongodb://u:s3cret@db:27017/");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    // Both password files hold "hunter2", so this covers the refused open file as well as the key
    // given twice.
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
  }
}

// The sections are filled by position, so reordering their fields changes what these values mean.
// MQTT leaves user and password out of its address, while RabbitMQ includes them and adds the
// fifth value, "vh", as the path; "ex" and "q" do not appear.
TEST(ConfigSections, DNS) {
  config::MQTT m{"broker", 1883, "u", "p"};
  EXPECT_EQ(m.DNS(), "tcp://broker:1883");
  config::RabbitMQ r{"mq", 5672, "guest", "pw", "vh", "ex", "q"};
  EXPECT_EQ(r.DNS(), "amqp://guest:pw@mq:5672/vh");
}

}  // namespace
