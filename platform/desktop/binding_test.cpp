/*
 * Checks argument reading, method binding and the Application's start-up and window methods
 * without opening a real window. The binding tests pass parsed JSON through Args or a BoundMethod
 * and compare values and exact error texts. The Application tests use small Frontend doubles whose
 * Run returns by itself, so the state before, during and after a run can be observed. Each test
 * builds its own objects, but within a test the steps often build on one another.
 */
#include "platform/desktop/binding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/desktop/application.h"
#include "platform/desktop/bind.h"

namespace kyv::platform::desktop {
namespace {

TEST(Binding, MethodIDIsFnv1a32) {
    // With no bytes the loop never runs, so the starting value comes back unchanged.
    EXPECT_EQ(MethodID(""), 2166136261u);
    EXPECT_EQ(MethodID("a"), 0xe40c292cu);
    EXPECT_EQ(MethodID("foobar"), 0xbf9cf968u);
    // The ids the page's generated modules carry; bytes above 0x7f hash as unsigned.
    EXPECT_EQ(MethodID("taskdeck-pro/pro/service.ProService.Ping"), 3219493221u);
    EXPECT_EQ(MethodID("taskdeck/controller.Controller.GetShortcuts"), 2274956001u);
    EXPECT_EQ(MethodID("pfad/\xc3\xa4.Dienst.M\xc3\xa9todo"), 1950200556u);
}

TEST(Binding, ArgsTypedAccess) {
    Json a = Json::parse(R"(["s", 3, 2.0, true, {"k": 1}, null, 2.5])");
    // Args keeps a reference, so the parsed array needs a name that outlives it.
    Args args(a);
    EXPECT_EQ(*args.String(0), "s");
    EXPECT_EQ(*args.Int(1), 3);
    EXPECT_EQ(*args.Int(2), 2);
    EXPECT_TRUE(*args.Bool(3));
    EXPECT_EQ((*args.Value(4))["k"], 1);
    EXPECT_EQ(*args.String(5), "");   // null reads as the zero value
    EXPECT_EQ(*args.Int(9), 0);       // missing too
    EXPECT_EQ(args.Int(6).error().message, "argument 6: expected integer");
    EXPECT_EQ(args.String(1).error().message, "argument 1: expected string");

    // Integers outside int64 are refused, never wrapped or converted out of range.
    Json big = Json::parse(R"([18446744073709551615, 9223372036854775807, -9223372036854775808, 1e300, -1e300])");
    Args b(big);
    // 2^64-1 is stored as unsigned and exceeds INT64_MAX, so it is refused before any cast.
    EXPECT_EQ(b.Int(0).error().message, "argument 0: expected integer");
    EXPECT_EQ(*b.Int(1), INT64_MAX);
    // INT64_MIN parses as a signed integer and so skips the narrower range test that floats go
    // through.
    EXPECT_EQ(*b.Int(2), INT64_MIN);
    EXPECT_FALSE(b.Int(3));
    EXPECT_FALSE(b.Int(4));
}

// A sample record for the bind tests: FromJson reads it as a parameter and ToJson writes it as an
// answer. A missing "from" keeps the zero default, while a value that is not an object is an error
// with its own wording.
struct Span {
    int64_t from = 0;
    static Result<Span> FromJson(const Json& j) {
        if (!j.is_object()) return fail("span must be an object");
        Span s;
        if (j.contains("from")) s.from = j["from"].get<int64_t>();
        return s;
    }
    Json ToJson() const { return {{"from", from}}; }
};

// A bound object whose log shows which calls really reached it, and with what values.
struct Calendar {
    std::vector<std::string> log;
    Result<Span> Shift(const std::string& who, uint64_t id, std::optional<Span> span, bool keep) {
        // Fails before logging, so this call too leaves no trace for a later Last to find.
        if (who == "nobody") return fail("no such person");
        // An absent span is logged as -1, which keeps it apart from a span starting at 0.
        log.push_back(fmt::format("{} {} {} {}", who, id, span ? span->from : -1, keep));
        // A span from 2 answers 3; without a span the answer starts at 0.
        return Span{span ? span->from + 1 : 0};
    }
    void Clear() { log.clear(); }
    std::string Last() const { return log.empty() ? "" : log.back(); }
};

// Parameters read by their types from the positional arguments; a wrong one is refused, in the same
// words for every method, before the method runs.
TEST(Bind, ReadsParametersByTypeAndWordsErrorsAlike) {
    Calendar cal;
    auto shift = Method("Shift", cal, &Calendar::Shift);
    auto last = Method("Last", cal, &Calendar::Last);
    auto clear = Method("Clear", cal, &Calendar::Clear);
    // Named supplies the wording after "expected" in its error, Form turns null into a default
    // Span, and JsonText hands over an object as its compact JSON text but refuses a number.
    auto named = Method("Named", [](Named<std::vector<uint64_t>, "a list of ids"> ids, Form<Span> span, JsonText t) {
        return fmt::format("{} {} {}", ids.value.size(), span.value.from, t.text);
    });
    auto narrow = Method("Narrow", [](int n, double x) { return n + x; });
    struct Case {
        const BoundMethod* m;
        const char* args;
        const char* want;  // the answer, or "!" and the error
    };
    // The rows share one Calendar, so their order matters. The first Last row expects what the
    // second Shift row logged; the repeated one proves that the failing rows between them logged
    // nothing. 4294967296 is 2^32, which would become 0 if it were cut to 32 bits.
    const Case cases[] = {
        {&shift, R"(["ann", 7, {"from": 2}, true])", R"({"from":3})"},
        {&shift, R"(["ann", 7.0, "{\"from\": 4}"])", R"({"from":5})"},  // a record as JSON text; the rest missing
        {&last, "[]", R"("ann 7 4 false")"},
        {&shift, R"(["ann", -1, null, true])", "!argument 1: expected non-negative integer"},
        {&shift, R"([5, -1])", "!argument 0: expected string"},  // the first wrong argument
        {&shift, R"(["ann", 1, [], 1])", "!span must be an object"},
        {&shift, R"(["ann", 1, null, 1])", "!argument 3: expected boolean"},
        {&shift, R"(["nobody"])", "!no such person"},
        {&last, "[]", R"("ann 7 4 false")"},  // no refused call reached the method
        {&clear, "[]", "null"},
        {&named, R"([[1, 2], null, {"a": 1}])", R"("2 0 {\"a\":1}")"},
        {&named, R"([[1, "2"]])", "!argument 0: expected a list of ids"},
        {&named, R"([null, 5])", "!argument 1: span must be an object"},
        {&named, R"([null, {}, 5])", "!argument 2: expected string"},
        {&narrow, "[-7, 0.5]", "-6.5"},
        {&narrow, "[4294967296]", "!argument 0: expected integer"},  // beyond int: refused, never wrapped
        {&narrow, R"([1, "0.5"])", "!argument 1: expected number"},
    };
    for (const auto& c : cases) {
        Json args = Json::parse(c.args);
        auto got = c.m->fn(Args(args));
        // A text answer is dumped with its quotes, and no JSON text begins with "!", so an answer
        // cannot pass for an error.
        EXPECT_EQ(got ? got->dump() : "!" + got.error().message, c.want) << c.m->name << " " << c.args;
    }
}

// A method the page may take as text answers with the text its own function writes.
TEST(Bind, TextAnswerReadsTheSameArguments) {
    Calendar cal;
    // The text function declares only the first two of Shift's parameters; it reads them from the
    // same positions.
    auto m = WithText(Method("Shift", cal, &Calendar::Shift), [](const std::string& who, uint64_t id) -> Result<std::string> {
        return fmt::format("[\"{}\",{}]", who, id);
    });
    Json args = Json::parse(R"(["bo", 3])");
    EXPECT_EQ(*m.text_fn(Args(args)), R"(["bo",3])");
    // The original function is still there beside the text one; with no span given, Shift answers
    // 0.
    EXPECT_EQ((*m.fn(Args(args)))["from"], 0);
    // A quoted 3 is text, not a number, and the text path refuses it in the usual words.
    Json bad = Json::parse(R"(["bo", "3"])");
    EXPECT_EQ(m.text_fn(Args(bad)).error().message, "argument 1: expected non-negative integer");
}

TEST(Application, BindRefusesDuplicatesAndFindsBothWays) {
    Application app;
    auto fn = [](const Args&) -> Result<Json> { return Json(1); };
    ASSERT_TRUE(app.Bind({"x/a.A", {{"M", fn}, {"N", fn}}, nullptr}));
    // The second service repeats both type and method name, so its qualified name is already
    // taken.
    EXPECT_EQ(app.Bind({"x/a.A", {{"M", fn}}, nullptr}).error().message, "method bound twice: x/a.A.M");
    EXPECT_NE(app.Find("x/a.A.M"), nullptr);
    // Comparing pointers shows that the id and the name lead to the same bound method, not to
    // equal copies.
    EXPECT_EQ(app.FindByID(MethodID("x/a.A.N")), app.Find("x/a.A.N"));
    // A type name alone is not a method.
    EXPECT_EQ(app.Find("x/a.A"), nullptr);
}

// Logs the URL it is given and returns at once, which lets Application::Run go on to shutdown. The
// log is borrowed and must outlive the front end.
struct ScriptedFrontend : Frontend {
    std::vector<std::string>* log;
    explicit ScriptedFrontend(std::vector<std::string>* l) : log(l) {}
    Status Run(const std::string& url) override {
        log->push_back("run " + url);
        return ok();
    }
    void Quit() override {}
    void Present() override {}
};

TEST(Application, RunStartsServicesInOrderThenShutsDown) {
    Application app;
    std::vector<std::string> log;
    auto hook = [&log](std::string n, bool good) {
        // The log is shared by reference, but n and good are copied because they end when hook
        // returns, long before the service starts.
        return [&log, n, good](const Context& ctx) -> Status {
            log.push_back("start " + n);
            (void)ctx.on_done([] {});
            if (!good) return fail("boom");
            return ok();
        };
    };
    ASSERT_TRUE(app.Bind({"p.A", {}, hook("A", true)}));
    ASSERT_TRUE(app.Bind({"p.B", {}, hook("B", true)}));
    app.OnShutdown([&log] { log.push_back("shutdown"); });
    ScriptedFrontend fe(&log);
    ASSERT_TRUE(app.Run(fe, [] { return Result<std::string>("u"); }));
    // One log for hooks, front end and shutdown handler pins their order relative to each other:
    // services as bound, then the window, then shutdown.
    EXPECT_EQ(log, (std::vector<std::string>{"start A", "start B", "run u", "shutdown"}));

    Application bad;
    ASSERT_TRUE(bad.Bind({"p.C", {}, hook("C", false)}));
    ASSERT_TRUE(bad.Bind({"p.D", {}, hook("D", true)}));
    // The front end still writes to this log, so the first run's entries must go before the second
    // is checked.
    log.clear();
    auto st = bad.Run(fe, [] { return Result<std::string>("u"); });
    EXPECT_EQ(st.error().message, "error starting service 'p.C': boom");
    // The failure of C stops the start: neither D's hook nor the front end's Run left an entry.
    EXPECT_EQ(log, (std::vector<std::string>{"start C"}));
}

// Window operations reach the running front end; without a window they are recorded.
TEST(Application, WindowOperationsActOnTheRunningFrontend) {
    Application app;
    // The result of Find is used unchecked, so m must name an existing window method. The argument
    // array lives in the parameter until the call is over.
    auto call = [&app](const char* m, Json args) { return app.Find(std::string("kyv/desktop.Window.") + m)->fn(Args(args)); };
    EXPECT_EQ(call("State", Json::array()).error().message, "no window is running");

    // Calls back into the test from inside Run, the only time the application has a running front
    // end.
    struct Recording : Frontend {
        std::function<void()> during;
        Status Run(const std::string&) override {
            during();
            return ok();
        }
        void Quit() override {}
        void Present() override {}
    } fe;
    fe.during = [&] {
        auto s = call("SetSize", Json::array({500, 430}));
        // On failure this leaves only the lambda; Run still returns normally.
        ASSERT_TRUE(s) << s.error().message;
        EXPECT_EQ((*s)["width"], 500);
        EXPECT_EQ((*s)["height"], 430);
        EXPECT_EQ((*s)["window"], false);
        // A zero, an oversized and a negative size are all refused by value, unlike the text "500"
        // below, which fails earlier as a wrong type.
        for (auto bad : {Json::array({0, 430}), Json::array({500, 20000}), Json::array({-1, -1})})
            EXPECT_TRUE(call("SetSize", bad).error().message.starts_with("invalid window size")) << bad.dump();
        EXPECT_EQ(call("SetSize", Json::array({"500", 430})).error().message, "argument 0: expected integer");
        EXPECT_EQ((*call("SetFullscreen", Json::array({true})))["fullscreen"], true);
        EXPECT_EQ((*call("Hide", Json::array()))["visible"], false);
        auto back = call("Show", Json::array());
        EXPECT_EQ((*back)["visible"], true);
        // Hiding and showing keep the size set earlier.
        EXPECT_EQ((*back)["width"], 500);
    };
    ASSERT_TRUE(app.Run(fe, [] { return Result<std::string>("u"); }));
    // Once Run has returned, the window methods fail again as they did before it.
    EXPECT_FALSE(call("State", Json::array()));
}

// Only web links leave for the browser; nothing else reaches the opener.
TEST(Application, OpenURLTakesOnlyWebLinks) {
    Application app;
    auto open = [&app](Json arg) { return app.Find("kyv/desktop.Window.OpenURL")->fn(Args(Json::array({arg}))); };
    for (const char* bad : {"javascript:alert(1)", "mailto:a@example.com", "file:///etc/passwd", "data:text/html,x",
                            "/relative", "", "httpx://a"})
        EXPECT_EQ(open(bad).error().message, "only http and https links can be opened") << bad;
    // These have an accepted scheme but contain a space or a line break, and are refused with a
    // different message.
    for (const char* bad : {"https://a b", "https://a\nb"}) EXPECT_EQ(open(bad).error().message, "open: refused address");
    // The address is 9018 characters long; its length alone gets it refused, in the words used for
    // a wrong scheme.
    EXPECT_EQ(open("https://a.example/" + std::string(9000, 'x')).error().message, "only http and https links can be opened");
    EXPECT_EQ(open(7).error().message, "argument 0: expected string");
}

}  // namespace
}  // namespace kyv::platform::desktop
