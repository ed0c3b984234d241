/*
 * Tests the start-up code at two levels. The AppTest cases call its functions and bound methods
 * inside the test process, each with a fresh config folder in a temporary directory. The
 * ProgramTest cases launch the real binary headless and watch it from outside, through its output,
 * files, HTTP answers and exit status. The long headless case is one continuous story: address,
 * page, attachments, calls, events, second launch and SIGTERM all use the same process, so its
 * later steps rely on the state left by earlier ones.
 */
#include "todo/app/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "common/crypto.h"
#include "platform/process/process.h"
#include "todo/controller/testing/desktop.h"
#include "todo/release/release.h"

namespace kyv::todo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a later search in it finds nothing
// instead of throwing.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own config folder. The environment belongs to the whole process, so these
// tests must not run on parallel threads, while the random folder name lets separate test
// processes run side by side.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("kyv-app-" + RandomHex(8));
        fs::create_directories(home_ / "cfg");
        setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(home_); }
    fs::path home_;
};

TEST_F(AppTest, LoginReturnLink) {
    std::string scheme = release::Names().url_scheme;
    struct Case {
        std::vector<std::string> args;
        bool want;
    };
    // The link must match as a whole: of the variations, only a bare trailing "?" is accepted,
    // while a slash, query, fragment, user or port is not. In the second row "DAZIVAR" replaces
    // the first seven characters of the scheme, so that row holds only while the scheme starts
    // with those letters in some case; it also shows that the link need not be the first argument.
    std::vector<Case> cases = {
        {{scheme + "://login-done"}, true},
        {{"--flag", "DAZIVAR" + scheme.substr(7) + "://login-done"}, true},  // scheme without regard to case
        {{scheme + "://login-done?"}, true},
        {{scheme + "://login-done/"}, false},
        {{scheme + "://login-done?code=1"}, false},
        {{scheme + "://login-done#x"}, false},
        {{scheme + "://other"}, false},
        {{scheme + "://user@login-done"}, false},
        {{scheme + "://login-done:1"}, false},
        {{scheme + ":login-done"}, false},
        {{"http://login-done"}, false},
        {{scheme + "://login-done x"}, false},
        {{}, false},
    };
    // back() on an empty vector is undefined, hence the check before the last argument is printed.
    for (const auto& c : cases) EXPECT_EQ(isLoginReturn(c.args), c.want) << (c.args.empty() ? "" : c.args.back());
}

TEST_F(AppTest, DataDirAndCrashRecordsAppend) {
    std::string data = (home_ / "cfg" / release::Names().data_folder).string();
    EXPECT_EQ(dataDir("log"), data + "/log");
    LogCrash("first failure", "frame a");
    LogCrash("second failure", "frame b");
    std::string log = ReadFile(data + "/log/crash.log");
    // The search starts at the space before "Program", so whatever precedes it on the line is left
    // unchecked. Finding the first record after the second call proves that the file is appended
    // to and not rewritten.
    EXPECT_NE(log.find(" Program crashed with error: first failure\nStack Trace:\nframe a\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Program crashed with error: second failure\nStack Trace:\nframe b\n"), std::string::npos);
    EXPECT_LT(log.find("first failure"), log.find("second failure"));
    EXPECT_FALSE(CurrentStack().empty());

    unsetenv("XDG_CONFIG_HOME");
    // Copied before unsetenv, since the pointer from getenv may not survive it. HOME is put back
    // at the end for later tests, while XDG_CONFIG_HOME needs no such care because SetUp sets it
    // again.
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("HOME");
    EXPECT_EQ(dataDir("log"), "./log");
    setenv("HOME", home.c_str(), 1);
}

