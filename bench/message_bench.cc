// Memory of composing one large message: the job's decoded configuration
// in, the bytes that DATA carries out (bll::ComposeMessage, bll::AddParts
// with its checks, bll::PlanDelivery, mail::Compose and the dot-stuffed
// wire form, as a send makes them: mail::WriteDotStuffed, a piece at a
// time).
//
// Every allocation of this program goes through the counting operator new
// below, so "peak_MiB" is the most memory the step held at once beyond what
// was live before it (the configuration itself), and "copies" is that peak
// divided by the size of the payload: how many copies of the message the
// composer holds at its worst. The configuration's strings are moved into
// the message, so they count as held from the start.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "internal/app/bll/delivery.h"
#include "internal/app/bll/handler.h"
#include "internal/app/bll/parts.h"
#include "service/util/mail/message.h"
#include "service/util/mail/wire.h"

namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void* Counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now =
      live.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) + static_cast<int64_t>(malloc_usable_size(p));
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

constexpr size_t kPayload = 10'000'000;  // 10 MB

std::string RandomBytes(size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The bytes of the configuration's texts that move into the message.
size_t Held(const entity::EmailHandlerConfig& config) {
  size_t n = config.Content.size();
  for (const auto& a : config.Attachments) n += a.Content ? a.Content->size() : 0;
  return n;
}

// Runs the composer on `config` and reports its peak beyond the baseline.
void Measure(benchmark::State& state, const entity::EmailHandlerConfig& config) {
  int64_t worst = 0;
  size_t wire_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    entity::EmailHandlerConfig job = config;
    const int64_t base = live.load();
    peak.store(base);
    state.ResumeTiming();
    auto message = bll::ComposeMessage(job, "sender@example.com", {"a@example.com"}, std::chrono::system_clock::now(),
                                       mail::TransferEncoding::kQuotedPrintable);
    if (!message) {
      state.SkipWithError(message.error().message().c_str());
      return;
    }
    if (auto s = bll::AddParts(job, bll::MailSettings{}, "project", *message); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    // The transactions' plan takes the message, as a send does.
    auto plan = bll::PlanDelivery(std::move(*message), bll::MailSettings{}, {});
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    std::string data = mail::Compose(plan->message);
    // What a send writes: the dot-stuffed bytes, a piece at a time.
    wire_size = 0;
    (void)mail::WriteDotStuffed(data, [&](std::string_view piece) -> errors::Status {
      benchmark::DoNotOptimize(piece.data());
      wire_size += piece.size();
      return {};
    });
    state.PauseTiming();
    // What the configuration held moved into the message, so the job's
    // own copy counts as part of what the composer holds.
    worst = std::max(worst, peak.load() - base + static_cast<int64_t>(Held(config)));
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = static_cast<double>(worst) / (1 << 20);
  state.counters["copies"] = static_cast<double>(worst) / static_cast<double>(wire_size);
}

// Today's only way to carry 10 MB: an HTML body.
void BM_Compose10MBBody(benchmark::State& state) {
  entity::EmailHandlerConfig config;
  config.Title = "报表";
  config.Content = std::string(kPayload, 'a');
  for (size_t i = 70; i < config.Content.size(); i += 71) config.Content[i] = '\n';
  Measure(state, config);
}
BENCHMARK(BM_Compose10MBBody)->Unit(benchmark::kMillisecond)->Iterations(5);

// A short body and one attachment.
entity::EmailHandlerConfig Attached(std::string name, std::string content, std::string encoding) {
  entity::EmailHandlerConfig config;
  config.Title = "报表";
  config.Content = "<p>见附件</p>";
  config.Attachments.push_back(
      {.Name = std::move(name), .Content = std::move(content), .Encoding = std::move(encoding)});
  return config;
}

// 10 MB of bytes attached as the job gives them: their base64 text.
void BM_Compose10MBAttachmentBase64(benchmark::State& state) {
  Measure(state, Attached("readings.bin", Base64(RandomBytes(kPayload)), "base64"));
}
BENCHMARK(BM_Compose10MBAttachmentBase64)->Unit(benchmark::kMillisecond)->Iterations(5);

// 10 MB of text attached as it is (a CSV of readings).
void BM_Compose10MBAttachmentText(benchmark::State& state) {
  std::string csv;
  while (csv.size() < kPayload) csv += "2024-05-15 10:00:00,泵-3,86.5\n";
  Measure(state, Attached("readings.csv", std::move(csv), "text"));
}
BENCHMARK(BM_Compose10MBAttachmentText)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

void* operator new(size_t n) { return Counted(n); }
void* operator new[](size_t n) { return Counted(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return Counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, size_t) noexcept { Uncounted(p); }
