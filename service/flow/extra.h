// Values that are not process variables, named by paths holding "#$".
//
// GetVariableVal (template.h) hands a path here when the variables document
// lacks it. Today this resolves time names:
//   "#$time"       the current local date and time, "2006-01-02 15:04:05";
//   "#$time,date"  the current local date, "2006-01-02" (any other second
//                  piece gives the date and time; later pieces are ignored).
// A path that begins with "#$time" but whose first ","-piece is not exactly
// "#$time" fails with "系统时间变量格式不正确". The answer is the path
// queried over the one-member object {path: text}, so a path that the query
// does not read as one plain member name (one with a "." in it) yields a
// missing result rather than an error.
//
// Any other path reads a system variable ("#$systemVariable.<uid>") or a
// field of a platform record that a reference variable points at
// ("#$pump.name", where the variable "#$pump" holds {"id", "_tableName"}).
// Both are read for the project named by the document's "#project" (empty:
// "项目ID变量为空") through the platform (platform.h; null: "API客户端未配置"),
// one request per lookup, nothing cached: the system variables with the uid
// after "#$systemVariable", or the record of the reference's "_tableName"
// ("node", "user", "model" or "department"; "#$pump.uid" of a node is its
// id, without a request; another table name gives an empty record). The
// field path after the reference key is then read from the fetched record.
// Failures carry the project, the path and the platform's error text. Each
// request takes the job's context (over the API client: the project's token
// is read by the context's deadline, the exchange ends within api.timeout).
//
// Thread-safe; reads the clock at each call and keeps no state.
#pragma once

#include <string_view>

#include "service/errors/error.h"
#include "service/flow/context.h"
#include "service/flow/path.h"
#include "service/flow/platform.h"

namespace flow {

errors::Result<PathResult> FindExtra(const Context& ctx, const Platform* platform, std::string_view path,
                                     std::string_view variables_document);

}  // namespace flow
