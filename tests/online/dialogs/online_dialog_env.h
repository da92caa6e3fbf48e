#pragma once
// What every dialog test needs: requests only to 127.0.0.1, fresh data and temp folders, the
// message-box and file-dialog doubles, a connectivity probe that keeps the LAN base address, and
// the base addresses emptied again at the end; the Qt tests' wait and screenshot besides.
// Before the server's header, whose test::TempFolder class would hide the folder function.
#include "tests/support/scoped_app_folders.h"

#include "../service_test_server.h"

#include "engine/app_folders.h"
#include "online/curl_request.h"
#include "online/service_endpoints.h"
#include "platform/sys/connectivity.h"
#include "tests/support/qt/qt_test_support.h"
#include "tests/support/qt/ui_test_doubles.h"

#include <gtest/gtest.h>

namespace valkyn::test {

class OnlineDialogTest : public ::testing::Test {
protected:
    OnlineDialogTest()
    {
        CurlRequest::setLoopbackOnly(true);
        sys::setConnectivityProbe([] { return std::optional<bool>(false); });
        setServiceBaseUrls("", "");
        UsePublicEndpoint.store(false);
        bIsChinese = false;
    }
    ~OnlineDialogTest() override
    {
        setServiceBaseUrls("", "");
        UsePublicEndpoint.store(false);
        sys::setConnectivityProbe({});
        bIsChinese = true;
    }

    // Starts the server and points both base addresses at it.
    void serve()
    {
        server.start();
        setServiceBaseUrls(server.base(), server.base());
    }

    // Points both base addresses at `base`: "" for none, nullptr for the test server.
    void useBase(const char* base)
    {
        if (base)
            setServiceBaseUrls(base, base);
        else
            setServiceBaseUrls(server.base(), server.base());
    }

    // The requests to a path, in order.
    std::vector<SeenRequest> requestsTo(const std::string& path) const
    {
        std::vector<SeenRequest> out;
        for (SeenRequest& r : server.requests()) {
            if (r.path == path)
                out.push_back(std::move(r));
        }
        return out;
    }

    ScopedAppFolders folders;
    ui::ScopedUiDoubles doubles;
    ServiceTestServer server;
};

// A text shown to the user against the expected one, whole or, for an expected text ending in
// "…", by its beginning.
inline void expectShownText(const QString& shown, const QString& expected)
{
    if (expected.endsWith(QChar(0x2026))) {
        EXPECT_TRUE(shown.startsWith(expected.chopped(1))) << shown.toStdString();
    } else {
        EXPECT_EQ(shown, expected);
    }
}

} // namespace valkyn::test
