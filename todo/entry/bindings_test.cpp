// The page and the backend agree on the bound methods: every method the page's generated modules
// declare is bound (or listed as still to come in page_bindings.txt), every bound method is
// declared by the page (or listed as bound by design), and every answer the page wraps in a
// record carries exactly the record's fields, so a renamed member cannot turn into an empty value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/json.h"
#include "platform/desktop/application.h"
#include "platform/desktop/binding.h"
#include "todo/app/app.h"
#include "todo/controller/controller.h"
#include "todo/controller/desktop_bindings.h"
#include "todo/db/init.h"
#include "todo/entry/entry.h"

namespace kyv::todo::entry {
namespace {

namespace fs = std::filesystem;

// Opened relative to the source root, and also quoted in the problem texts so that a reader knows
// which file to edit.
const char* kListFile = "todo/entry/page_bindings.txt";
const char* kTestFile = "todo/entry/bindings_test.cpp";

// Without KYV_SOURCE_DIR the paths are relative to the working directory, so the tests then have
// to be started from the source root.
fs::path Source(const fs::path& relative) {
    const char* root = std::getenv("KYV_SOURCE_DIR");
    return fs::path(root ? root : ".") / relative;
}

// A file that cannot be opened reads as empty text. The callers notice by what is then missing:
// ReadList reports an empty list file, and without records CheckMembers finds no record class.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One method as a generated module of the page declares it.
struct PageMethod {
    std::string module;     // "controller.js"
    std::string qualified;  // "taskdeck/controller.Controller.GetTodos"
    // Tells which lookup the page uses; `id` stays 0 for a call by name.
    bool by_id = false;
    uint32_t id = 0;
    std::string record;  // the record class the answer is wrapped in, or empty
    bool list = false;   // a list of such records
};

// Reads web/src/bindings/*.js, as scripts/gen-bindings.mjs writes them: a "// <qualified name>"
// line, then the exported function with its call by name or by id and the optional wrapping.
std::vector<PageMethod> ReadPageMethods(std::vector<std::string>& problems) {
    // The name must be the whole rest of the line, free of spaces and with a dot inside, so an
    // ordinary comment sentence in a module does not start a new block.
    static const std::regex head(R"(^// (\S+\.\S+)$)");
    static const std::regex by_name(R"(callByName\('([^']+)')");
    static const std::regex by_id(R"(callById\((\d+),)");
    static const std::regex wrapped(R"(wrap\(r, (\[?)(\w+)\]?\))");
    std::vector<PageMethod> out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(Source("web/src/bindings")))
        if (e.path().extension() == ".js") files.push_back(e.path());
    // Directory order is unspecified. Sorting keeps the order of the problems, and of the sample
    // calls made later from this list, the same between runs.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::istringstream text(ReadFile(file));
        std::string line;
        std::vector<std::pair<std::string, std::string>> blocks;  // qualified name, code after it
        while (std::getline(text, line)) {
            std::smatch m;
            // Splits a module into blocks, each running to the next name line. Whatever stands
            // before the first name, such as imports, belongs to no method and is dropped.
            if (std::regex_match(line, m, head)) blocks.push_back({m[1], ""});
            else if (!blocks.empty()) blocks.back().second += line + "\n";
        }
        for (const auto& [qualified, code] : blocks) {
            PageMethod pm;
            pm.module = file.filename().string();
            pm.qualified = qualified;
            std::smatch m;
            if (std::regex_search(code, m, by_name)) {
                // A call to another name is reported, but the method is kept under its declared
                // name so that the later checks still cover it.
                if (m[1] != qualified) problems.push_back(pm.module + ": " + qualified + " calls " + m[1].str());
            } else if (std::regex_search(code, m, by_id)) {
                pm.by_id = true;
                pm.id = static_cast<uint32_t>(std::stoul(m[1]));
                // The id is worked out again from the qualified name, so a method renamed without
                // generating the modules anew shows up here.
                if (pm.id != platform::desktop::MethodID(qualified))
                    problems.push_back(pm.module + ": the id of " + qualified + " is stale; run npm run gen:bindings");
            } else {
                problems.push_back(pm.module + ": no call found for " + qualified + "; run npm run gen:bindings");
                // A block without a call is left out of the result. If the backend binds that
                // method, the agreement test will also report it as never called, unless it is
                // listed as such.
                continue;
            }
            if (std::regex_search(code, m, wrapped)) {
                pm.list = m[1].length() > 0;
                pm.record = m[2];
            }
            out.push_back(std::move(pm));
        }
    }
    return out;
}

