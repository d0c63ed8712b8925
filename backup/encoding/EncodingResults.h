// The results of the encoders, and the log texts both encoders write.
#pragma once

namespace encoding_result {

constexpr int kSuccess = 0;
constexpr int kStopped = -9;
// A fragment size or patch check failed: the file goes whole next time.
constexpr int kCheckFailed = 14;
// A fragment file was not made or sized.
constexpr int kNoFragmentFile = -37;
// Reading the source, seeking in it or writing the patch header failed.
constexpr int kReadFailed = -38;
// No usable Reed-Solomon stream.
constexpr int kNoCoder = -254;

}  // namespace encoding_result

namespace encoding_text {

constexpr const char* kEncoderFailed = "Failed to create file encoder: %s";
constexpr const char* kReadFailed = "Unable to read from file %s.";
constexpr const char* kSizesDiffer = "reported/actual patch size differ for %s (%lld/%lld)";

}  // namespace encoding_text
