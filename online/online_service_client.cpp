/*
 * Implements OnlineServiceClient's calls on top of the HTTP transport, the JSON helpers and the
 * package and installer helpers. checkSwVersion stores the offered package in the client's fields.
 * downloadPackage reads those fields to fetch, check and write the package, and installUpdate
 * reads abDwUrl and fileName to stage it and start the installer, so the calls must run in that
 * order. All service calls except updateEnvInfo clear lastFault on entry and set it on each
 * failure path. Exceptions in the service calls are caught, so none reaches the dialogs.
 */
#include "online/online_service_client.h"

#include "online/host_info.h"
#include "online/http_transport.h"
#include "online/json_ptr.h"
#include "online/machine_uid.h"
#include "online/package_file.h"
#include "online/service_endpoints.h"
#include "online/update_installer.h"

namespace valkyn {

namespace {

// Pieces of this size are written and added to downloadedBytes one after another, so the progress
// moves every kilobyte.
constexpr std::size_t PackagePieceBytes = 1024;

// What the package download may take: it has no overall time limit, but it must connect in time,
// keep moving and stop at the announced size.
GetLimits packageLimits(std::int32_t fileSize)
{
    GetLimits limits;
    limits.connectTimeoutMs = 15000;
    limits.stallSeconds = 30;
    // An answer longer than the announced size stops the transfer; a shorter one is caught by the
    // size check in downloadPackage.
    limits.maxBodyBytes = fileSize;
    return limits;
}

} // namespace

std::string OnlineServiceClient::checkSwVersion(std::string uid, std::string mode, std::string pMode,
                                                std::string aliasName, std::string version, std::string osType,
                                                std::string lan)
{
    lastFault = ServiceFault();
    try {
        HttpResult answer;
        {
            const JsonPtr request = makeJsonObject();
            addJsonString(request.get(), "uid", uid);
            addJsonString(request.get(), "mode", mode);
            addJsonString(request.get(), "pMode", pMode);
            addJsonString(request.get(), "aliasName", aliasName);
            addJsonString(request.get(), "version", version);
            addJsonString(request.get(), "osType", osType);
            addJsonString(request.get(), "Lan", lan);
            answer = httpPostJson("/openapi/sw/checkSwVersion", request.get(), timeoutMs);
        }
        if (answer.status != 200) {
            lastFault = requestFault(answer);
            return {};
        }

        const std::string_view body = answer.text();
        const JsonPtr tree(cJSON_ParseWithLength(body.data(), body.size()));
        const cJSON* data = jsonMember(tree.get(), "data");
        // A null "updatePackage" passes the check below like a missing one and counts as no
        // package.
        const cJSON* package = jsonMember(data, "updatePackage");
        // An answer that is not an object with a "data" object, or whose package is not an
        // object, cannot be read; one whose package is missing or has no non-zero "swCode"
        // offers nothing.
        if (!cJSON_IsObject(data) || (package && !cJSON_IsNull(package) && !cJSON_IsObject(package))) {
            lastFault = ServiceFault(ServiceFaultKind::BadAnswer);
            return {};
        }
        const cJSON* swCode = jsonMember(package, "swCode");
        // jsonMember of a null or missing package gives null, so that case also ends here, with
        // lastFault still None.
        if (!cJSON_IsNumber(swCode) || swCode->valuedouble == 0)
            return {};

        const cJSON* size = jsonMember(package, "fileSize");
        std::string hash, id, url, name, text, newVersion;
        // Every member is read into a local first, so a malformed offer leaves the fields of an
        // earlier offer unchanged.
        if (!cJSON_IsNumber(size) || !jsonText(jsonMember(package, "fileHash"), hash) ||
            !jsonText(jsonMember(package, "softId"), id) || !jsonText(jsonMember(package, "abDwUrl"), url) ||
            !jsonText(jsonMember(package, "fileName"), name) || !jsonText(jsonMember(package, "feature"), text) ||
            !jsonText(jsonMember(package, "version"), newVersion)) {
            lastFault = ServiceFault(ServiceFaultKind::BadAnswer);
            return {};
        }

        fileSize = static_cast<std::int32_t>(size->valueint);
        fileHash = std::move(hash);
        softId = std::move(id);
        abDwUrl = std::move(url);
        fileName = std::move(name);
        feature = std::move(text);
        return newVersion;
    } catch (const std::exception& e) {
        lastFault = ServiceFault(ServiceFaultKind::NoAnswer, e.what());
        return {};
    } catch (...) {
        lastFault = ServiceFault(ServiceFaultKind::NoAnswer);
        return {};
    }
}

bool OnlineServiceClient::updateEnvInfo(std::string uid, std::string boardSn, std::string os, std::string osType,
                                        std::string pcName)
{
    try {
        const JsonPtr request = makeJsonObject();
        addJsonString(request.get(), "uid", uid);
        addJsonString(request.get(), "boardSn", boardSn);
        addJsonString(request.get(), "os", os);
        addJsonString(request.get(), "osType", osType);
        addJsonString(request.get(), "pcName", pcName);
        // Unlike the other calls, this one leaves lastFault as it was, whether it succeeds or not.
        return httpPostJson("/openapi/sw/updateEnvInfo", request.get(), timeoutMs).status == 200;
    } catch (...) {
        return false;
    }
}

bool OnlineServiceClient::feedbackSubmit(std::string uid, std::string aliasName, std::vector<std::string> attachments,
                                         std::string boardNo, std::string description, std::string email,
                                         std::string os, std::string osType, std::string phone, std::string version)
{
    lastFault = ServiceFault();
    try {
        // Ids are collected in upload order, and the array joins the request only after every
        // upload has succeeded.
        JsonPtr ids = makeJsonArray();
        for (const std::string& path : attachments) {
            const std::int32_t id = postFile(path, timeoutMs, &lastFault);
            if (id == -1) {
                // postFile sets a reason on each of its own failure paths, but the service's
                // fileId itself can be -1 with the fault still None; BadAnswer then gives the
                // dialog a reason.
                if (!lastFault.failed())
                    lastFault = ServiceFault(ServiceFaultKind::BadAnswer);
                return false;
            }
            addJsonNumber(ids.get(), id);
        }
        const JsonPtr request = makeJsonObject();
        addJsonString(request.get(), "aliasName", aliasName);
        addJsonItem(request.get(), "attachments", std::move(ids));
        addJsonString(request.get(), "boardNo", boardNo);
        addJsonString(request.get(), "description", description);
        addJsonString(request.get(), "email", email);
        addJsonString(request.get(), "os", os);
        addJsonString(request.get(), "osType", osType);
        addJsonString(request.get(), "phone", phone);
        addJsonString(request.get(), "version", version);
        addJsonString(request.get(), "uid", uid);
        // requestFault gives None only for a 200 answer, so the result below follows from it
        // directly.
        lastFault = requestFault(httpPostJson("/openapi/sw/feedbackSubmit", request.get(), timeoutMs));
        return !lastFault.failed();
    } catch (const std::exception& e) {
        lastFault = ServiceFault(ServiceFaultKind::NoAnswer, e.what());
        return false;
    } catch (...) {
        lastFault = ServiceFault(ServiceFaultKind::NoAnswer);
        return false;
    }
}

bool OnlineServiceClient::downloadPackage(std::string folder)
{
    lastFault = ServiceFault();
    try {
        // A negative fileSize cannot be a package size, and in packageLimits it would remove the
        // body limit.
        if (abDwUrl.empty() || fileSize < 0) {
            lastFault = ServiceFault(ServiceFaultKind::NoOffer);
            return false;
        }
        // The name reaches the file system and the installer's commands: only a plain name.
        if (!isPlainPackageName(fileName)) {
            lastFault = ServiceFault(ServiceFaultKind::PackageName, fileName);
            return false;
        }
        std::string target = folder;
        // Example: the folder "/tmp/dl" and the name "pkg.tar" give "/tmp/dl/pkg.tar"; an empty
        // folder gives the bare name, relative to the current folder.
        if (!target.empty() && target.back() != '/')
            target += '/';
        target += fileName;

        const HttpResult answer = httpGet(abDwUrl, packageLimits(fileSize));
        if (answer.status != 200) {
            lastFault = requestFault(answer);
            return false;
        }
        // This catches a short body; a longer one was already stopped by the limit.
        if (answer.size != static_cast<std::size_t>(fileSize)) {
            lastFault = ServiceFault(ServiceFaultKind::PackageSize);
            lastFault.expected = fileSize;
            lastFault.received = static_cast<std::int64_t>(answer.size);
            return false;
        }
        const std::string_view body = answer.text();
        // The hash is checked on the bytes in memory, so nothing reaches the disk before the
        // package has matched.
        if (!packageHashMatches(body.data(), body.size(), fileHash)) {
            lastFault = ServiceFault(ServiceFaultKind::PackageHash);
            return false;
        }

        // The counter is reset before writing so that the progress counts this download only; the
        // worker adds to it while the owner reads it.
        downloadedBytes.store(0);
        std::string why;
        if (!writePackageFile(
                target, body.data(), body.size(), PackagePieceBytes,
                [this](std::size_t piece) { downloadedBytes.fetch_add(static_cast<std::int32_t>(piece)); }, &why)) {
            lastFault = ServiceFault(ServiceFaultKind::PackageWrite, why);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        // A failure that throws here is reported as PackageWrite, whichever step threw.
        lastFault = ServiceFault(ServiceFaultKind::PackageWrite, e.what());
        return false;
    } catch (...) {
        lastFault = ServiceFault(ServiceFaultKind::PackageWrite);
        return false;
    }
}

bool OnlineServiceClient::installUpdate(std::string programFile, std::string workFolder, std::string extractionFolder,
                                        std::string restartPath)
{
    lastFault = ServiceFault();
    try {
        // The offer is checked again because the package path below is built from fileName.
        if (abDwUrl.empty() || !isPlainPackageName(fileName)) {
            lastFault = ServiceFault(ServiceFaultKind::NoOffer);
            return false;
        }
        std::filesystem::path work =
            workFolder.empty() ? std::filesystem::current_path() : std::filesystem::path(workFolder);
        createDirectoryIfMissing(work);
        // Made absolute after it is created, so the log and package paths handed to the installer
        // do not depend on the current folder.
        work = std::filesystem::absolute(work);
        InstallPlan plan;
        plan.log = work / UpdateLogName;
        plan.package = work / fileName;
        plan.programDir = std::filesystem::absolute(extractionFolder);
        plan.programFile = std::filesystem::absolute(programFile);
        if (!restartPath.empty())
            plan.restart = std::filesystem::absolute(restartPath);
        const InstallerEnvironment& env = installerEnvironment();
        std::string refusal;
        if (!prepareUpdateInstall(plan, work, env, &refusal)) {
            lastFault = ServiceFault(ServiceFaultKind::PackageRefused, refusal);
            return false;
        }
        // A missing startInstaller in the environment counts as a failed start.
        if (!env.startInstaller || !env.startInstaller(plan)) {
            // Nothing of a failed update is left behind: the package goes with the staging folder.
            UpdateLog(plan.log).write("cannot start the installer");
            std::error_code ec;
            // The error_code overloads keep the cleanup from throwing, so the catch's
            // PackageRefused never replaces InstallerNotStarted.
            std::filesystem::remove_all(plan.staging, ec);
            std::filesystem::remove(plan.package, ec);
            lastFault = ServiceFault(ServiceFaultKind::InstallerNotStarted);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        lastFault = ServiceFault(ServiceFaultKind::PackageRefused, e.what());
        return false;
    } catch (...) {
        lastFault = ServiceFault(ServiceFaultKind::PackageRefused);
        return false;
    }
}

std::string OnlineServiceClient::getPcName() const
{
    return readComputerName();
}

void OnlineServiceClient::setPublicEndpoint(bool flag)
{
    // UsePublicEndpoint is atomic state shared by the whole process, not a member of this client.
    UsePublicEndpoint.store(flag);
}

std::string OnlineServiceClient::getUid(int apartment)
{
    if (boardSerial.empty())
        boardSerial = readBoardSerial(apartment);
    // Only the read of the serial is cached; the digest is computed again on each call.
    return uidDigest(boardSerial);
}

} // namespace valkyn