TEST_F(AppTest, FileDropsGoToComposerAndMaterialInputs) {
    platform::desktop::Application app;
    std::vector<platform::desktop::Event> seen;
    app.Subscribe([&](const platform::desktop::Event& e) { seen.push_back(e); });
    std::vector<std::string> read_calls;
    // Returns the same images and errors whatever the paths are, so the events below show that the
    // reader's result is passed on unchanged.
    DroppedImageReader read = [&](const std::vector<std::string>& p) {
        read_calls.insert(read_calls.end(), p.begin(), p.end());
        return Json{{"images", {{{"name", "a.png"}}}}, {"errors", {"b.txt: not an image"}}};
    };
    for (std::string id : {"", "todo-composer-x", "other", "todo-composer", "task-material-input-42"})
        HandleFileDrop(app, read, id, {"/x/" + id});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "todo:composer-images");
    EXPECT_EQ(json::Write(seen[0].data), R"({"images":[{"name":"a.png"}],"errors":["b.txt: not an image"]})");
    EXPECT_EQ(seen[1].name, "todo:material-images");
    EXPECT_EQ(json::Write(seen[1].data),
              R"({"target":"task-material-input-42","images":[{"name":"a.png"}],"errors":["b.txt: not an image"]})");
    EXPECT_EQ(read_calls, (std::vector<std::string>{"/x/todo-composer", "/x/task-material-input-42"}));
}

TEST_F(AppTest, AttachmentsRoute) {
    fs::path dir = home_ / "attachments";
    fs::create_directories(dir);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    std::ofstream(dir / "pic_1.png", std::ios::binary) << png;
    std::ofstream(dir / ".hidden", std::ios::binary) << "x";
    // Another device's files: a page under an image name, and names of other types.
    std::string page = "<html><script>alert(1)</script></html>";
    // HTML under an image name is still served, but as image/png with nosniff, so a browser does
    // not treat it as a page. The capital extension shows that the type check ignores case.
    std::ofstream(dir / "sync_ab_page.PNG", std::ios::binary) << page;
    std::ofstream(dir / "sync_ab_page.html", std::ios::binary) << page;
    std::ofstream(dir / "sync_ab_page.svg", std::ios::binary) << page;
    std::ofstream(dir / "notes", std::ios::binary) << page;
    // Captured by reference, so the test can make the folder lookup fail while the bridge is
    // running.
    bool broken = false;
    platform::desktop::Application app;
    platform::desktop::BridgeOptions o;
    o.middleware = AttachmentsMiddleware([&]() -> Result<std::string> {
        if (broken) return fail("mkdir: permission denied");
        return dir.string();
    });
    platform::desktop::Bridge bridge(app, o);
    ASSERT_TRUE(bridge.Start());
    httplib::Client cli("127.0.0.1", bridge.port());
    httplib::Headers auth = {{platform::desktop::kSecretHeader, bridge.secret()}};
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::string type = "image/png";
    };
    // Only the last part of the path counts: "/attachments/any/folder/pic_1.png" serves pic_1.png
    // from the folder itself. The .html, .svg, "notes" and ".hidden" files do exist on disk, so
    // their 404 comes from the name and not from a missing file. The encoded "../" row must not
    // leave the folder, and an encoded zero byte is refused as a bad request.
    std::vector<Case> cases = {
        {"/attachments/pic_1.png", 200, png},
        {"/attachments/any/folder/pic_1.png", 200, png},
        {"/attachments/sync_ab_page.PNG", 200, page},
        {"/attachments/sync_ab_page.html", 404, "404 page not found"},
        {"/attachments/sync_ab_page.svg", 404, "404 page not found"},
        {"/attachments/notes", 404, "404 page not found"},
        {"/attachments/.hidden", 404, "404 page not found"},
        {"/attachments/pic%201.png", 404, "404 page not found"},
        {"/attachments/missing.png", 404, "404 page not found"},
        {"/attachments/", 404, "404 page not found"},
        {"/attachments/..%2f..%2fetc%2fpasswd", 404, "404 page not found"},
        {"/attachments/pic_1.png%00.txt", 400, "bad request"},
    };
    for (const auto& c : cases) {
        auto r = cli.Get(c.path.c_str(), auth);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
            EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
            EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
            // Counted as well, because get_header_value returns a single value and would hide a
            // header sent twice.
            EXPECT_EQ(r->get_header_value_count("X-Content-Type-Options"), 1u) << c.path;
        }
    }
    // The same file was served a moment ago, so the 500 shows that the folder is looked up again
    // for each request and not remembered. The flag stays set for the ".x" request, whose 404 in
    // place of 500 proves the order of the two checks.
    broken = true;
    auto r = cli.Get("/attachments/pic_1.png", auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "attachments unavailable");
    auto bad = cli.Get("/attachments/.x", auth);  // the name is checked before the folder
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 404);
}

