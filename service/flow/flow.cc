#include "service/flow/flow.h"

#include <charconv>
#include <exception>

#include "service/flow/path.h"
#include "service/flow/template.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/trace/span.h"

namespace flow {
namespace {

void AppendDouble(std::string& out, double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  auto e = s.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  if (e == std::string_view::npos || exp < -4 || exp >= 6) {
    out.append(s);  // inf, nan, or the exponent form (at least two exponent digits)
    return;
  }
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, fixed.ptr);
}

void AppendLogValue(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: out += "<nil>"; break;
    case json::Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case json::Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case json::Value::value_t::number_float: AppendDouble(out, v.get<double>()); break;
    case json::Value::value_t::string: out += v.get_ref<const std::string&>(); break;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendLogValue(out, e);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendLogValue(out, it.value());
      }
      out += ']';
      break;
    }
    default: out += "?"; break;
  }
}

// The job's custom headers: a JSON object of texts (null: none). A member
// holding null reads as an empty text, as the platform's decoder reads null
// into a text. The headers, variables and configuration are the process
// model author's own text: their syntax errors quote where they broke off.
errors::Result<json::Value> DecodeHeaders(const std::string& text) {
  auto v = json::Unmarshal(text, json::Excerpt::kQuote);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return json::Value::object();
  if (!v->is_object()) {
    return errors::Failf("json: cannot unmarshal {} into value of type map[string]string", json::KindName(*v));
  }
  for (auto& [key, member] : v->items()) {
    if (member.is_null()) member = "";
    if (!member.is_string()) {
      return errors::Failf("json: cannot unmarshal {} into value of type string", json::KindName(member));
    }
  }
  return v;
}

// The job's variables: a JSON object (null: none).
errors::Result<json::Value> DecodeVariables(const std::string& text) {
  auto v = json::Unmarshal(text, json::Excerpt::kQuote);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object() && !v->is_null()) {
    return errors::Failf("json: cannot unmarshal {} into value of type map[string]interface {{}}", json::KindName(*v));
  }
  return v;
}

// The variables document: the encoder's text of the decoded variables,
// written in one pass without a tree (json::Canonical), with the errors
// of DecodeVariables.
errors::Result<std::string> VariablesDocument(const std::string& text) {
  auto document = json::Canonical(text, json::Excerpt::kQuote);
  if (!document) return std::unexpected(document.error());
  // Not an object nor null: DecodeVariables names the kind. (An object the
  // encoder writes as a scalar, {"$oid": ...}, passes as it does there.)
  if (!document->starts_with('{') && *document != "null") {
    if (auto v = DecodeVariables(text); !v) return std::unexpected(v.error());
  }
  return document;
}

// The complete command, with the frame's error text.
errors::Status Complete(zeebe::JobClient& client, int64_t key, const std::string& variables) {
  trace::Span command = trace::Start("complete", trace::Kind::kClient);
  if (auto sent = client.CompleteJob(key, variables); !sent) {
    command.SetError(sent.error().message());
    return errors::Failf("发请求错误,{}", sent.error().message());
  }
  return {};
}

}  // namespace

std::string FormatLogValue(const json::Value& value) {
  std::string out;
  AppendLogValue(out, value);
  return out;
}

errors::Result<std::string> RunJob(const Context& ctx, const RenderOptions& render, int64_t job_key,
                                   const std::string& process, const std::string& config_text,
                                   const std::string& variables_text, const std::string& element_id,
                                   const Handler& handler, metrics::Step* step, const std::string* made) {
  using metrics::Step;
  metrics::Step unused;
  if (step == nullptr) step = &unused;

  *step = Step::kVariables;
  auto document = made != nullptr ? errors::Result<std::string>(*made) : VariablesDocument(variables_text);
  if (!document) return errors::Failf("获取变量错误,{}", document.error().message());
  if (logger::GetLevel() >= logger::kDebug) {
    // The tree only for the line (the document reads back on the fast path).
    const json::Value variables = json::Unmarshal(*document).value_or(json::Value());
    logger::Debugf("流程 [{}] 变量数据: {}", process, LogValue{variables});
  }

  *step = Step::kProject;
  PathResult project = Query(*document, "#project");
  if (!project.Exists()) return errors::Fail("未找到项目ID");
  const std::string project_id = project.Text();
  logger::SetJobProject(project_id);
  trace::SetCurrentAttribute("project", project_id);

  *step = Step::kConfig;
  auto config = json::Unmarshal(config_text, json::Excerpt::kQuote);
  if (!config) return errors::Failf("转换配置信息错误,{}", config.error().message());

  *step = Step::kRender;
  trace::Span rendering = trace::Start("render");
  auto rendered = ConvertVariable(ctx, render, *document, std::move(*config));
  if (!rendered) {
    rendering.SetError(rendered.error().message());
    return errors::Failf("变量替换错误,{}", rendered.error().message());
  }
  rendering.End();
  logger::Debugf("处理后的数据: {}", LogValue{*rendered});

  *step = Step::kHandler;
  auto result = handler(job_key, project_id, *rendered);
  if (!result) return errors::Failf("处理结果错误,{}", result.error().message());
  if (result->empty()) return document;

  auto variables = DecodeVariables(variables_text);
  if (!variables) return errors::Failf("获取变量错误,{}", variables.error().message());
  json::Value stored = json::Value::object();
  for (auto& [name, value] : *result) stored[name] = std::move(value);
  (*variables)[element_id] = std::move(stored);
  auto request = json::Marshal(*variables);
  if (!request) return errors::Failf("创建请求错误,{}", request.error().message());
  return request;
}

