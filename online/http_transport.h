#pragma once
// The HTTP calls of the online client.
#include "online/http_result.h"

#include <cjson/cJSON.h>
#include <cstdint>
#include <string>

namespace valkyn {

// Limits of a GET. There is no limit for the whole transfer: a large package on a slow line may
// take long, as long as it keeps moving.
struct GetLimits {
    long connectTimeoutMs = 15000;
    long stallSeconds = 30;         // abort when under one byte per second for this long
    std::int64_t maxBodyBytes = -1; // abort as soon as more arrive; negative: no limit
};

// GET of an absolute http or https address, redirects followed (http and https only). Status and
// body whatever the status; status 0 and no body when the transfer failed or a limit was hit.
HttpResult httpGet(const std::string& address, const GetLimits& limits = {});

// POST of the JSON object, printed formatted, to the current base address followed by the path,
// with "Content-Type: application/json"; the whole request within the time-out; no redirect is
// followed. Status 200 gives the body; any other status (0: no answer) gives no body. An empty
// base address sends nothing and gives status 0.
HttpResult httpPostJson(const std::string& path, const cJSON* object, int timeoutMs);

// Uploads one file as the multipart part "file" to the current base address +
// "/openapi/sw/uploadAttachment" and returns the file id of the answer, or -1 when the file cannot
// be read, the status is not 200 or the answer lacks "data"."name" (text) or "data"."fileId"
// (number).
// `fault`, when given, receives why no id came back (Attachment when the file cannot be read).
// The time-out limits the connection only; the upload is given up when fewer than one byte per
// second moves for UploadStallSeconds (a slow upload of a large file goes on).
std::int32_t postFile(const std::string& filePath, int timeoutMs, ServiceFault* fault = nullptr);
inline constexpr long UploadStallSeconds = 30;

// Why the request gave no 200 answer (None for a 200 answer): the result's own fault for status 0,
// Status with the code for any other status.
ServiceFault requestFault(const HttpResult& answer);

// Answer bodies of the POSTs are at most this large; a larger answer counts as no answer.
inline constexpr std::int64_t MaxAnswerBytes = 8 * 1024 * 1024;

} // namespace valkyn