// Runs a bound method directly, without a bridge or HTTP. An unknown name gives an error of the
// same kind as a failing method, which is why the tests of refusals also compare the message.
Result<Json> Call(const platform::desktop::BoundService& s, std::string_view method, const Json& args) {
    for (const auto& m : s.methods)
        if (m.name == method) return m.fn(platform::desktop::Args(args));
    return fail("no such method");
}

TEST_F(AppTest, FolderAndPreviewMethods) {
    // startup is not called, so this App has no application; the last two checks depend on that.
    App a;
    auto s = a.Service();
    fs::create_directories(home_ / "dir" / "sub");
    std::ofstream(home_ / "dir" / "a.md") << "# title";
    auto list = Call(s, "GetFolderContent", Json::array({(home_ / "dir").string()}));
    ASSERT_TRUE(list);
    // The expected text puts the folder first, although "a.md" comes before "sub" by name.
    EXPECT_EQ(json::Write(*list), R"([{"name":"sub","path":")" + (home_ / "dir" / "sub").string() +
                                      R"(","is_dir":true},{"name":"a.md","path":")" + (home_ / "dir" / "a.md").string() +
                                      R"(","is_dir":false}])");
    auto missing = Call(s, "GetFolderContent", Json::array({(home_ / "none").string()}));
    ASSERT_TRUE(missing);  // a failure is only logged
    EXPECT_TRUE(missing->is_null());

    auto preview = Call(s, "PreviewFile", Json::array({(home_ / "dir" / "a.md").string()}));
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ((*preview)["kind"], "markdown");
    EXPECT_EQ((*preview)["content"], "# title");
    // PreviewFile and OpenPath are bound straight to the controller's functions, so their errors
    // reach the caller, unlike those of GetFolderContent, which App logs and turns into null.
    auto refused = Call(s, "PreviewFile", Json::array({(home_ / "dir").string()}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot preview a non-regular file");
    auto empty = Call(s, "OpenPath", Json::array({""}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "empty path");
    // Without a window no folder can be picked.
    auto folder = Call(s, "GetFolderPath", Json::array());
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, "");
    auto full = Call(s, "OpenFullScreenWindow", Json::array());
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->is_null());
}

// ---- the real program ----

class ProgramTest : public AppTest {
protected:
    // Config and runtime folders both lie inside home_, so the program neither touches the user's
    // data nor hands over to a copy already running on the machine. Both launches in a test get
    // the same values, which is how the second finds the first.
    std::vector<std::string> Env() const {
        return {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                "XDG_RUNTIME_DIR=" + home_.string(), "TZ=UTC", "KYV_UI=headless", "KYV_UI_PORT=0"};
    }
    std::unique_ptr<platform::process::Child> Start(std::vector<std::string> args = {}) {
        platform::process::Options o;
        // KYV_TODO_BIN must hold the path of the built program, since a string cannot be made from
        // a null pointer.
        o.argv = {std::getenv("KYV_TODO_BIN")};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = Env();
        o.pipe_stderr = false;
        auto c = platform::process::Child::Spawn(o);
        // ASSERT_TRUE would not compile here, as it returns without a value. The null result is
        // caught by the caller's own assertion.
        EXPECT_TRUE(c);
        return c ? std::move(*c) : nullptr;
    }
    // Reads byte by byte so that nothing after the line is taken from the pipe. It blocks until a
    // newline, which is left out of the result, or until the output ends, when it returns what it
    // has.
    static std::string ReadLine(int fd) {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }
};

