// The result codes the transport's code returns. A stopped request is the
// foundation's kResultStopped and success its kResultSuccess
// (FoundationResults.h); the codes here are the transport's own.
#pragma once

#include <cstdint>

namespace transport_result {

// The HTTP client's results (HttpRequest::Perform) besides 0 (a whole
// response was read, whatever its status) and a connect callback's own
// codes.
// Every authentication round was answered by a new challenge, or no
// credentials were there to answer it with.
constexpr int32_t kResultChallengeUnanswered = 4;
constexpr int32_t kResultUnsupportedMethod = -17;
constexpr int32_t kResultNoUsableScheme = -252;
constexpr int32_t kResultInvalidResponse = -253;
constexpr int32_t kResultNoSocket = -254;
constexpr int32_t kResultConnectFailed = static_cast<int32_t>(0x80000001u);
constexpr int32_t kResultSendFailed = static_cast<int32_t>(0x80000002u);
constexpr int32_t kResultReceiveFailed = static_cast<int32_t>(0x80000003u);
// Writing the body to the output stream failed.
constexpr int32_t kResultOutputFailed = static_cast<int32_t>(0xFFF00001u);

}  // namespace transport_result
