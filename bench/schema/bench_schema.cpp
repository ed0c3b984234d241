// Compile and check costs of the tool-argument validator: medians over repeated runs.
#include <cstdio>
#include <string>

#include "bench/stats.h"
#include "common/json.h"
#include "core/schema/schema.h"

namespace {

// Takes the median seconds from the shared helper and scales it, so 0.002 s comes back as 2000.
template <class F>
double MedianMicros(int runs, F&& fn) {
    return 1e6 * kyv::bench::MedianSeconds(runs, fn);
}

constexpr const char* kCreateTodo = R"({"type":"object","properties":{
  "dueDate":{"type":"string","format":"date"},
  "content":{"type":"string","minLength":1,"maxLength":2000},
  "due":{"type":["string","null"],"format":"date-time"},
  "priority":{"type":"integer","enum":[0,1,2]},
  "parentId":{"type":"integer","minimum":1}},
  "required":["content"],"additionalProperties":false})";

}  // namespace

int main() {
    using namespace kyv;
    Json schema = json::Parse(kCreateTodo).value();
    // The schema is parsed once outside the lambda, so the samples hold compilation but no JSON
    // parsing.
    double compile_us = MedianMicros(200, [&] { (void)core::schema::Compile(schema); });
    std::printf("compile tool schema (with meta-schema check): median %.1f us\n", compile_us);

    auto v = core::schema::Compile(schema).value();
    // Meets the schema: priority 1 is in the enum, parentId 7 is at least 1, and due may be absent
    // since only content is required.
    Json args = json::Parse(R"({"content":"Buy milk","dueDate":"2026-03-01","priority":1,"parentId":7})").value();
    constexpr int kChecks = 10000;
    // One sample is 10,000 checks, which spreads the timer's own cost; a batch of 20,000 us prints
    // as 2 us per check and 500,000 checks/s.
    double batch_us = MedianMicros(9, [&] {
        for (int i = 0; i < kChecks; ++i) (void)v->IsValid(args);
    });
    std::printf("check tool arguments: median %.2f us per check, %.0f checks/s\n", batch_us / kChecks,
                kChecks / (batch_us / 1e6));

    auto list = core::schema::Compile(json::Parse(R"({"type":"array","uniqueItems":true,
        "items":{"type":"object","properties":{"id":{"type":"integer"},"content":{"type":"string"}},
        "required":["id"]}})").value()).value();
    Json items = Json::array();
    // Distinct ids keep the items unique although their content is equal, so no duplicate can end
    // the check early.
    for (int i = 0; i < 100000; ++i) items.push_back(Json::object({{"id", i}, {"content", "task"}}));
    double list_us = MedianMicros(5, [&] { (void)list->IsValid(items); });
    std::printf("check 100000-item array (uniqueItems + items): median %.1f ms, %.0f items/s\n", list_us / 1000,
                100000 / (list_us / 1e6));

    auto redos = core::schema::Compile(json::Parse(R"({"pattern":"^(a+)+$"})").value()).value();
    // The final '!' makes the match fail at $, where a backtracking engine would try exponentially
    // many ways to split the run of 'a'.
    Json evil(std::string(1 << 20, 'a') + "!");
    double redos_us = MedianMicros(5, [&] { (void)redos->IsValid(evil); });
    std::printf("pattern ^(a+)+$ on 1 MiB of 'a' + '!': median %.1f ms (linear-time engine)\n", redos_us / 1000);
    return 0;
}
