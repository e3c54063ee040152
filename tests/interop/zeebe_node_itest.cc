// Interoperability with a third-party client of the engine's protocol, the
// npm package zeebe-node (installed here into the build tree, never into the
// repository):
//   - our proto/gateway.proto says what the published definition that the
//     package ships says, for every message, field and method we declare;
//   - its client activates and completes a job on our gateway double.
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

// Checks the gateway protocol from the outside, once by comparing definitions and once by running
// a real client. The fixture first makes sure that node and npm exist and that the package is
// installed, and both tests then work from its directory. The first test compiles the package's
// proto file and walks through our descriptors, looking up each counterpart. The second starts a
// node process with a small worker script and inspects what the gateway double recorded.
// Installing is shared between processes through a lock file in the build tree.
constexpr const char* kPackage = "zeebe-node@8.3.2";
using testsupport::Which;

// The package's directory, installed once per build tree.
fs::path InstallZeebeNode() {
  fs::path prefix = fs::path(EMAIL_BINARY_DIR) / "interop-node";
  fs::path package = prefix / "node_modules" / "zeebe-node";
  fs::create_directories(prefix);
  // The tests of this file may run at the same time: one installs, the others wait.
  int lock = open((prefix / ".lock").c_str(), O_CREAT | O_RDWR, 0600);
  // The call blocks until the lock is free, so whoever waited here finds the package already
  // installed at the check below.
  flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    // Closing the descriptor gives up the lock, on the early return as well as after an install.
    ~Unlock() { close(fd); }
  } unlock{lock};
  // This has to come after taking the lock; checked earlier, it could see a half-finished install
  // by another process.
  if (fs::exists(package / "proto" / "zeebe.proto")) return package;
  testsupport::Process npm(
      {Which("npm"), "install", "--no-audit", "--no-fund", "--loglevel=error", "--prefix", prefix.string(), kPackage});
  auto status = npm.Wait(300s);
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed install is only
  // recorded here and SetUp stops the test when the proto file is missing.
  EXPECT_EQ(status, 0) << npm.Stderr();
  return package;
}

class ZeebeNode : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without these tools
    // reports a skip and not a failure.
    if (Which("node").empty() || Which("npm").empty()) GTEST_SKIP() << "node and npm are needed";
    package_ = InstallZeebeNode();
    ASSERT_TRUE(fs::exists(package_ / "proto" / "zeebe.proto"));
  }
  fs::path package_;
};

// Puts label, kind and message name into one text, so that a single comparison covers all three. A
// repeated field of ActivatedJob gives "repeated message gateway_protocol.ActivatedJob".
std::string TypeOf(const pb::FieldDescriptor* f) {
  std::string t = f->type_name();
  if (f->message_type() != nullptr) t += " " + f->message_type()->full_name();
  if (f->is_repeated()) t = "repeated " + t;
  return t;
}

