// Interoperability with third-party clients of the engine's protocol, the
// npm packages zeebe-node (8.3) and its successor @camunda8/sdk (8.5),
// installed here into the build tree, never into the repository:
//   - our proto/gateway.proto says what the published definitions that the
//     packages ship say, for every message, field and method we declare
//     (the newer one has all of them, the 8.3 one all but UpdateJobTimeout);
//   - zeebe-node's client activates and completes a job on our gateway
//     double; the SDK's streams one, extends its timeout and completes it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "proto/gateway.pb.h"
#include "service/util/json/json.h"
#include "tests/support/process.h"
#include "tools/gateway/double.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pb = google::protobuf;

using testsupport::Which;

// A published client package and where it keeps the protocol definition.
struct Package {
  const char* spec;   // what npm installs
  const char* name;   // its directory under node_modules
  const char* proto;  // the definition, in that directory
};
constexpr Package kZeebeNode{"zeebe-node@8.3.2", "zeebe-node", "proto/zeebe.proto"};
constexpr Package kSdk{"@camunda8/sdk@8.5.9", "@camunda8/sdk", "dist/proto/zeebe.proto"};

// The package's directory, installed once per build tree.
fs::path Install(const Package& p) {
  fs::path prefix = fs::path(EMAIL_BINARY_DIR) / "interop-node";
  fs::path package = prefix / "node_modules" / p.name;
  fs::create_directories(prefix);
  // The tests of this file may run at the same time: one installs, the others wait.
  int lock = open((prefix / ".lock").c_str(), O_CREAT | O_RDWR, 0600);
  flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() { close(fd); }
  } unlock{lock};
  if (fs::exists(package / p.proto)) return package;
  testsupport::Process npm(
      {Which("npm"), "install", "--no-audit", "--no-fund", "--loglevel=error", "--prefix", prefix.string(), p.spec});
  auto status = npm.Wait(300s);
  EXPECT_EQ(status, 0) << npm.Stderr();
  return package;
}

class ZeebeNode : public testing::Test {
 protected:
  void SetUp() override {
    if (Which("node").empty() || Which("npm").empty()) GTEST_SKIP() << "node and npm are needed";
    package_ = Install(kZeebeNode);
    ASSERT_TRUE(fs::exists(package_ / kZeebeNode.proto));
    sdk_ = Install(kSdk);
    ASSERT_TRUE(fs::exists(sdk_ / kSdk.proto));
  }

  // Runs `script` with node, the installed packages in reach, and no
  // engine client variables of the environment.
  std::unique_ptr<testsupport::Process> Node(testsupport::TempDir& dir, const std::string& script,
                                             const std::string& address) {
    dir.Write("client.js", script);
    testsupport::ProcessOptions o;
    o.env["NODE_PATH"] = (package_.parent_path()).string();
    for (const char* v : {"ZEEBE_ADDRESS", "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET", "ZEEBE_AUTHORIZATION_SERVER_URL",
                          "ZEEBE_TOKEN_AUDIENCE", "ZEEBE_SECURE_CONNECTION", "ZEEBE_INSECURE_CONNECTION",
                          "ZEEBE_GRPC_ADDRESS", "CAMUNDA_OAUTH_DISABLED", "CAMUNDA_SECURE_CONNECTION"}) {
      o.unset_env.push_back(v);
    }
    return std::make_unique<testsupport::Process>(
        std::vector<std::string>{Which("node"), (dir.path() / "client.js").string(), address}, o);
  }

  fs::path package_;
  fs::path sdk_;
};

// Puts label, kind and message name into one text, so that a single comparison covers all three. A
// repeated field of ActivatedJob gives "repeated message gateway_protocol.ActivatedJob".
std::string TypeOf(const pb::FieldDescriptor* f) {
  std::string t = f->type_name();
  if (f->message_type() != nullptr) t += " " + f->message_type()->full_name();
  if (f->is_repeated()) t = "repeated " + t;
  return t;
}

