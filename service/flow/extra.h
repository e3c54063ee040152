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
// "项目ID变量为空") through the API client, one request per lookup, nothing
// cached: FindSystemVariableQuery for the uid after "#$systemVariable", or
// FindNodeById / FindUserById / FindModelById / FindDepartmentById by the
// reference's "_tableName" ("#$pump.uid" of a node is its id, without a
// request; another table name gives an empty record). The field path after
// the reference key is then read from the fetched record. Failures carry the
// project, the path and the client's error text. Each request (and the
// project's token, when it must be read) ends by the job context's
// deadline.
//
// Thread-safe; reads the clock at each call and keeps no state.
#pragma once

#include <string_view>

#include "service/api/client.h"
#include "service/errors/error.h"
#include "service/flow/context.h"
#include "service/flow/path.h"

namespace flow {

errors::Result<PathResult> FindExtra(const Context& ctx, api::Client* api, std::string_view path,
                                     std::string_view variables_document);

}  // namespace flow
