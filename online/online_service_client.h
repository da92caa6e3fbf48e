#pragma once
// The client of the maker's online service: version check, package download, environment report
// and feedback with attachments. Every call blocks the calling thread until its request is done;
// nothing is logged or shown, each call reports through its result, and a failed one also through
// `lastFault`.
//
// Base address: every POST goes to PublicBaseUrl() once UsePublicEndpoint is set (see
// setPublicEndpoint), to LanBaseUrl() before that (service_endpoints.h). The dialogs run
// IsInternetConnected() (host_info.h) before their first request and call setPublicEndpoint(true)
// when it answers true.
//
// Threads: only downloadPackage may run on a worker thread, and while it runs the owner touches
// nothing but getDownloadedBytes().
#include "online/service_fault.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace valkyn {

// The program's version, shown by the update dialog and sent as "version".
inline constexpr char AppVersion[] = "V1.1.0";

// The values the dialogs send: "osType" names the platform this build runs on, so that the
// service offers a package for it.
inline constexpr char ServiceOsType[] = "LINUX";
inline constexpr char ServiceAliasName[] = "Valkyn";
inline constexpr char ServiceLanguage[] = "zh";

class OnlineServiceClient {
public:
    // Asks whether a newer version exists. Returns the new version text and fills the package
    // fields below when the service offers one; returns an empty text and changes nothing when it
    // offers none or anything fails. `lastFault` tells the two apart: None for a real "no update"
    // answer (a "data" object without a package, or a package without a non-zero "swCode"); for
    // an answer that is not such an object, or an offer that lacks a member, BadAnswer.
    std::string checkSwVersion(std::string uid, std::string mode, std::string pMode, std::string aliasName,
                               std::string version, std::string osType, std::string lan);

    // Reports the computer's environment; true exactly when the service answered 200.
    bool updateEnvInfo(std::string uid, std::string boardSn, std::string os, std::string osType, std::string pcName);

    // Uploads every attachment (file paths, in order) and then submits the feedback. Stops at the
    // first failed upload without submitting. True exactly when every upload gave an id and the
    // submit was answered with 200. A failure leaves its reason in `lastFault`.
    bool feedbackSubmit(std::string uid, std::string aliasName, std::vector<std::string> attachments,
                        std::string boardNo, std::string description, std::string email, std::string os,
                        std::string osType, std::string phone, std::string version);

    // Fetches the offered package into the folder (empty: the current folder) under `fileName`.
    // False when no package was offered, the name is not a plain file name, the transfer fails,
    // stalls or brings more than `fileSize` bytes, the size or the SHA-256 in `fileHash` does not
    // match, or the file cannot be written in full. The package is written only after it has
    // been received and checked, in pieces of 1024 bytes counted in `downloadedBytes`; a failed
    // download leaves no file behind; `lastFault` says why it failed.
    bool downloadPackage(std::string folder);

    // Installs the package that downloadPackage stored in the work folder (empty: the current
    // folder): unpacks and checks it into a staging folder there and starts the installer, which
    // ends the running instances of `programFile`, moves the files into `extractionFolder` and
    // starts `restartPath` (when not empty) again. False when no package was offered, the package
    // is refused or the installer cannot be started; the update log in the work folder says why,
    // and so does `lastFault` (PackageRefused with the log's reason, or InstallerNotStarted).
    bool installUpdate(std::string programFile, std::string workFolder, std::string extractionFolder,
                       std::string restartPath);

    std::int32_t getDownloadedBytes() const { return downloadedBytes.load(); }
    std::string getPcName() const;
    // Once true, every later POST of the process goes to the public base address.
    void setPublicEndpoint(bool flag);

    // The machine identifier of this computer: uidDigest of the board serial, which is read once
    // and kept (an empty serial is read again at the next call).
    std::string getUid(int apartment);

    // The package offered by the last version check that found one.
    std::int32_t fileSize = 0;
    std::string fileHash; // SHA-256, hexadecimal
    std::string softId;
    std::string abDwUrl;  // absolute address of the package
    std::string fileName; // plain file name of the package
    std::atomic<std::int32_t> downloadedBytes{0};
    std::string feature;
    std::int32_t timeoutMs = 1000; // whole-request limit of every POST
    std::string boardSerial;       // cached board serial for getUid
    // Why the last checkSwVersion, feedbackSubmit, downloadPackage or installUpdate gave nothing;
    // None after one that succeeded. Written by downloadPackage on its worker thread: read it only
    // after that call has ended.
    ServiceFault lastFault;
};

} // namespace valkyn