// The definition at `proto` compiled by protoc, in `pool`.
const pb::FileDescriptor* Published(const fs::path& proto, pb::DescriptorPool& pool) {
  testsupport::TempDir dir;
  fs::path set = dir.path() / "published.pb";
  testsupport::Process protoc({Which("protoc"), "-I", proto.parent_path().string(),
                               "--descriptor_set_out=" + set.string(), proto.filename().string()});
  EXPECT_EQ(protoc.Wait(60s), 0) << protoc.Stderr();
  pb::FileDescriptorSet files;
  EXPECT_TRUE(files.ParseFromString(testsupport::ReadFile(set)));
  if (files.file_size() != 1) return nullptr;
  return pool.BuildFile(files.file(0));
}

// Checks each message and method of ours that `published` declares against
// it; returns the names of those it does not declare.
std::vector<std::string> Compare(const pb::FileDescriptor* ours, const pb::FileDescriptor* published) {
  std::vector<std::string> absent;
  EXPECT_EQ(ours->package(), published->package());
  for (int i = 0; i < ours->message_type_count(); ++i) {
    const pb::Descriptor* mine = ours->message_type(i);
    SCOPED_TRACE(mine->full_name());
    const pb::Descriptor* theirs = published->pool()->FindMessageTypeByName(mine->full_name());
    if (theirs == nullptr) {
      absent.push_back(mine->name());
      continue;
    }
    EXPECT_EQ(mine->field_count(), theirs->field_count()) << "every field of the message is declared";
    for (int j = 0; j < mine->field_count(); ++j) {
      const pb::FieldDescriptor* f = mine->field(j);
      const pb::FieldDescriptor* g = theirs->FindFieldByNumber(f->number());
      if (g == nullptr) {
        ADD_FAILURE() << f->name() << " = " << f->number() << " is not published";
        continue;
      }
      EXPECT_EQ(f->name(), g->name()) << "field " << f->number();
      EXPECT_EQ(TypeOf(f), TypeOf(g)) << f->name();
    }
  }

  const pb::ServiceDescriptor* service = ours->FindServiceByName("Gateway");
  const pb::ServiceDescriptor* published_service = published->pool()->FindServiceByName("gateway_protocol.Gateway");
  EXPECT_NE(service, nullptr);
  EXPECT_NE(published_service, nullptr);
  if (service == nullptr || published_service == nullptr) return absent;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    const pb::MethodDescriptor* p = published_service->FindMethodByName(m->name());
    if (p == nullptr) {
      absent.push_back(m->name());
      continue;
    }
    EXPECT_EQ(m->input_type()->full_name(), p->input_type()->full_name());
    EXPECT_EQ(m->output_type()->full_name(), p->output_type()->full_name());
    EXPECT_EQ(m->client_streaming(), p->client_streaming());
    EXPECT_EQ(m->server_streaming(), p->server_streaming()) << m->name();
  }
  return absent;
}

TEST_F(ZeebeNode, OurMessagesAndMethodsMatchThePublishedDefinition) {
  const pb::FileDescriptor* ours = gateway_protocol::ActivatedJob::descriptor()->file();
  ASSERT_GT(ours->message_type_count(), 0);
  // What each published version lacks of ours: the newer one nothing; the
  // 8.3 one only the timeout update, which came with 8.4.
  struct Case {
    fs::path proto;
    std::vector<std::string> absent;
  };
  for (const Case& c : {Case{sdk_ / kSdk.proto, {}},
                        Case{package_ / kZeebeNode.proto,
                             {"UpdateJobTimeoutRequest", "UpdateJobTimeoutResponse", "UpdateJobTimeout"}}}) {
    SCOPED_TRACE(c.proto.string());
    pb::DescriptorPool pool;
    const pb::FileDescriptor* published = Published(c.proto, pool);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(Compare(ours, published), c.absent);
  }
}

