// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the wrapped test process is given: PAM services of its own and a user database of
// its own (main.cpp makes both before it runs the tests).

namespace testsupport {

inline constexpr const char* kService = "tovra";               // the module alone after the item setter
inline constexpr const char* kServiceWithArgs = "tovra_args";  // the same with arguments it does not take
inline constexpr const char* kServiceDenyRemote = "tovra_deny";
inline constexpr const char* kServiceConv = "tovra_conv";
inline constexpr const char* kServiceDenyRemoteConv = "tovra_deny_conv";
inline constexpr const char* kServiceDebug = "tovra_debug";
inline constexpr const char* kServiceWait = "tovra_wait";  // through the conversation
inline constexpr int kWaitSeconds = 2;

struct Service {
  const char* name;
  const char* moduleArguments;
};
inline constexpr Service kServices[] = {
    {kService, ""},
    {kServiceWithArgs, " use_first_pass token_store=/x wait=0"},
    {kServiceDenyRemote, " deny_remote"},
    {kServiceConv, " conv"},
    {kServiceDenyRemoteConv, " deny_remote conv"},
    {kServiceDebug, " debug"},
    {kServiceWait, " conv wait=2"},
};
inline constexpr const char* kUser = "alice";
inline constexpr const char* kOversizedUser = "gecos";  // an entry larger than the lookup buffer

}  // namespace testsupport
