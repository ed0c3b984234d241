/*
 * Runs a table of builds, environment values and addresses through ForBuild and then Apply, and
 * compares the Authorization header that comes out. Each row sets the two variables through a
 * scope guard, which has to exist before ForBuild reads them. The rows cover who gets no
 * credentials as closely as who gets them: a wrong channel, scheme, host or port must give an
 * empty header.
 */
#include "todo/pro/update/access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/crypto.h"

namespace kyv::todo::pro::update {
namespace {

// Holds both variables for one row and unsets them at scope end, so no value leaks into the next
// row. Values the process had before are not put back.
struct Env {
    Env(const char* basic, const char* token) {
        Put("KYV_TEST_ACCESS_BASIC", basic);
        Put("KYV_DEV_ACCESS_TOKEN", token);
    }
    ~Env() {
        unsetenv("KYV_TEST_ACCESS_BASIC");
        unsetenv("KYV_DEV_ACCESS_TOKEN");
    }
    static void Put(const char* name, const char* v) {
        // A null pointer removes the variable, so a row never sees a value inherited from the
        // shell.
        if (v) {
            setenv(name, v, 1);
        } else {
            unsetenv(name);
        }
    }
};

TEST(UpdateAccess, WhichRequestsCarryWhichAccess) {
    const std::string origin = "https://updates.example";
    const std::string basic = "Basic " + Base64Encode("tester:secret");
    struct Case {
        const char* name;
        const char *environment, *channel, *basic_env, *token_env;
        std::string url, want;  // the Authorization header sent, "" for none
    };
    std::vector<Case> cases = {
        {"stable production: nothing, whatever the environment holds", "production", "stable", "tester:secret", "tok",
         origin + "/v1/latest", ""},
        {"sandbox gateway", "sandbox", "stable", " tester:secret ", nullptr, origin + "/v1/latest", basic},
        {"sandbox gateway without a colon: no access", "sandbox", "stable", "tester", nullptr, origin + "/v1/latest", ""},
        {"sandbox gateway with an empty password", "sandbox", "stable", "tester:", nullptr, origin + "/v1/latest", ""},
        {"another host passes unchanged", "sandbox", "stable", "tester:secret", nullptr, "https://cdn.example/p.deb", ""},
        {"another scheme passes unchanged", "sandbox", "stable", "tester:secret", nullptr, "http://updates.example/v1", ""},
        {"another port passes unchanged", "sandbox", "stable", "tester:secret", nullptr, "https://updates.example:8443/v1", ""},
        {"dev channel token", "production", "dev", nullptr, " tok ", origin + "/v1/latest", "Bearer tok"},
        {"a token outside the dev channel is ignored", "production", "beta", nullptr, "tok", origin + "/v1/latest", ""},
        {"both: Basic replaces the bearer", "sandbox", "dev", "tester:secret", "tok", origin + "/v1/latest", basic},
        {"both, Basic unusable: the bearer stays", "sandbox", "dev", "tester", "tok", origin + "/v1/latest", "Bearer tok"},
    };
    for (const auto& c : cases) {
        Env env(c.basic_env, c.token_env);
        UpdateAccess a = UpdateAccess::ForBuild(c.environment, c.channel, origin);
        network::Request req;
        req.URL = c.url;
        // An unrelated header shows that Apply keeps what the request already has.
        req.Set("Accept", "application/json");
        network::Request sent = a.Apply(req);
        EXPECT_EQ(sent.Get("Authorization"), c.want) << c.name;
        EXPECT_EQ(sent.Get("Accept"), "application/json") << c.name;
        // Apply takes its argument by value, so only the returned copy may change.
        EXPECT_EQ(req.Get("Authorization"), "") << c.name << ": the caller's request is left alone";
    }
}

}  // namespace
}  // namespace kyv::todo::pro::update