TEST_F(ZeebeNode, OurMessagesAndMethodsMatchThePublishedDefinition) {
  // The published file, compiled by protoc into a descriptor set.
  testsupport::TempDir dir;
  fs::path set = dir.path() / "published.pb";
  testsupport::Process protoc(
      {Which("protoc"), "-I", (package_ / "proto").string(), "--descriptor_set_out=" + set.string(), "zeebe.proto"});
  ASSERT_EQ(protoc.Wait(60s), 0) << protoc.Stderr();
  pb::FileDescriptorSet files;
  ASSERT_TRUE(files.ParseFromString(testsupport::ReadFile(set)));
  ASSERT_EQ(files.file_size(), 1);
  // The pool owns every published descriptor used below and must outlive them. Being separate from
  // the generated pool, it can hold messages with the same full names as ours.
  pb::DescriptorPool pool;
  // BuildFile returns null when the definition is invalid or imports a file that this pool does
  // not hold.
  const pb::FileDescriptor* published = pool.BuildFile(files.file(0));
  ASSERT_NE(published, nullptr);
  const pb::FileDescriptor* ours = gateway_protocol::ActivatedJob::descriptor()->file();
  EXPECT_EQ(ours->package(), published->package());

  // Without this check an empty definition would pass, since the loop would have nothing to
  // compare.
  ASSERT_GT(ours->message_type_count(), 0);
  for (int i = 0; i < ours->message_type_count(); ++i) {
    const pb::Descriptor* mine = ours->message_type(i);
    SCOPED_TRACE(mine->full_name());
    // The lookup goes from our side to theirs, so the published file may hold messages that we do
    // not declare.
    const pb::Descriptor* theirs = published->pool()->FindMessageTypeByName(mine->full_name());
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(mine->field_count(), theirs->field_count()) << "every field of the message is declared";
    for (int j = 0; j < mine->field_count(); ++j) {
      const pb::FieldDescriptor* f = mine->field(j);
      // Fields are paired by number, which identifies them on the wire; the name and type are
      // compared afterwards.
      const pb::FieldDescriptor* g = theirs->FindFieldByNumber(f->number());
      ASSERT_NE(g, nullptr) << f->name();
      EXPECT_EQ(f->name(), g->name()) << "field " << f->number();
      EXPECT_EQ(TypeOf(f), TypeOf(g)) << f->name();
    }
  }

  const pb::ServiceDescriptor* service = ours->FindServiceByName("Gateway");
  const pb::ServiceDescriptor* published_service = published->pool()->FindServiceByName("gateway_protocol.Gateway");
  ASSERT_NE(service, nullptr);
  ASSERT_NE(published_service, nullptr);
  // Only methods we declare are looked up, so the published service may offer more.
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    const pb::MethodDescriptor* p = published_service->FindMethodByName(m->name());
    ASSERT_NE(p, nullptr) << m->name();
    EXPECT_EQ(m->input_type()->full_name(), p->input_type()->full_name());
    EXPECT_EQ(m->output_type()->full_name(), p->output_type()->full_name());
    EXPECT_EQ(m->client_streaming(), p->client_streaming());
    EXPECT_EQ(m->server_streaming(), p->server_streaming()) << m->name();
  }
}

TEST_F(ZeebeNode, ItsClientActivatesAndCompletesAJobOnOurDouble) {
  gatewaydouble::Gateway gateway;
  // The "config" header is itself JSON held in a text, hence the escaped quotes. Its "${who}" has
  // to reach the client unreplaced, although a variable "who" exists.
  int64_t key = gateway.CreateJob({.type = "interop",
                                   .customHeaders = R"({"config":"{\"to\":\"${who}\"}"})",
                                   .variables = R"({"#project":"p1","who":"ann"})",
                                   .retries = 3});
  testsupport::TempDir dir;
  dir.Write("worker.js", R"js(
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
)js");
  testsupport::ProcessOptions o;
  // The script lies in a temporary directory with no node_modules above it, so require() finds the
  // package through this path, the parent of the package's directory.
  o.env["NODE_PATH"] = (package_.parent_path()).string();
  for (const char* v : {"ZEEBE_ADDRESS", "ZEEBE_CLIENT_ID", "ZEEBE_CLIENT_SECRET", "ZEEBE_AUTHORIZATION_SERVER_URL",
                        "ZEEBE_TOKEN_AUDIENCE", "ZEEBE_SECURE_CONNECTION", "ZEEBE_INSECURE_CONNECTION"}) {
    // Connection settings from the surrounding environment are removed, so that they cannot change
    // how the client connects to the address passed as its argument.
    o.unset_env.push_back(v);
  }
  testsupport::Process node({Which("node"), (dir.path() / "worker.js").string(), gateway.address()}, o);
  // The worker keeps polling and does not exit by itself, so the test waits for the recorded
  // command and not for the process. The fatal check also guards front() below against an empty
  // list.
  ASSERT_TRUE(gateway.WaitForCommands(1, 30s)) << node.Stdout() << node.Stderr();

  auto cmd = gateway.Commands().front();
  EXPECT_EQ(cmd.kind, gatewaydouble::Command::Kind::kComplete);
  EXPECT_EQ(cmd.key, key);
  auto vars = json::Unmarshal(cmd.variables);
  ASSERT_TRUE(vars) << cmd.variables;
  EXPECT_EQ(vars->at("seenKey"), std::to_string(key));  // the client hands int64 keys out as texts
  EXPECT_EQ(vars->at("seenWho"), "ann");
  EXPECT_EQ(vars->at("seenConfig"), R"({"to":"${who}"})");
  EXPECT_EQ(vars->at("seenRetries"), 3);
  // CreateJob was given no element id, so this value is the double's own default.
  EXPECT_EQ(vars->at("seenElement"), "Task_1");
  EXPECT_EQ(gateway.State(key), gatewaydouble::JobState::kCompleted);
  // The script names no worker, yet the activation request must still carry a name.
  EXPECT_EQ(gateway.Activations().front().worker.empty(), false);
}

}  // namespace