namespace {

// The frame; `*step` follows it, so that a failure (also one thrown from
// below) is counted at the step where it happened.
errors::Status RunFrame(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
                        const RenderOptions& render, const Handler& handler, metrics::Step* step,
                        const std::string* document) {
  *step = metrics::Step::kHeader;
  const int64_t key = job.key();
  const std::string& process = job.bpmnprocessid();

  auto headers = DecodeHeaders(job.customheaders());
  if (!headers) return errors::Failf("获取header错误,{}", headers.error().message());
  auto config_header = headers->find("config");
  if (config_header == headers->end()) return errors::Fail("未找到配置字段");
  logger::Debugf("流程 [{}] 头数据: {}", process, LogValue{*headers});

  auto variables = RunJob(ctx, render, key, process, config_header->get_ref<const std::string&>(), job.variables(),
                          job.elementid(), handler, step, document);
  if (!variables) return std::unexpected(variables.error());

  *step = metrics::Step::kComplete;
  return Complete(client, key, *variables);
}

// The job's span: the root of its trace, with the job's keys; its trace id
// goes on the job's log lines too.
trace::Span JobSpan(const zeebe::Job& job) {
  trace::Span span = trace::StartRoot("job " + job.type(), trace::Kind::kConsumer);
  if (!span.recording()) return span;
  span.SetAttribute("job_key", int64_t{job.key()});
  span.SetAttribute("process_instance_key", int64_t{job.processinstancekey()});
  span.SetAttribute("element_id", job.elementid());
  span.SetAttribute("bpmn_process_id", job.bpmnprocessid());
  span.SetAttribute("job_type", job.type());
  span.SetAttribute("retries", int64_t{job.retries()});
  logger::SetJobTraceID(span.TraceIDHex());
  return span;
}

}  // namespace

errors::Result<std::string> VariablesDocumentOf(const zeebe::Job& job) { return VariablesDocument(job.variables()); }

std::string ProjectOf(const std::string& document) {
  PathResult project = Query(document, "#project");
  return project.Exists() ? project.Text() : std::string();
}

void CompleteWith(zeebe::JobClient& client, const zeebe::Job& job, const std::string& variables) {
  const metrics::Stopwatch watch;
  if (auto sent = Complete(client, job.key(), variables); !sent) {
    logger::Errorf("流程 [{}] {}", job.bpmnprocessid(), sent.error().message());
    metrics::JobFailed(metrics::Step::kComplete, watch.Seconds());
    return;
  }
  metrics::JobCompleted(watch.Seconds());
}

JobObservation::JobObservation(const zeebe::Job& job)
    : scope_(job.key(), job.processinstancekey(), job.elementid()), span_(JobSpan(job)), current_(span_) {}

errors::Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job,
                           const RenderOptions& render, const Handler& handler) {
  metrics::Step step;
  return RunFrame(ctx, client, job, render, handler, &step, nullptr);
}

void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::Job& job, const RenderOptions& render,
          const Handler& handler, const std::string* document) {
  const metrics::Stopwatch watch;
  metrics::Step step = metrics::Step::kHeader;
  errors::Status status;
  try {
    status = RunFrame(ctx, client, job, render, handler, &step, document);
  } catch (const std::exception& e) {
    // A fault below the frame still ends the job with a command.
    status = errors::Fail(e.what());
  }
  if (status) {
    logger::Debugf("执行任务 [{}] 成功", job.bpmnprocessid());
    metrics::JobCompleted(watch.Seconds());
    return;
  }
  const std::string& message = status.error().message();
  trace::SetCurrentError(message);
  logger::Errorf("流程 [{}] {}", job.bpmnprocessid(), message);
  trace::Span command = trace::Start("fail", trace::Kind::kClient);
  command.SetAttribute("retries", int64_t{job.retries() - 1});
  if (auto failed = zeebe::FailJob(client, job, "{}", message); !failed) {
    command.SetError(failed.error().message());
    logger::Errorf("流程 [{}] 失败请求错误,{}", job.bpmnprocessid(), failed.error().message());
  }
  command.End();
  metrics::JobFailed(step, watch.Seconds());
}

}  // namespace flow
