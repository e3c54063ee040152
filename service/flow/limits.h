// The bounds of one job's evaluation, in one place.
//
// A job's configuration and variables are written by platform users, so
// every path through them has to end within a known time and memory. The
// numbers below are those bounds; the code that enforces each one names the
// constant. Three of them belong to the layers below the frame, beside the
// code that enforces them: the nesting bound to the codec (json::kMaxNesting),
// the receive limit and the job stack to the engine client
// (zeebe/limits.h); they are named here so that the table is whole.
//
//   What                        Bound                       Exceeding it
//   ------------------------------------------------------------------------
//   one script evaluation       kScriptTimeout (5 s)        "脚本函数执行错误,RangeError: execution timeout ..."
//                               kScriptMemory (64 MiB)      "脚本函数执行错误,... alloc failed (memory limit ...)"
//   a script's typed result     kScriptResultBytes          "脚本函数执行错误,RangeError: result too large"
//                               kScriptResultDepth          "脚本函数执行错误,RangeError: result nested too deeply"
//   all script evaluations of   kRenderTime (30 s)          a script gets at most what is left: "脚本函数执行错误,
//   one job's rendering, and                                RangeError: execution timeout (rendering limit 30000 ms)";
//   its lookups                                             a lookup after it: "渲染超过30000毫秒的时限"
//   the rendered configuration  kRenderedBytes (16 MiB)     "渲染结果超过16777216字节的上限"
//   (texts, typed values)
//   nesting of any JSON value   kMaxNesting (10,000)        the decoder's "exceeded max depth of 10000 nested values"
//   stack of a job thread       kJobStackBytes (64 MiB)     (sized so that kMaxNesting levels of the recursive
//                                                           walkers fit many times over, sanitizers included)
//   one message from the engine kMaxReceiveMessageBytes     an error line in the log naming the size
//                               (128 MiB)
//   a script's diagnostic line  kDiagnosticLineBytes        cut, with "...[N bytes cut]" at its end
//   on standard output          (64 KiB)
//   console output of all       kConsoleBytes (1 MiB)       one marker line in the log, then
//   script evaluations of one                               nothing more of that job's console calls
//   job's rendering
//   what a script throws, in    kScriptErrorBytes (4 KiB)   cut the same way
//   the job's fail message
//
// The rendering errors reach the job's fail message inside the text node's
// "替换模版[<text>]数据错误,<cause>" and the frame's "变量替换错误,<...>".
//
// A job is therefore held at most kRenderTime (plus one platform request)
// while rendering, then by its handler's own bounds and the engine commands
// (10 s each); shut-down never waits longer than that for a handler thread.
#pragma once

#include <chrono>
#include <cstddef>

#include "service/init/zeebe/limits.h"
#include "service/util/json/json.h"

namespace flow {

inline constexpr std::chrono::milliseconds kScriptTimeout{5000};
inline constexpr size_t kScriptMemory = size_t{64} << 20;
inline constexpr size_t kScriptResultBytes = size_t{64} << 20;
inline constexpr size_t kScriptResultDepth = 1000;

inline constexpr std::chrono::milliseconds kRenderTime{30000};
inline constexpr size_t kRenderedBytes = size_t{16} << 20;

inline constexpr int kMaxNesting = json::kMaxNesting;
inline constexpr size_t kJobStackBytes = zeebe::kJobStackBytes;

inline constexpr size_t kDiagnosticLineBytes = size_t{64} << 10;
inline constexpr size_t kConsoleBytes = size_t{1} << 20;
inline constexpr size_t kScriptErrorBytes = size_t{4} << 10;

inline constexpr int kMaxReceiveMessageBytes = zeebe::kMaxReceiveMessageBytes;

}  // namespace flow