// Record classes of web/src/bridge/models.js: name -> field -> kind ("string", ... or a record name).
using Records = std::map<std::string, std::map<std::string, std::string>>;

// Goes line by line, with `current` naming the record whose body is being read, or empty between
// records. It relies on the layout of models.js: the opening line ends after the brace, and each
// field has a line of its own.
Records ReadRecords() {
    static const std::regex start(R"(^export const (\w+) = defineRecord\(\{\s*$)");
    // A quoted kind lands in the second group and a bare record name in the third: "id: 'number',"
    // gives "number", "reminder: TaskReminder," gives "TaskReminder". A line of any other shape is
    // passed over, and its field stays unknown to the checks.
    static const std::regex field(R"(^\s*(\w+): (?:'(\w+)'|(\w+)),?\s*$)");
    Records out;
    std::istringstream text(ReadFile(Source("web/src/bridge/models.js")));
    std::string line, current;
    while (std::getline(text, line)) {
        std::smatch m;
        if (std::regex_match(line, m, start)) {
            current = m[1];
            // The lookup alone creates the entry, so a record without fields is still known by
            // name.
            out[current];
        } else if (!current.empty() && std::regex_match(line, m, field)) {
            out[current][m[1]] = m[2].matched ? m[2].str() : m[3].str();
        } else if (line.rfind("})", 0) == 0) {
            // Only a "})" at the very start of a line closes the record; an indented one does not.
            current.clear();
        }
    }
    return out;
}

// The two lists of page_bindings.txt.
struct Listed {
    std::map<std::string, int> to_come;     // qualified name -> line
    std::map<std::string, int> not_called;  // qualified name -> line
};

// Reads the two sections into maps that keep each name's line for the problem texts. A name listed
// twice is caught here only within one section. One listed in both is caught by the agreement
// test: if the page declares it, the second list is wrong, and if not, the first is.
Listed ReadList(std::vector<std::string>& problems) {
    Listed out;
    std::istringstream text(ReadFile(Source(kListFile)));
    std::string line;
    std::map<std::string, int>* section = nullptr;
    // Counts blank and comment lines too, so that the number matches the file as an editor shows
    // it.
    for (int n = 1; std::getline(text, line); ++n) {
        if (line.empty() || line[0] == '#') continue;
        if (line == "[to come]") section = &out.to_come;
        else if (line == "[bound, not called by the page]") section = &out.not_called;
        else if (section == nullptr || line.find_first_of(" \t") != std::string::npos)
            problems.push_back(fmt::format("{}:{}: not a method name under a section: {}", kListFile, n, line));
        else if (!section->emplace(line, n).second)
            problems.push_back(fmt::format("{}:{}: {} is listed twice", kListFile, n, line));
    }
    if (out.to_come.empty() && out.not_called.empty()) problems.push_back(std::string(kListFile) + " is missing or empty");
    return out;
}

