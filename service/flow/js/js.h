// The script libraries that every script evaluation can use, as their
// original texts embedded at build time (see third_party/).
//
//   Moment(): Moment.js 2.29.1, the full unminified build (English locale
//             only); defines the global `moment`.
//   Lodash(): Lodash 4.17.15, the minified full build; defines the global `_`.
//
// The texts are immutable and live for the whole process.
#pragma once

#include <string_view>

namespace js {

std::string_view Moment();
std::string_view Lodash();

}  // namespace js
