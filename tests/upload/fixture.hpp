#pragma once
// A private configuration folder with stored credentials issued by the local
// service, which serves as the API base.
#include <gtest/gtest.h>

#include <memory>

#include "auth/credentials.hpp"
#include "dev_service.hpp"
#include "framework/testing.hpp"
#include "support/temp_dir.hpp"

namespace tv::test {

struct ServiceFixture : testing::Test {
    TempDir config{"tvupload"};
    ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
    dev_service::DevService service;
    std::unique_ptr<ScopedEnv> api;
    framework::testing::RecordingApp app;
    std::string token;

    void SetUp() override {
        ASSERT_TRUE(service.start());
        api = std::make_unique<ScopedEnv>("TOLLIVANCE_API_URL", service.base_url().c_str());
        token = service.issue_token();
        ASSERT_TRUE(auth::store_credentials({token, {"u1", std::nullopt, "u@example.test", std::nullopt}}));
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(token), std::string::npos);
        EXPECT_EQ(err.find("/storage/"), std::string::npos) << "a presigned URL reached standard error";
    }
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const auto& e : app.events()) {
            EXPECT_EQ(e.name, "upload-step");
            out.push_back(e.payload);
        }
        return out;
    }
};

}  // namespace tv::test