TEST_F(ProgramTest, HeadlessServesPageAndSecondLaunchReturnsToFirst) {
    auto first = Start();
    ASSERT_TRUE(first);
    // Also serves as the wait for start-up: the requests below begin as soon as the address has
    // been printed.
    std::string line = ReadLine(first->stdout_fd());
    const std::string prefix = "KYV_UI_URL=http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // stoi stops at the first character that is not a digit, so the rest of the address does no
    // harm.
    int port = std::stoi(line.substr(prefix.size()));
    std::string token = line.substr(line.find("token=") + 6);
    EXPECT_EQ(token.size(), 64u);
    std::string url_file = (home_ / (release::Names().app_key + "-ui-url")).string();
    // "KYV_UI_URL=" is 11 characters long, so the file holds the bare address and a newline.
    EXPECT_EQ(ReadFile(url_file), line.substr(11) + "\n");
    // The address contains the secret, so only the owner may read the file.
    EXPECT_EQ(fs::status(url_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The URL never reaches the daily log.
    for (const auto& e : fs::recursive_directory_iterator(home_ / "cfg"))
        if (e.is_regular_file()) {
            EXPECT_EQ(ReadFile(e.path()).find(token), std::string::npos) << e.path();
        }

    httplib::Client cli("127.0.0.1", port);
    auto start = cli.Get(("/?token=" + token).c_str());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 200);
    EXPECT_FALSE(start->has_header("Set-Cookie"));
    httplib::Headers auth = {{platform::desktop::kSecretHeader, token}};
    auto page = cli.Get("/", auth);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("id=\"app\""), std::string::npos) << page->body.substr(0, 200);

    // The attachments route over the Controller's folder: a stored image, then a folder that cannot be made.
    fs::path attachments = home_ / "cfg" / release::Names().data_folder / "attachments";
    // The file is not there yet, but the request creates the folder that the test then writes the
    // image into.
    auto none = cli.Get("/attachments/a.png", auth);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 404);
    EXPECT_TRUE(fs::is_directory(attachments));  // made on first use
    std::ofstream(attachments / "a.png", std::ios::binary) << "\x89PNG\r\n\x1a\nrest";
    auto img = cli.Get("/attachments/a.png", auth);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->status, 200);
    // The same secret as a cookie opens nothing: the browser would send it to every port.
    auto by_cookie = cli.Get("/attachments/a.png", {{"Cookie", "kyv_session_" + std::to_string(port) + "=" + token}});
    ASSERT_TRUE(by_cookie);
    EXPECT_EQ(by_cookie->status, 403);
    EXPECT_EQ(img->get_header_value("Cache-Control"), "no-store");
    // A plain file with the folder's name makes creating the folder fail, which gives the 500 in a
    // program that served the same image just before.
    fs::remove_all(attachments);
    std::ofstream(attachments) << "a file where the folder belongs";
    auto broken = cli.Get("/attachments/a.png", auth);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500);
    EXPECT_EQ(broken->body, "attachments unavailable");

    // Calls by name and by id reach the Controller; errors come back as their text.
    httplib::Headers call_auth = {{platform::desktop::kSecretHeader, token}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
    auto add = cli.Post("/_kyv/call", call_auth,
                        R"({"name":"taskdeck/controller.Controller.AddTodo","args":[{"content":"buy milk"}]})",
                        "application/json");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->status, 200);
    auto added = json::Parse(add->body);
    ASSERT_TRUE(added && added->contains("result")) << add->body;
    EXPECT_EQ((*added)["result"]["content"], "buy milk") << add->body;
    // GetTodos is called by number this time, and it returns the task that the call by name added.
    // The single entry relies on the database being new for this test.
    std::string by_id = R"({"id":)" + std::to_string(platform::desktop::MethodID("taskdeck/controller.Controller.GetTodos")) +
                        R"(,"args":[]})";
    auto list = cli.Post("/_kyv/call", call_auth, by_id, "application/json");
    ASSERT_TRUE(list);
    auto listed = json::Parse(list->body);
    ASSERT_TRUE(listed && (*listed)["result"].is_array()) << list->body;
    ASSERT_EQ((*listed)["result"].size(), 1u);
    EXPECT_EQ((*listed)["result"][0]["content"], "buy milk");
    auto missing = cli.Post("/_kyv/call", call_auth,
                            R"({"name":"taskdeck/controller.Controller.PatchTodoIfCurrent","args":["1",{"content":"x"},""]})",
                            "application/json");
    ASSERT_TRUE(missing);
    // A method's own failure still answers 200, so a client has to look for "error" in the body
    // and cannot go by the status.
    EXPECT_EQ(missing->status, 200);
    EXPECT_EQ(missing->body, R"({"error":"task revision required"})");

    // Two signals from the reader thread: attached says that the event stream is open, got
    // delivers what was read from it.
    std::promise<void> attached;
    std::promise<std::string> got;
    std::thread reader([&] {
        httplib::Client sse("127.0.0.1", port);
        // Bounds the wait for data, so a stream that stays silent ends the request and the join
        // below can finish.
        sse.set_read_timeout(20, 0);
        std::string buf;
        bool done = false, answered = false;
        sse.Get(
            "/_kyv/events", auth,
            [&](const httplib::Response&) {
                // Remembers that the promise is used up, because setting it twice throws. If the
                // connection fails this handler does not run, and the line after Get releases the
                // waiting test instead.
                answered = true;
                attached.set_value();  // the bridge answers once the stream is subscribed
                return true;
            },
            [&](const char* d, size_t n) {
                // Collected across calls, as the event's name may arrive split over two chunks.
                buf.append(d, n);
                if (buf.find("todo:login-return") == std::string::npos) return true;
                // Tells a found event from a timeout or a closed stream; returning false then
                // cancels the request, which would otherwise stay open.
                done = true;
                return false;
            });
        if (!answered) attached.set_value();
        got.set_value(done ? buf : "");
    });
    // The second launch must wait for this, or its event could be sent before anyone is listening.
    ASSERT_EQ(attached.get_future().wait_for(20s), std::future_status::ready);
    auto second = Start({release::Names().url_scheme + "://login-done"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->WaitFor(20s), 0);
    // It handed over and has no bridge of its own; headless, it shows the running instance's address.
    EXPECT_EQ(second->ReadAllStdout(), line + "\n");
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    // The link given to the second process comes out as an event of the first, which shows that
    // the arguments crossed over.
    EXPECT_NE(f.get().find("data: {\"name\":\"todo:login-return\",\"data\":null}\n\n"), std::string::npos);
    reader.join();

    // A signal has to end the program as closing it would: status 0, and the address file gone.
    kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->WaitFor(20s), 0);
    EXPECT_FALSE(fs::exists(url_file));
}

