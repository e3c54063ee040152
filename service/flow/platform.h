// What templating asks of the platform: the two lookups behind "#$" names
// (extra.h) that the variables document does not hold.
//
// Templating knows the platform only through this interface; an adapter over
// the platform API client implements it (internal/app/flow_platform.h), and
// start-up hands that adapter to the job frame. Rendering without one (tests, the
// offline preview, the fuzzers) fails such names with "API客户端未配置".
//
// Both calls ask for one project's data, on behalf of one job: they end by
// the job context's deadline as the implementation's own bounds allow. The
// answer is the platform's decoded JSON, written into `answer`; an answer
// without a body leaves `answer` as it was. A failure's text is the one the
// templating quotes after its own words ("项目[p]...错误,<text>"), so it must
// hold no secret.
//
// Thread safety: one implementation serves every job thread at once.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/error.h"
#include "service/flow/context.h"
#include "service/util/json/json.h"

namespace flow {

// The platform tables whose records a reference variable may point at.
enum class Table { kNode, kUser, kModel, kDepartment };

class Platform {
 public:
  virtual ~Platform() = default;

  // The system variables of `project` whose uid is `uid`, with their uid,
  // type and value: a list (null: none).
  virtual errors::Status SystemVariables(const Context& ctx, const std::string& project, std::string_view uid,
                                         json::Value& answer) const = 0;

  // The record `id` of `table` in `project`.
  virtual errors::Status Record(const Context& ctx, const std::string& project, Table table, const std::string& id,
                                json::Value& answer) const = 0;
};

}  // namespace flow
