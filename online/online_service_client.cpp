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

constexpr std::size_t PackagePieceBytes = 1024;

// What the package download may take: it has no overall time limit, but it must connect in time,
// keep moving and stop at the announced size.
GetLimits packageLimits(std::int32_t fileSize)
{
    GetLimits limits;
    limits.connectTimeoutMs = 15000;
    limits.stallSeconds = 30;
    limits.maxBodyBytes = fileSize;
    return limits;
}

} // namespace

std::string OnlineServiceClient::checkSwVersion(std::string uid, std::string mode, std::string pMode,
                                                std::string aliasName, std::string version,
                                                std::string osType, std::string lan)
{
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
        if (answer.status != 200)
            return {};

        const std::string_view body = answer.text();
        const JsonPtr tree(cJSON_ParseWithLength(body.data(), body.size()));
        const cJSON* package = jsonMember(jsonMember(tree.get(), "data"), "updatePackage");
        const cJSON* swCode = jsonMember(package, "swCode");
        if (!cJSON_IsNumber(swCode) || swCode->valuedouble == 0)
            return {};

        const cJSON* size = jsonMember(package, "fileSize");
        std::string hash, id, url, name, text, newVersion;
        if (!cJSON_IsNumber(size) || !jsonText(jsonMember(package, "fileHash"), hash)
            || !jsonText(jsonMember(package, "softId"), id) || !jsonText(jsonMember(package, "abDwUrl"), url)
            || !jsonText(jsonMember(package, "fileName"), name)
            || !jsonText(jsonMember(package, "feature"), text)
            || !jsonText(jsonMember(package, "version"), newVersion))
            return {};

        fileSize = static_cast<std::int32_t>(size->valueint);
        fileHash = std::move(hash);
        softId = std::move(id);
        abDwUrl = std::move(url);
        fileName = std::move(name);
        feature = std::move(text);
        return newVersion;
    } catch (...) {
        return {};
    }
}

bool OnlineServiceClient::updateEnvInfo(std::string uid, std::string boardSn, std::string os,
                                        std::string osType, std::string pcName)
{
    try {
        const JsonPtr request = makeJsonObject();
        addJsonString(request.get(), "uid", uid);
        addJsonString(request.get(), "boardSn", boardSn);
        addJsonString(request.get(), "os", os);
        addJsonString(request.get(), "osType", osType);
        addJsonString(request.get(), "pcName", pcName);
        return httpPostJson("/openapi/sw/updateEnvInfo", request.get(), timeoutMs).status == 200;
    } catch (...) {
        return false;
    }
}

bool OnlineServiceClient::feedbackSubmit(std::string uid, std::string aliasName,
                                         std::vector<std::string> attachments, std::string boardNo,
                                         std::string description, std::string email, std::string os,
                                         std::string osType, std::string phone, std::string version)
{
    try {
        JsonPtr ids = makeJsonArray();
        for (const std::string& path : attachments) {
            const std::int32_t id = postFile(path, timeoutMs);
            if (id == -1)
                return false;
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
        return httpPostJson("/openapi/sw/feedbackSubmit", request.get(), timeoutMs).status == 200;
    } catch (...) {
        return false;
    }
}

bool OnlineServiceClient::downloadPackage(std::string folder)
{
    try {
        // The name reaches the file system and the installer's commands: only a plain name.
        if (!isPlainPackageName(fileName))
            return false;
        std::string target = folder;
        if (!target.empty() && target.back() != '/')
            target += '/';
        target += fileName;

        if (abDwUrl.empty() || fileSize < 0)
            return false;
        const HttpResult answer = httpGet(abDwUrl, packageLimits(fileSize));
        if (answer.status != 200)
            return false;
        if (answer.size != static_cast<std::size_t>(fileSize))
            return false;
        const std::string_view body = answer.text();
        if (!packageHashMatches(body.data(), body.size(), fileHash))
            return false;

        downloadedBytes.store(0);
        return writePackageFile(target, body.data(), body.size(), PackagePieceBytes,
                                [this](std::size_t piece) {
                                    downloadedBytes.fetch_add(static_cast<std::int32_t>(piece));
                                });
    } catch (...) {
        return false;
    }
}

bool OnlineServiceClient::installUpdate(std::string programFile, std::string workFolder,
                                        std::string extractionFolder, std::string restartPath)
{
    try {
        if (abDwUrl.empty() || !isPlainPackageName(fileName))
            return false;
        std::filesystem::path work = workFolder.empty() ? std::filesystem::current_path() : std::filesystem::path(workFolder);
        createDirectoryIfMissing(work);
        work = std::filesystem::absolute(work);
        InstallPlan plan;
        plan.log = work / UpdateLogName;
        plan.package = work / fileName;
        plan.programDir = std::filesystem::absolute(extractionFolder);
        plan.programFile = std::filesystem::absolute(programFile);
        if (!restartPath.empty())
            plan.restart = std::filesystem::absolute(restartPath);
        const InstallerEnvironment& env = installerEnvironment();
        if (!prepareUpdateInstall(plan, work, env))
            return false;
        if (!env.startInstaller || !env.startInstaller(plan)) {
            UpdateLog(plan.log).write("cannot start the installer");
            std::error_code ec;
            std::filesystem::remove_all(plan.staging, ec);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::string OnlineServiceClient::getPcName() const
{
    return readComputerName();
}

void OnlineServiceClient::setPublicEndpoint(bool flag)
{
    UsePublicEndpoint.store(flag);
}

std::string OnlineServiceClient::getUid(int apartment)
{
    if (boardSerial.empty())
        boardSerial = readBoardSerial(apartment);
    return uidDigest(boardSerial);
}

} // namespace valkyn