// The services as the program binds them, over a fresh database with one task that has every
// member a task answer can carry.
class BindingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part keeps test runs going on at the same time out of each other's directory.
        home_ = fs::temp_directory_path() / ("kyv-bindings-" + RandomHex(8));
        fs::create_directories(home_);
        // Set before the database and the controller are made, so that code looking up either
        // variable from here on finds the temporary directory and not the user's own.
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        auto db = db::InitializeDBAt(home_.string());
        // A failed assertion ends SetUp and skips the test body, but TearDown still runs, which is
        // why it checks `db_` before closing.
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        controller_ = std::make_unique<controller::Controller>(db_);
        desktop_ = std::make_unique<controller::DesktopAreas>(*controller_);
        app::Host host{application_, *controller_, db_, SystemClock::instance()};
        std::vector<app::Extension*> plugged;
        // The fixture owns the extensions and `plugged` only points to them. The objects are on
        // the heap, so the pointers hold even when the vector grows.
        for (const auto& make : Extensions()) plugged.push_back(extensions_.emplace_back(make(host)).get());
        for (auto& s : app::BoundServices(app_, *controller_, *desktop_, plugged)) {
            auto bound = application_.Bind(std::move(s));
            ASSERT_TRUE(bound) << bound.error().message;
        }
    }
    void TearDown() override {
        // Users go before what they use: the extensions and desktop areas were built on the
        // controller, and the controller on the database. The directory goes last, once the
        // database in it has been closed.
        extensions_.clear();
        desktop_.reset();
        controller_.reset();
        if (db_) (void)db_->Close();
        fs::remove_all(home_);
    }

    // Calls a method through its binding rather than on the controller directly, so the answer is
    // the JSON the binding produces. `args` is a JSON array with one element per parameter, and an
    // unbound name gives an error.
    Result<Json> Call(const std::string& qualified, const Json& args) {
        const platform::desktop::BoundMethod* m = application_.Find(qualified);
        if (m == nullptr) return fail("not bound: " + qualified);
        return m->fn(platform::desktop::Args(args));
    }

    // A task with a project, a parent, a due date, a reminder, an image, a material and a place
    // in the daily focus: the omitted-when-empty members all present.
    Json FullTask() {
        // Failures are recorded with ADD_FAILURE and an empty object returned, because the ASSERT
        // macros cannot be used in a function that returns a value. The calling test has to check
        // HasFailure before using the task.
        auto project = Call("taskdeck/controller.Controller.CreateProject", Json::array({"Project", ""}));
        auto parent = Call("taskdeck/controller.Controller.AddTodo", Json::array({R"({"content":"parent"})"}));
        if (!project || !parent) {
            // Shows the project's error if that call failed, otherwise the parent's.
            ADD_FAILURE() << (project ? parent : project).error().message;
            return Json::object();
        }
        Json draft = {{"content", "full"},
                      {"plannedDate", "2030-01-02"},
                      {"dueDate", "2030-01-03"},
                      {"priority", 2},
                      {"projectUuid", (*project)["uuid"]},
                      {"reminder", {{"kind", "absolute"}, {"at", "2030-01-03T08:00:00Z"}}}};
        // AddTodo takes the draft as JSON text, so the array holds one string and not an object.
        auto task = Call("taskdeck/controller.Controller.AddTodo", Json::array({json::Write(draft)}));
        if (!task) {
            ADD_FAILURE() << task.error().message;
            return Json::object();
        }
        // Fills in the remaining members directly in the table. The sample calls depend on these
        // values: the focus date is the day GetDailyFocusTasks and ReorderDailyFocus ask for, and
        // "pic_1.png" is the image RemoveTodoImage removes.
        auto written = db_->Write<int64_t>([&](db::Tx& tx) {
            return tx.Exec(
                "UPDATE todos SET parent_id = ?, parent_uuid = ?, focus_date = '2030-01-02', focus_order = 1, "
                "images = '[\"pic_1.png\"]', materials = "
                "'[{\"id\":\"m1\",\"text\":\"note\",\"images\":[],\"createdAt\":\"2030-01-01T00:00:00Z\"}]' "
                "WHERE id = ?",
                {(*parent)["id"].get<int64_t>(), (*parent)["uuid"].get<std::string>(), (*task)["id"].get<int64_t>()});
        });
        EXPECT_TRUE(written) << written.error().message;
        // Read again, because the answer of AddTodo dates from before the update.
        return Current((*task)["id"].get<int64_t>());
    }

    // The task with that id as GetTodos answers it now.
    Json Current(int64_t id) {
        auto all = Call("taskdeck/controller.Controller.GetTodos", Json::array());
        EXPECT_TRUE(all) << all.error().message;
        // Only the top level of the answer is searched, so a task with a parent has to be listed
        // there in its own right.
        for (const auto& t : *all)
            if (t["id"] == id) return t;
        ADD_FAILURE() << "task " << id << " not listed";
        return Json::object();
    }

    fs::path home_;
    std::shared_ptr<db::DB> db_;
    std::unique_ptr<controller::Controller> controller_;
    std::unique_ptr<controller::DesktopAreas> desktop_;
    app::App app_;
    platform::desktop::Application application_;
    std::vector<std::unique_ptr<app::Extension>> extensions_;
};