TEST_F(ZeebeNode, ItsClientActivatesAndCompletesAJobOnOurDouble) {
  gatewaydouble::Gateway gateway;
  int64_t key = gateway.CreateJob({.type = "interop",
                                   .customHeaders = R"({"config":"{\"to\":\"${who}\"}"})",
                                   .variables = R"({"#project":"p1","who":"ann"})",
                                   .retries = 3});
  testsupport::TempDir dir;
  auto node = Node(dir, R"js(
const { ZBClient } = require('zeebe-node');
const zbc = new ZBClient(process.argv[2], { useTLS: false, loglevel: 'NONE', retry: false });
zbc.createWorker({
  taskType: 'interop',
  timeout: 60000,
  taskHandler: (job) => job.complete({
    seenKey: job.key,
    seenWho: job.variables.who,
    seenConfig: job.customHeaders.config,
    seenRetries: job.retries,
    seenElement: job.elementId,
  }),
});
)js",
                   gateway.address());
  ASSERT_TRUE(gateway.WaitForCommands(1, 30s)) << node->Stdout() << node->Stderr();

  auto cmd = gateway.Commands().front();
  EXPECT_EQ(cmd.kind, gatewaydouble::Command::Kind::kComplete);
  EXPECT_EQ(cmd.key, key);
  auto vars = json::Unmarshal(cmd.variables);
  ASSERT_TRUE(vars) << cmd.variables;
  EXPECT_EQ(vars->at("seenKey"), std::to_string(key));  // the client hands int64 keys out as texts
  EXPECT_EQ(vars->at("seenWho"), "ann");
  EXPECT_EQ(vars->at("seenConfig"), R"({"to":"${who}"})");
  EXPECT_EQ(vars->at("seenRetries"), 3);
  EXPECT_EQ(vars->at("seenElement"), "Task_1");
  EXPECT_EQ(gateway.State(key), gatewaydouble::JobState::kCompleted);
  EXPECT_EQ(gateway.Activations().front().worker.empty(), false);
}

TEST_F(ZeebeNode, TheSdkStreamsAJobFromOurDoubleExtendsItsTimeoutAndCompletesIt) {
  gatewaydouble::Gateway gateway;
  int64_t before = gateway.CreateJob({.type = "interop", .tenantId = "t1"});
  testsupport::TempDir dir;
  auto node = Node(dir, R"js(
const { ZeebeGrpcClient } = require('@camunda8/sdk/dist/zeebe');
const zbc = new ZeebeGrpcClient({ config: {
  ZEEBE_ADDRESS: process.argv[2], CAMUNDA_OAUTH_DISABLED: true, CAMUNDA_SECURE_CONNECTION: false,
  ZEEBE_CLIENT_LOG_LEVEL: 'NONE' } });
zbc.streamJobs({
  type: 'interop', worker: 'sdk', timeout: 60000, tenantIds: ['t1'],
  taskHandler: async (job) => {
    await zbc.updateJobTimeout({ jobKey: job.key, timeout: 90000 });
    return job.complete({ seenKey: job.key, seenTenant: job.tenantId });
  },
});
)js",
                   gateway.address());
  ASSERT_TRUE(gateway.WaitForOpenStreams(1, 30s)) << node->Stderr();
  auto stream = gateway.Streams().front();
  EXPECT_EQ(stream.type, "interop");
  EXPECT_EQ(stream.worker, "sdk");
  EXPECT_EQ(stream.timeout, 60000);
  EXPECT_EQ(stream.tenantIds, std::vector<std::string>{"t1"});

  int64_t key = gateway.CreateJob({.type = "interop", .tenantId = "t1"});
  ASSERT_TRUE(gateway.WaitForCommands(1, 30s)) << node->Stdout() << node->Stderr();
  auto extensions = gateway.Extensions();
  ASSERT_EQ(extensions.size(), 1u);
  EXPECT_EQ(extensions[0].key, key);
  EXPECT_EQ(extensions[0].timeout, 90000);
  auto cmd = gateway.Commands().front();
  EXPECT_EQ(cmd.key, key);
  auto vars = json::Unmarshal(cmd.variables);
  ASSERT_TRUE(vars) << cmd.variables;
  EXPECT_EQ(vars->at("seenKey"), std::to_string(key));
  EXPECT_EQ(vars->at("seenTenant"), "t1");
  EXPECT_EQ(gateway.State(before), gatewaydouble::JobState::kActivatable) << "made before the stream: not pushed";
}

}  // namespace
