// GoogleTest fixture for tests that run inside the simulated appliance.
//
//   TEST_F(ApplianceTest, Something) {
//       config.initrd = false;               // adjust the appliance first
//       ASSERT_NO_FATAL_FAILURE(Start());    // then start it
//       ASSERT_TRUE(app->InstallUpdater("/upd@te/updater"));
//       auto r = app->RunUpdater({"-h"});
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "appliance.h"

class ApplianceTest : public ::testing::Test {
protected:
    /// The configuration Start() uses; tests change it before calling Start().
    appliance::Config config;
    /// The running appliance after Start().
    std::unique_ptr<appliance::Appliance> app;

    /// Creates the appliance from `config`; a fatal test failure when that fails.
    void Start() {
        app = appliance::Appliance::Create(config);
        ASSERT_NE(app, nullptr) << "appliance: " << appliance::Appliance::CreateError();
    }

    /// Content of "/tmp/update.progress", or "<missing>".
    std::string StatusFile() { return app->ReadFile("/tmp/update.progress").value_or("<missing>"); }

    /// Every syslog message so far, one per line (for failure output).
    std::string SyslogDump() {
        std::string all;
        for (const appliance::SyslogLine &l : app->Syslog()) all += "  <" + std::to_string(l.priority) + "> " + l.message + "\n";
        return all;
    }
};