// For each bound method whose answer the page wraps in a record: the arguments of one call,
// made from the task with every member (as GetTodos answers it just before the call).
using SampleArgs = std::function<Json(const Json& task)>;
// Keyed by the bare method name, so methods of the same name on two services would share one
// sample. The calls all work on the same database, in the order of the page's methods, so each
// must still succeed after the ones before it.
const std::map<std::string, SampleArgs>& SampleCalls() {
    static const std::map<std::string, SampleArgs> calls = {
        {"GetTodos", [](const Json&) { return Json::array(); }},
        {"GetActiveTodos", [](const Json&) { return Json::array(); }},
        {"GetLiteInboxTasks", [](const Json&) { return Json::array(); }},
        {"AddTodo", [](const Json&) { return Json::array({R"({"content":"added"})"}); }},
        {"UpdateTodo", [](const Json& t) { return Json::array({std::to_string(t["id"].get<int64_t>()), "edited"}); }},
        {"MarkDone", [](const Json& t) { return Json::array({std::to_string(t["id"].get<int64_t>())}); }},
        {"SetTodoStatus",
         [](const Json& t) { return Json::array({std::to_string(t["id"].get<int64_t>()), "active"}); }},
        {"PatchTodoIfCurrent",
         [](const Json& t) {
             // The time has to come from the fresh task: an earlier sample call may have changed
             // the row since FullTask made it.
             return Json::array({std::to_string(t["id"].get<int64_t>()), R"({"priority":1})", t["updatedAt"]});
         }},
        {"RemoveTodoImage", [](const Json& t) { return Json::array({std::to_string(t["id"].get<int64_t>()), "pic_1.png"}); }},
        {"GetMaterialTask", [](const Json& t) { return Json::array({t["uuid"]}); }},
        {"AppendTaskMaterial",
         [](const Json& t) {
             // The id differs from "m1", which FullTask has already stored on the task.
             return Json::array({t["uuid"], t["updatedAt"], {{"id", "m2"}, {"text", "more"}, {"image", ""}}});
         }},
        {"GetDailyFocusTasks", [](const Json&) { return Json::array({"2030-01-02"}); }},
        {"ReorderDailyFocus",
         [](const Json& t) {
             // The second argument is JSON text too: a list with one object that holds the task's
             // id and updatedAt. The innermost braces are the members, the pair around them the
             // object.
             return Json::array({"2030-01-02", json::Write(Json::array({{{"id", t["id"]}, {"updatedAt", t["updatedAt"]}}}))});
         }},
        {"GetReminderTask", [](const Json& t) { return Json::array({t["uuid"]}); }},
        {"GetState", [](const Json&) { return Json::array(); }},
    };
    return calls;
}

// Compares an answer's members with a record's fields: a member the record lacks is dropped by
// the page, a field the answer never carries reads as an empty value.
void CheckMembers(const Records& records, const std::string& record, const Json& value, const std::string& where,
                  std::map<std::string, std::set<std::string>>& seen, std::vector<std::string>& problems) {
    // `seen` collects, over all calls, the members found for each record, for the check in the
    // other direction at the end of the test. `where` grows with the depth, as in
    // "taskdeck/controller.Controller.GetTodos.reminder".
    auto r = records.find(record);
    if (r == records.end()) {
        problems.push_back(where + ": no record class " + record + " in web/src/bridge/models.js");
        return;
    }
    if (!value.is_object()) {
        problems.push_back(where + ": the answer is not an object but the page wraps it in " + record);
        return;
    }
    for (const auto& [member, v] : value.items()) {
        auto f = r->second.find(member);
        if (f == r->second.end()) {
            problems.push_back(fmt::format("{}: the answer has member \"{}\", which record {} in web/src/bridge/models.js "
                                           "does not have (renamed on one side?)",
                                           where, member, record));
            continue;
        }
        // A member counts as carried whatever its value, null included.
        seen[record].insert(member);
        // Goes deeper only if the field's kind is itself a record name and the value is an object.
        // Plain kinds such as "string" are not in `records`, and the elements of a list are not
        // looked into.
        if (records.contains(f->second) && v.is_object())
            CheckMembers(records, f->second, v, where + "." + member, seen, problems);
    }
}

// The problems, each once, one a line.
std::string Lines(const std::vector<std::string>& v) {
    // Repeats are common, since every task of a list answer reports the same unknown member. The
    // first of each is kept in its place: a, b, a comes out as a, b.
    std::set<std::string> shown;
    std::string out;
    for (const auto& s : v)
        if (shown.insert(s).second) out += "\n  " + s;
    return out;
}