TEST_F(ProgramTest, MissingConfigFolderIsFatal) {
    platform::process::Options o;
    o.argv = {std::getenv("KYV_TODO_BIN")};
    // Names neither HOME nor XDG_CONFIG_HOME, so the program cannot find a config folder.
    o.env = std::vector<std::string>{"TZ=UTC", "KYV_UI=headless", "XDG_RUNTIME_DIR=" + home_.string()};
    // Without a config folder dataDir falls back to "./log", so running in home_ puts any crash
    // record where the last check looks. None is expected, because this failure is returned as an
    // error and not thrown.
    o.cwd = home_.string();
    auto r = platform::process::Run(o, "", 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    EXPECT_NE(r->err.find(" locate channel configuration: neither $XDG_CONFIG_HOME nor $HOME are defined\n"),
              std::string::npos)
        << r->err;
    EXPECT_FALSE(fs::exists(home_ / "log" / "crash.log"));
}

TEST_F(ProgramTest, DatabaseFailureIsRecordedAndEndsWithStatus1) {
    fs::path data = home_ / "cfg" / release::Names().data_folder;
    // A folder of that name cannot be opened as a database file, which sends Start down its
    // Crashed path.
    fs::create_directories(data / "todos.db");  // a folder where the database file belongs
    platform::process::Options o;
    o.argv = {std::getenv("KYV_TODO_BIN")};
    o.env = Env();
    auto r = platform::process::Run(o, "", 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 1);
    // The database is opened before the front end and the bridge are made, so nothing has been
    // printed yet.
    EXPECT_EQ(r->out, "");  // no window, no start URL
    std::string crash = ReadFile(data / "log" / "crash.log");
    EXPECT_NE(crash.find(" Program crashed with error: "), std::string::npos) << crash;
    EXPECT_NE(crash.find("\nStack Trace:\n"), std::string::npos);
    std::string daily;
    // All the daily files are joined, so the test needs to know neither their names nor the date.
    // The text must hold both the error logged by Start and the "panic: " line that LogCrash adds.
    for (const auto& e : fs::directory_iterator(data / "log" / "server_log")) daily += ReadFile(e.path());
    EXPECT_NE(daily.find("failed to initialize database:"), std::string::npos) << daily;
    EXPECT_NE(daily.find("[ERROR] "), std::string::npos);
    EXPECT_NE(daily.find("panic: "), std::string::npos);
}

}  // namespace
}  // namespace kyv::todo::app
