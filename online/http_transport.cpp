/*
 * Sends the online client's HTTP requests through CurlRequest and turns every outcome into an
 * HttpResult or a ServiceFault. httpGet fetches an absolute address under stall and size limits.
 * httpPostJson and postFile read the current base address first and send nothing when it is empty.
 * Every exception is caught and becomes status 0 or a NoAnswer fault, so none reaches the caller,
 * and requestFault maps a non-200 result to the fault the dialogs show.
 */
#include "online/http_transport.h"

#include "online/curl_request.h"
#include "online/json_ptr.h"
#include "online/service_endpoints.h"

namespace valkyn {

ServiceFault requestFault(const HttpResult& answer)
{
    if (answer.status == 200)
        return {};
    // A status-0 result without a fault of its own, such as HttpResult(0) from a catch-all, still
    // reports NoAnswer, so a missing answer never maps to None.
    if (answer.status == 0)
        return answer.fault.failed() ? answer.fault : ServiceFault(ServiceFaultKind::NoAnswer);
    ServiceFault fault(ServiceFaultKind::Status);
    fault.status = answer.status;
    return fault;
}

HttpResult httpGet(const std::string& address, const GetLimits& limits)
{
    try {
        CurlRequest request;
        if (!request.setUrl(address))
            return HttpResult::failed(ServiceFaultKind::NoAnswer, "the address cannot be used: " + address);
        request.setConnectTimeoutMs(limits.connectTimeoutMs);
        request.setStallSeconds(limits.stallSeconds);
        request.setMaxBodyBytes(limits.maxBodyBytes);
        request.setFollowRedirects(true);
        return request.perform();
    } catch (const std::exception& e) {
        return HttpResult::failed(ServiceFaultKind::NoAnswer, e.what());
    } catch (...) {
        // There is no exception text to give here, but requestFault still turns this status 0 into
        // NoAnswer.
        return HttpResult(0);
    }
}

HttpResult httpPostJson(const std::string& path, const cJSON* object, int timeoutMs)
{
    try {
        const CurrentBase current = currentBase();
        const std::string& base = current.url;
        if (base.empty())
            return HttpResult::failed(ServiceFaultKind::NoAddress, current.variable);
        if (!object)
            return HttpResult(0);
        // cJSON_Print gives a formatted text that must be released with cJSON_free, and JsonText
        // does that on every return path below.
        const JsonText printed(cJSON_Print(object));
        if (!printed)
            return HttpResult(0);
        CurlRequest request;
        if (!request.setUrl(base + path))
            return HttpResult(0);
        request.setTimeoutMs(timeoutMs);
        request.setMaxBodyBytes(MaxAnswerBytes);
        request.addHeader("Content-Type: application/json");
        request.setPostBody(printed.get());
        HttpResult answer = request.perform();
        if (answer.status == 0)
            return answer; // with the reason, and no body
        // Only the status is kept, so a non-200 answer carries neither body nor fault, and
        // requestFault then gives Status with that code.
        if (answer.status != 200)
            return HttpResult(answer.status);
        return answer;
    } catch (const std::exception& e) {
        return HttpResult::failed(ServiceFaultKind::NoAnswer, e.what());
    } catch (...) {
        return HttpResult(0);
    }
}

std::int32_t postFile(const std::string& filePath, int timeoutMs, ServiceFault* fault)
{
    ServiceFault ignored;
    // A reference lets every path below set the reason the same way; when the caller passed no
    // fault, it goes into a local that is dropped.
    ServiceFault& why = fault ? *fault : ignored;
    // The reset comes first so that a success leaves None, even in a fault object that is reused.
    why = ServiceFault();
    try {
        const CurrentBase current = currentBase();
        const std::string& base = current.url;
        if (base.empty()) {
            why = ServiceFault(ServiceFaultKind::NoAddress, current.variable);
            return -1;
        }
        CurlRequest request;
        if (!request.setUrl(base + "/openapi/sw/uploadAttachment")) {
            why = ServiceFault(ServiceFaultKind::NoAnswer, "the address cannot be used");
            return -1;
        }
        if (!request.addFilePart("file", filePath)) {
            why = ServiceFault(ServiceFaultKind::Attachment, filePath);
            return -1;
        }
        // libcurl keeps this type and adds the part boundary to it.
        request.addHeader("Content-Type: multipart/form-data");
        // A large attachment on a slow line takes long: the time-out bounds the connection, and
        // the transfer is given up only when it stops moving.
        request.setConnectTimeoutMs(timeoutMs);
        request.setStallSeconds(UploadStallSeconds);
        request.setMaxBodyBytes(MaxAnswerBytes);
        const HttpResult answer = request.perform();
        if (answer.status != 200) {
            why = requestFault(answer);
            return -1;
        }
        const std::string_view body = answer.text();
        // A body that is not JSON gives a null tree; jsonMember then yields null at each step, so
        // the type checks below report it as BadAnswer.
        const JsonPtr tree(cJSON_ParseWithLength(body.data(), body.size()));
        const cJSON* data = jsonMember(tree.get(), "data");
        const cJSON* name = jsonMember(data, "name");
        const cJSON* fileId = jsonMember(data, "fileId");
        if (!cJSON_IsString(name) || !cJSON_IsNumber(fileId)) {
            why = ServiceFault(ServiceFaultKind::BadAnswer);
            return -1;
        }
        // The id comes from cJSON's valueint; "name" must be a string but is not returned.
        return static_cast<std::int32_t>(fileId->valueint);
    } catch (const std::exception& e) {
        why = ServiceFault(ServiceFaultKind::NoAnswer, e.what());
        return -1;
    } catch (...) {
        why = ServiceFault(ServiceFaultKind::NoAnswer);
        return -1;
    }
}

} // namespace valkyn