// Compares three sets in both directions: what the page declares, what the application binds and
// what the list file excuses. Problems are gathered and shown together at the end, so one run
// names everything there is to mend.
TEST_F(BindingsTest, PageAndBackendAgreeOnMethods) {
    std::vector<std::string> problems;
    auto page = ReadPageMethods(problems);
    Listed listed = ReadList(problems);
    ASSERT_FALSE(page.empty()) << "no methods read from web/src/bindings";

    std::set<std::string> declared;
    for (const auto& pm : page) {
        declared.insert(pm.qualified);
        const platform::desktop::BoundMethod* m =
            pm.by_id ? application_.FindByID(pm.id) : application_.Find(pm.qualified);
        // Finding something by id is not enough: it must be the same method the name leads to. An
        // outdated id that happens to hit another method therefore counts as not bound.
        bool bound = m != nullptr && application_.Find(pm.qualified) == m;
        bool to_come = listed.to_come.contains(pm.qualified);
        // Exactly one of the two has to hold. A method neither bound nor listed is a gap, and one
        // both bound and listed has an outdated line.
        if (!bound && !to_come)
            problems.push_back(fmt::format("web/src/bindings/{} declares {}, which the backend does not bind: bind it, "
                                           "or list it under [to come] in {}",
                                           pm.module, pm.qualified, kListFile));
        if (bound && to_come)
            problems.push_back(fmt::format("{}:{}: {} is bound now: delete its line", kListFile,
                                           listed.to_come.at(pm.qualified), pm.qualified));
    }
    // A line in either list has to go once its reason is gone, so the lists cannot pile up names
    // that excuse nothing.
    for (const auto& [name, line] : listed.to_come)
        if (!declared.contains(name))
            problems.push_back(fmt::format("{}:{}: the page declares no method {}: delete its line", kListFile, line, name));
    for (const auto& [name, line] : listed.not_called)
        if (declared.contains(name))
            problems.push_back(fmt::format("{}:{}: the page declares {}: delete its line under [bound, not called by "
                                           "the page]",
                                           kListFile, line, name));

    for (const auto& service : application_.services())
        for (const auto& m : service.methods) {
            // Builds the name the way the page writes it: type "taskdeck/controller.Controller"
            // and method "GetTodos" give "taskdeck/controller.Controller.GetTodos".
            std::string qualified = service.qualified_type + "." + m.name;
            if (!declared.contains(qualified) && !listed.not_called.contains(qualified))
                problems.push_back(fmt::format(
                    "the backend binds {}, which the page never calls: unbind it, or, when the design keeps it "
                    "callable, list it under [bound, not called by the page] in {}",
                    qualified, kListFile));
        }
    EXPECT_TRUE(problems.empty()) << Lines(problems);
}

// Makes one real call for each bound method whose answer the page wraps. Unknown members are
// reported call by call, but missing fields only after the last call, because a single answer may
// rightly leave out empty members.
TEST_F(BindingsTest, AnswersCarryExactlyTheFieldsOfTheirRecords) {
    std::vector<std::string> problems;
    auto page = ReadPageMethods(problems);
    Records records = ReadRecords();
    Json task = FullTask();
    // FullTask reports its failures without stopping the test. Going on with an empty task would
    // only bury the cause under failed sample calls.
    ASSERT_FALSE(HasFailure());

    std::map<std::string, std::set<std::string>> seen;  // record -> members some answer carried
    for (const auto& pm : page) {
        // An unbound method cannot be called; whether it may be unbound is for the other test to
        // judge.
        if (pm.record.empty() || application_.Find(pm.qualified) == nullptr) continue;
        // "taskdeck/controller.Controller.GetTodos" becomes "GetTodos", the key used in
        // SampleCalls.
        std::string method = pm.qualified.substr(pm.qualified.rfind('.') + 1);
        auto sample = SampleCalls().find(method);
        if (sample == SampleCalls().end()) {
            problems.push_back(fmt::format("{} is bound and the page wraps its answer in {}: add a sample call of it "
                                           "to SampleCalls in {}",
                                           pm.qualified, pm.record, kTestFile));
            continue;
        }
        // Read anew for every method, since the calls before it may have changed the task and its
        // updatedAt.
        Json args = sample->second(Current(task["id"].get<int64_t>()));
        auto answer = Call(pm.qualified, args);
        if (!answer) {
            problems.push_back(pm.qualified + ": the sample call failed: " + answer.error().message);
            continue;
        }
        if (pm.list) {
            if (!answer->is_array()) {
                problems.push_back(pm.qualified + ": the sample call answered no list of " + pm.record);
                continue;
            }
            // An empty list checks nothing and adds nothing to `seen`, so a sample call should
            // answer with at least one item.
            for (const auto& item : *answer) CheckMembers(records, pm.record, item, pm.qualified, seen, problems);
        } else {
            CheckMembers(records, pm.record, *answer, pm.qualified, seen, problems);
        }
    }
    // A field passes if any answer carried it, so the full task makes up for sparse ones such as
    // the task added with content alone. Records no answer reached are not in `seen` and are not
    // judged.
    for (const auto& [record, members] : seen)
        for (const auto& [field, kind] : records[record])
            if (!members.contains(field))
                problems.push_back(fmt::format("record {} in web/src/bridge/models.js has field \"{}\", which no "
                                               "answer carries (renamed on one side?)",
                                               record, field));
    // Guards against passing with nothing compared, for example if the wrapping in the modules no
    // longer matched the pattern.
    EXPECT_FALSE(seen.empty()) << "no bound method's answer is wrapped in a record";
    EXPECT_TRUE(problems.empty()) << Lines(problems);
}

}  // namespace
}  // namespace kyv::todo::entry
